#include <peerlink/proto/twcc.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/proto/rtcp.hpp>

#include "test_bytes.hpp"

namespace peerlink::proto::rtcp {
namespace {

using test::hex;
using S = PacketStatus;

constexpr auto N = S::NotReceived;
constexpr auto R = S::ReceivedSmallDelta;
constexpr auto L = S::ReceivedLargeDelta;
constexpr auto W = S::ReceivedWithoutDelta;

// The chunk examples of draft-holmer-rmcat-transport-wide-cc-extensions-01, 3.1.3 and 3.1.4.
TEST(TwccChunk, DraftExamplesEncodeAndDecodeExactly) {
  struct Case {
    std::string name;
    std::uint16_t word;
    PacketStatusChunk chunk;
  };
  const std::vector<Case> cases = {
      {"run of 221 not received", 0x00DD, RunLengthChunk{N, 221}},
      {"run of 24 received without delta", 0x6018, RunLengthChunk{W, 24}},
      {"one-bit vector", 0x9F1C,
       StatusVectorChunk{false, {N, R, R, R, R, R, N, N, N, R, R, R, N, N}}},
      {"two-bit vector", 0xCD50, StatusVectorChunk{true, {N, W, R, R, R, N, N}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_chunk(c.word), c.chunk) << c.name;
    auto word = encode_chunk(c.chunk);
    ASSERT_TRUE(word) << c.name;
    EXPECT_EQ(*word, c.word) << c.name;
  }
}

TEST(TwccChunk, EncodingRefusesWhatTheWordCannotHold) {
  EXPECT_EQ(encode_chunk(RunLengthChunk{R, 8191}), 0x3FFF);
  EXPECT_FALSE(encode_chunk(RunLengthChunk{R, 8192}));
  EXPECT_FALSE(encode_chunk(StatusVectorChunk{false, {R, L}}));
  EXPECT_FALSE(encode_chunk(StatusVectorChunk{false, std::vector<S>(15, R)}));
  EXPECT_FALSE(encode_chunk(StatusVectorChunk{true, std::vector<S>(8, R)}));
  // A short vector leaves its last slots as not received.
  EXPECT_EQ(encode_chunk(StatusVectorChunk{true, {R, R, N, R}}), 0xD440);
  EXPECT_EQ(chunk_symbol_count(StatusVectorChunk{true, {R}}), 7u);
}

TransportLayerCc three_in_a_row() {
  return {.sender_ssrc = 1,
          .media_ssrc = 2,
          .base_sequence_number = 0,
          .packet_status_count = 3,
          .reference_time = 0,
          .fb_pkt_count = 0,
          .packet_chunks = {RunLengthChunk{R, 3}},
          .recv_deltas = {{R, 0}, {R, 1000}, {R, 1000}}};
}

TEST(TwccFeedback, PacketRoundTripsWithPadding) {
  const auto bytes =
      hex("af cd 00 06 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 00"
          "20 03 00 04 04 00 00 03");
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(three_in_a_row().marshal_to(out));
  EXPECT_EQ(out, bytes);
  auto parsed = TransportLayerCc::parse(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, three_in_a_row());
  auto packet = parse_packet(bytes);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(std::holds_alternative<TransportLayerCc>(*packet));
}

TEST(TwccFeedback, MixedSymbolsLargeAndNegativeDeltas) {
  TransportLayerCc cc{.sender_ssrc = 0xaabbccdd,
                      .media_ssrc = 0x11223344,
                      .base_sequence_number = 65534,
                      .packet_status_count = 20,
                      .reference_time = 0xabcdef,
                      .fb_pkt_count = 255,
                      .packet_chunks = {StatusVectorChunk{true, {R, L, N, L, W, N, N}},
                                        RunLengthChunk{N, 10}, StatusVectorChunk{false, {R, N, R}}},
                      .recv_deltas = {{R, 63750}, {L, -500}, {L, 64000}, {R, 0}, {R, 250}}};
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(cc.marshal_to(out)) << cc.marshal_to(out).error().message();
  EXPECT_EQ(out.size() % 4, 0u);
  auto back = TransportLayerCc::parse(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->statuses(), cc.statuses());
  EXPECT_EQ(back->recv_deltas, cc.recv_deltas);
  EXPECT_EQ(back->reference_time, 0xabcdefu);
  EXPECT_EQ(back->fb_pkt_count, 255);
  EXPECT_EQ(back->base_sequence_number, 65534);
  const std::vector<S> expected = {R, L, N, L, W, N, N, N, N, N, N, N, N, N, N, N, N, R, N, R};
  EXPECT_EQ(cc.statuses(), expected);
  // The deltas: ff (63750 us), ff fe (-500 us), 01 00 (64000 us), 00, 01.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 26, out.begin() + 33),
            hex("ff ff fe 01 00 00 01"));
}

TEST(TwccFeedback, StatusesStopAtTheCount) {
  TransportLayerCc cc = three_in_a_row();
  cc.packet_chunks = {RunLengthChunk{R, 8191}};
  EXPECT_EQ(cc.statuses().size(), 3u);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(cc.marshal_to(out));
  auto back = TransportLayerCc::parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->recv_deltas.size(), 3u);
}

TEST(TwccFeedback, MalformedPacketsAreRefused) {
  const std::string fixed = "00 00 00 01 00 00 00 02";
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"fixed fields cut", "8f cd 00 03" + fixed + "00 00 00 03"},
      {"chunks short of the count", "8f cd 00 05" + fixed + "00 00 00 14 00 00 00 00 20 03 00 00"},
      {"deltas missing", "8f cd 00 05" + fixed + "00 00 00 03 00 00 00 00 20 03 00 04"},
      {"a short packet claiming 65535 packets",
       "8f cd 00 05" + fixed + "00 00 ff ff 00 00 00 00 3f ff 00 00"},
      {"five bytes after the deltas",
       "8f cd 00 06" + fixed + "00 00 00 01 00 00 00 00 20 01 05 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    auto cc = TransportLayerCc::parse(hex(c.bytes));
    ASSERT_FALSE(cc) << c.name;
    EXPECT_EQ(cc.error().kind, ErrorKind::ErrRtcpInvalidPacket) << c.name;
  }
  // Up to three zero bytes without the padding bit are accepted.
  EXPECT_TRUE(
      TransportLayerCc::parse(hex("8f cd 00 05" + fixed + "00 00 00 01 00 00 00 00 20 01 05 00")));
  // A status count of 0 needs no chunk.
  EXPECT_TRUE(TransportLayerCc::parse(hex("8f cd 00 04" + fixed + "00 00 00 00 00 00 00 00")));
}

TEST(TwccFeedback, BuildRefusesInconsistentFields) {
  struct Case {
    std::string name;
    TransportLayerCc cc;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto change) {
    TransportLayerCc cc = three_in_a_row();
    change(cc);
    cases.push_back({std::move(name), std::move(cc)});
  };
  add("a delta too few", [](auto& cc) { cc.recv_deltas.pop_back(); });
  add("a delta too many", [](auto& cc) { cc.recv_deltas.push_back({R, 0}); });
  add("delta type differs", [](auto& cc) { cc.recv_deltas[1].type = L; });
  add("small delta above 255 units", [](auto& cc) { cc.recv_deltas[1].delta_us = 64000; });
  add("negative small delta", [](auto& cc) { cc.recv_deltas[1].delta_us = -250; });
  add("large delta out of range", [](auto& cc) {
    cc.packet_chunks = {RunLengthChunk{L, 3}};
    cc.recv_deltas = {{L, 0}, {L, 32768 * 250}, {L, 0}};
  });
  add("reference time above 24 bits", [](auto& cc) { cc.reference_time = 0x1000000; });
  add("chunks short of the count", [](auto& cc) { cc.packet_status_count = 4; });
  add("chunk past the count", [](auto& cc) { cc.packet_chunks.push_back(RunLengthChunk{N, 1}); });
  add("one-bit vector with a large symbol", [](auto& cc) {
    cc.packet_chunks = {StatusVectorChunk{false, {R, R, L}}};
    cc.recv_deltas[2].type = L;
  });
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    auto ok = c.cc.marshal_to(out);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error().kind, ErrorKind::ErrRtcpFieldOutOfRange) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

}  // namespace
}  // namespace peerlink::proto::rtcp
