// Damaged and random input: every outcome is a value, never a read out of bounds (the
// sanitizer build checks the latter).
#include <peerlink/proto/stun.hpp>

#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/proto/channel_data.hpp>
#include <peerlink/proto/stun_attributes.hpp>
#include <peerlink/proto/turn.hpp>

#include "rfc5769_vectors.hpp"
#include "test_bytes.hpp"

namespace peerlink::proto::stun {
namespace {

// Decodes and, when that succeeds, reads every attribute kind and runs both checks.
// Returns whether the bytes decoded.
bool exercise(std::span<const std::uint8_t> bytes) {
  (void)turn::is_channel_data(bytes);
  (void)turn::decode_channel_data(bytes);
  // The return value rests on this decode alone; the channel-data calls above run only for their
  // memory behaviour, and their results are dropped.
  auto m = Message::decode(bytes);
  if (!m) return false;
  for (const auto& a : m->attributes()) {
    // Invariant for callers that slice by hand: an attribute's offset plus its length never passes
    // the end of the message bytes, whatever length the input claimed.
    EXPECT_LE(a.offset + a.length, m->bytes().size());
    (void)get_text(*m, a.type);
    (void)get_u32(*m, a.type);
    (void)get_u64(*m, a.type);
    (void)get_address(*m, a.type);
    (void)get_xor_address(*m, a.type);
  }
  (void)get_error_code(*m);
  (void)get_unknown_attributes(*m);
  (void)turn::get_channel_number(*m);
  (void)turn::get_lifetime(*m);
  (void)turn::get_data(*m);
  (void)turn::get_requested_transport(*m);
  (void)m->check_message_integrity(short_term_key("key"));
  (void)m->check_fingerprint();
  (void)m->to_string();
  // What decoded once decodes again to the same attributes.
  auto again = Message::decode(m->bytes());
  EXPECT_TRUE(again);
  if (again) {
    EXPECT_EQ(again->attributes().size(), m->attributes().size());
  }
  return true;
}

// Four published vectors plus one error response built here. The built one carries ERROR-CODE,
// UNKNOWN-ATTRIBUTES and LIFETIME, so those getters in exercise have real values to parse. Its
// three unknown types take 6 bytes, which also puts 2 bytes of padding in the middle of the
// message.
std::vector<std::vector<std::uint8_t>> samples() {
  std::vector<std::vector<std::uint8_t>> out;
  for (auto v : {test::rfc5769::REQUEST, test::rfc5769::IPV4_RESPONSE, test::rfc5769::IPV6_RESPONSE,
                 test::rfc5769::LONG_TERM_REQUEST}) {
    out.push_back(test::hex(v));
  }
  Message m({method::CREATE_PERMISSION, MessageClass::ErrorResponse}, {});
  EXPECT_TRUE(add_error_code(m, ErrorCode::standard(438)));
  EXPECT_TRUE(add_unknown_attributes(m, {1, 2, 3}));
  EXPECT_TRUE(turn::add_lifetime(m, std::chrono::seconds(1)));
  EXPECT_TRUE(m.add_fingerprint());
  out.emplace_back(m.bytes().begin(), m.bytes().end());
  return out;
}

// The whole sample must decode first, or a refused prefix would prove nothing. A prefix either
// lacks a full header or holds fewer bytes than its length field declares.
TEST(StunRobustness, EveryTruncationIsRefused) {
  for (const auto& sample : samples()) {
    ASSERT_TRUE(exercise(sample));
    for (std::size_t n = 0; n < sample.size(); ++n) {
      EXPECT_FALSE(exercise(std::span(sample).first(n))) << n;
    }
  }
}

// Some damaged messages still decode, so the result is ignored; failures come from the
// expectations inside exercise.
TEST(StunRobustness, SingleByteDamage) {
  for (const auto& sample : samples()) {
    for (std::size_t i = 0; i < sample.size(); ++i) {
      for (std::uint8_t replacement : {0x00, 0xFF, 0x7F, 0x80}) {
        auto damaged = sample;
        damaged[i] = replacement;
        exercise(damaged);
      }
      auto flipped = sample;
      flipped[i] ^= 0x01;
      exercise(flipped);
    }
  }
}

TEST(StunRobustness, RandomDamageAndRandomBytes) {
  // The fixed seed gives the same sequence on each run, so a failing round can be reproduced.
  std::mt19937 rng(5769);
  const auto base = samples();
  for (int round = 0; round < 20000; ++round) {
    auto bytes = base[rng() % base.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          bytes.resize(rng() % (bytes.size() + 1));
          // An empty vector would make the modulo by bytes.size() in case 0 of a later edit divide
          // by zero.
          if (bytes.empty()) bytes.push_back(0);
          break;
        case 2:
          bytes.push_back(static_cast<std::uint8_t>(rng()));
          break;
      }
    }
    // Keep the header consistent now and then so that the attribute walk runs.
    if (bytes.size() >= HEADER_SIZE && (round % 2) == 0) {
      bytes[0] &= 0x3F;
      bytes[4] = 0x21, bytes[5] = 0x12, bytes[6] = 0xa4, bytes[7] = 0x42;
      // Rounds the body down to a multiple of 4, as the header requires. For example, 27 bytes
      // leave a body of 7, cut to 4; the message becomes 24 bytes and its length field 00 04.
      const std::size_t body = (bytes.size() - HEADER_SIZE) & ~std::size_t{3};
      bytes.resize(HEADER_SIZE + body);
      bytes[2] = static_cast<std::uint8_t>(body >> 8);
      bytes[3] = static_cast<std::uint8_t>(body);
    }
    exercise(bytes);
  }
}

}  // namespace
}  // namespace peerlink::proto::stun
