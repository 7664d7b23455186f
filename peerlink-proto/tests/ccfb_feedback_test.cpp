/*
 * Checks congestion control feedback packets against hand-written bytes and against their own
 * round trip. Valid packets are parsed, compared and marshalled back; malformed ones must fail
 * with the invalid-packet kind, while structures whose values do not fit the wire fields must fail
 * with the out-of-range kind.
 */
#include <peerlink/proto/ccfb.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/proto/rtcp.hpp>

#include "test_bytes.hpp"

namespace peerlink::proto::rtcp {
namespace {

using test::hex;

TEST(CcfbFeedback, BlocksRoundTripByteForByte) {
  // The header length 9 means ten 32-bit words, 40 bytes. The first block has three metrics of two
  // bytes, so 00 00 pads it to a word boundary; the second has two and needs none. 0x801F is the
  // received bit with offset 31, and FFFF sets all three fields to their maximum. The second block
  // starts at sequence 65535, so its second metric belongs to sequence 0.
  const auto bytes =
      hex("8b cd 00 09 00 00 00 00"
          "00 00 00 01 00 64 00 03 80 1f 80 14 80 0a 00 00"
          "00 00 00 02 ff ff 00 02 00 00 ff ff"
          "12 34 56 78");
  const CongestionControlFeedback expected{
      .sender_ssrc = 0,
      .report_blocks = {{1, 100, {{true, 0, 31}, {true, 0, 20}, {true, 0, 10}}},
                        {2, 65535, {{false, 0, 0}, {true, 3, ARRIVAL_TIME_OFFSET_UNAVAILABLE}}}},
      .report_timestamp = 0x12345678};
  auto parsed = parse_packet(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_TRUE(std::holds_alternative<CongestionControlFeedback>(*parsed));
  EXPECT_EQ(std::get<CongestionControlFeedback>(*parsed), expected);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(expected.marshal_to(out));
  EXPECT_EQ(out, bytes);
}

TEST(CcfbFeedback, EmptyBlocksAndNoBlocks) {
  // A block with a count of 0 is just its 8-byte header and must still be reported.
  const auto empty_block = hex("8b cd 00 04 00 00 00 00 00 00 00 05 00 07 00 00 12 34 56 78");
  auto fb = CongestionControlFeedback::parse(empty_block);
  ASSERT_TRUE(fb) << fb.error().message();
  ASSERT_EQ(fb->report_blocks.size(), 1u);
  EXPECT_EQ(fb->report_blocks[0].media_ssrc, 5u);
  EXPECT_EQ(fb->report_blocks[0].begin_sequence, 7);
  EXPECT_TRUE(fb->report_blocks[0].metric_blocks.empty());

  // Smallest packet accepted here: sender and timestamp, 12 bytes with the header.
  fb = CongestionControlFeedback::parse(hex("8b cd 00 02 00 00 00 09 12 34 56 78"));
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->sender_ssrc, 9u);
  EXPECT_TRUE(fb->report_blocks.empty());
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(fb->marshal_to(out));
  EXPECT_EQ(out, hex("8b cd 00 02 00 00 00 09 12 34 56 78"));
}

TEST(CcfbFeedback, MalformedPacketsAreRefused) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The header length matches the bytes given in these cases, so the fault lies in the contents.
  // In the third, a count of 3 leaves just the timestamp's four bytes to read from; 0x4001 in the
  // last is 16385.
  const std::vector<Case> cases = {
      {"no report timestamp", "8b cd 00 01 00 00 00 00"},
      {"partial block header", "8b cd 00 03 00 00 00 00 00 00 00 01 12 34 56 78"},
      {"metric blocks past the packet",
       "8b cd 00 04 00 00 00 00 00 00 00 01 00 00 00 03 12 34 56 78"},
      {"more than 16384 metric blocks",
       "8b cd 00 04 00 00 00 00 00 00 00 01 00 00 40 01 12 34 56 78"},
  };
  for (const auto& c : cases) {
    auto fb = CongestionControlFeedback::parse(hex(c.bytes));
    ASSERT_FALSE(fb) << c.name;
    EXPECT_EQ(fb.error().kind, ErrorKind::ErrRtcpInvalidPacket) << c.name;
  }
}

TEST(CcfbFeedback, BuildRefusesFieldsOutOfRange) {
  // One past each field: 4 needs three bits where two exist, and 0x2000 needs 14 where 13 exist.
  for (const auto& m : {MetricBlock{true, 4, 0}, MetricBlock{true, 0, 0x2000}}) {
    CongestionControlFeedback fb{0, {{1, 0, {m}}}, 0};
    std::vector<std::uint8_t> out;
    EXPECT_EQ(fb.marshal_to(out).error().kind, ErrorKind::ErrRtcpFieldOutOfRange);
  }
  CongestionControlFeedback big{0, {{1, 0, std::vector<MetricBlock>(MAX_METRIC_BLOCKS + 1)}}, 0};
  std::vector<std::uint8_t> out;
  EXPECT_EQ(big.marshal_to(out).error().kind, ErrorKind::ErrRtcpFieldOutOfRange);
  // One block fewer is exactly the limit and must pass. The output vector is reused, so bytes left
  // at its front by the refused call would spoil the parse.
  big.report_blocks[0].metric_blocks.resize(MAX_METRIC_BLOCKS);
  ASSERT_TRUE(big.marshal_to(out));
  auto back = CongestionControlFeedback::parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
}

}  // namespace
}  // namespace peerlink::proto::rtcp
