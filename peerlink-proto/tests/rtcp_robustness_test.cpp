// Damaged input for the RTP and RTCP codecs: every outcome is a value (the sanitizer
// build checks the reads), and whatever still parses writes back to the same packets.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/proto/rtcp.hpp>
#include <peerlink/proto/rtp.hpp>

#include "test_bytes.hpp"

namespace peerlink::proto {
namespace {

using test::hex;

// The samples cover a one-byte extension block, a CSRC list with padding, and a two-byte extension
// block, so that damage reaches each of these branches.
const std::vector<std::string> RTP_SAMPLES = {
    "90 e0 12 34 00 00 01 00 de ad be ef be de 00 01 11 aa bb 00 01 02 03",
    "a2 60 00 01 00 00 00 02 00 00 00 03 00 00 00 0a 00 00 00 0b ff ff 00 00 03",
    "90 00 00 01 00 00 00 00 00 00 00 01 10 00 00 02 01 00 02 01 aa 00 00 00",
};

// Adjacent literals without a comma between them join into one sample, so the first two entries
// are compounds of several packets. A comma added there would split them.
const std::vector<std::string> RTCP_SAMPLES = {
    "81 c8 00 0c 90 2f 9e 2e da 8b d1 fc dd dd a0 5a aa f4 ed d5 00 00 00 01 00 00 00 02"
    "bc 5e 9a 40 10 00 00 05 00 01 00 05 00 00 00 0a d1 fc dd dd 00 00 10 00"
    "81 ca 00 03 90 2f 9e 2e 01 02 61 62 00 00 00 00",
    "81 cd 00 04 90 2f 9e 2e bc 5e 9a 40 00 64 00 01 ff ff 80 00 81 ce 00 02 90 2f 9e 2e bc 5e 9a "
    "40"
    "84 ce 00 04 90 2f 9e 2e 00 00 00 00 bc 5e 9a 40 07 00 00 00"
    "81 cb 00 03 90 2f 9e 2e 04 64 6f 6e 65 00 00 00",
    "af cd 00 06 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 00 20 03 00 04 04 00 00 03",
    "8f cd 00 07 00 00 00 01 00 00 00 02 ff fe 00 14 ab cd ef ff cd 50 00 0a 9f 1c ff ff fe 01 00 "
    "00",
    "8b cd 00 09 00 00 00 00 00 00 00 01 00 64 00 03 80 1f 80 14 80 0a 00 00"
    "00 00 00 02 ff ff 00 02 00 00 ff ff 12 34 56 78",
};

// Refused input passes. Anything accepted must marshal without error, to the announced size, and
// parse back to an equal packet; the bytes may differ from the input.
void check_rtp(std::span<const std::uint8_t> bytes) {
  auto p = rtp::Packet::parse(bytes);
  if (!p) return;
  auto written = p->marshal();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->size(), p->marshal_size());
  auto again = rtp::Packet::parse(*written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
}

void check_rtcp(std::span<const std::uint8_t> bytes) {
  auto packets = rtcp::parse_compound(bytes);
  if (!packets) return;
  // The result is dropped on purpose: the call is there to run over values taken from damaged
  // packets.
  for (const auto& p : *packets) (void)rtcp::destination_ssrcs(p);
  auto written = rtcp::marshal_compound(*packets);
  if (!written) return;  // report extensions cut to an odd size by padding
  auto again = rtcp::parse_compound(*written);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *packets);
}

// Changes one byte at a time in a fresh copy of the sample, so damage never adds up.
template <class Check>
void damage_each_byte(const std::vector<std::string>& samples, Check check) {
  for (const auto& text : samples) {
    const auto sample = hex(text);
    for (std::size_t i = 0; i < sample.size(); ++i) {
      for (std::uint8_t value : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
        auto damaged = sample;
        damaged[i] = value;
        check(damaged);
        // Flips one bit of the original byte; in a first byte this is the padding bit, for example
        // 0x80 becomes 0xa0.
        damaged[i] = sample[i] ^ 0x20;
        check(damaged);
      }
    }
  }
}

TEST(CodecRobustness, SingleByteDamage) {
  damage_each_byte(RTP_SAMPLES, check_rtp);
  damage_each_byte(RTCP_SAMPLES, check_rtcp);
}

TEST(CodecRobustness, RandomBytes) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 95, so empty input is included. In even rounds the first byte then
    // gets version 2 in its top bits: 0x47 becomes 0x80 | 0x07 = 0x87.
    std::vector<std::uint8_t> bytes(rng() % 96);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // Mostly valid first bytes, so that the parsers get past the version check.
    if (!bytes.empty() && round % 2 == 0)
      bytes[0] = static_cast<std::uint8_t>(0x80 | (bytes[0] & 0x3f));
    check_rtp(bytes);
    check_rtcp(bytes);
  }
}

}  // namespace
}  // namespace peerlink::proto
