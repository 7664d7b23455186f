#include <peerlink/interceptor/twcc/arrival_time_map.hpp>
#include <peerlink/interceptor/twcc/receiver.hpp>
#include <peerlink/interceptor/twcc/recorder.hpp>
#include <peerlink/interceptor/twcc/sender.hpp>

#include "support.hpp"

namespace peerlink::interceptor::test {
namespace {

using proto::rtcp::PacketStatus;
using proto::rtcp::RecvDelta;
using proto::rtcp::RunLengthChunk;
using proto::rtcp::StatusVectorChunk;
using proto::rtcp::TransportLayerCc;
using twcc::TwccReceiverInterceptor;
using twcc::TwccSenderInterceptor;
using twcc::arrival_time_map::ArrivalTimeMap;
using twcc::recorder::Recorder;

constexpr auto R = PacketStatus::ReceivedSmallDelta;
constexpr auto L = PacketStatus::ReceivedLargeDelta;
constexpr auto N = PacketStatus::NotReceived;

std::optional<std::uint16_t> stamp(const TaggedPacket& p, std::uint8_t id = 5) {
  return proto::rtp::get_transport_cc(p.rtp()->header, id);
}

TEST(InterceptorTwccSender, OneCounterAcrossStreamsInWriteOrder) {
  TwccSenderInterceptor s(65534);
  s.bind_local_stream(twcc_stream(1));
  s.bind_local_stream(twcc_stream(2));
  s.bind_local_stream(twcc_stream(3, 0));  // id 0: never stamped
  s.bind_local_stream(stream(4));          // no extension
  for (std::uint32_t ssrc : {1, 2, 3, 4, 1}) s.handle_write(tagged(rtp_packet(ssrc, 0)));
  s.handle_write(tagged_rtcp(proto::rtcp::ReceiverReport{}));
  auto out = drain_write(s);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(stamp(out[0]), 65534);
  EXPECT_EQ(stamp(out[1]), 65535);
  EXPECT_FALSE(stamp(out[2], 0));
  EXPECT_TRUE(out[3].rtp()->header.extensions.empty());
  EXPECT_EQ(stamp(out[4]), 0);
  EXPECT_TRUE(out[5].is_rtcp());

  s.bind_local_stream(twcc_stream(1, 9));
  s.handle_write(tagged(rtp_packet(1, 1)));
  EXPECT_EQ(stamp(*s.poll_write(), 9), 1);
  s.unbind_local_stream(twcc_stream(1, 9));
  s.handle_write(tagged(rtp_packet(1, 2)));
  EXPECT_TRUE(s.poll_write()->rtp()->header.extensions.empty());
}

TEST(InterceptorArrivalTimeMap, WindowMovesGrowsAndShrinks) {
  ArrivalTimeMap m;
  m.add_packet(100, 10);
  m.add_packet(102, 12);
  EXPECT_EQ(m.begin_seq(), 100);
  EXPECT_EQ(m.end_seq(), 103);
  EXPECT_FALSE(m.has_received(101));
  EXPECT_EQ(m.find_next_received(101), (std::pair<std::int64_t, std::int64_t>{102, 12}));
  m.add_packet(99, 9);
  EXPECT_EQ(m.begin_seq(), 99);
  EXPECT_TRUE(m.has_received(100));
  EXPECT_EQ(m.clamp(0), 99);
  EXPECT_EQ(m.clamp(1000), 103);
  m.add_packet(140'000, 1);
  EXPECT_EQ(m.begin_seq(), 140'000);
  EXPECT_EQ(m.end_seq(), 140'001);
  EXPECT_FALSE(m.has_received(100));

  ArrivalTimeMap far;
  far.add_packet(83'000 - 1, 0);
  far.add_packet(50'000, 0);  // more than 32,768 behind the end
  EXPECT_EQ(far.begin_seq(), 82'999);

  ArrivalTimeMap all;
  for (std::int64_t s = 0; s < 40'000; ++s) all.add_packet(s, s);
  EXPECT_EQ(all.begin_seq(), 7'232);
  EXPECT_EQ(all.end_seq(), 40'000);
  EXPECT_EQ(all.capacity(), 32'768u);
  EXPECT_TRUE(all.has_received(7'232));
  EXPECT_EQ(all.find_next_received(0)->second, 7'232);

  ArrivalTimeMap shrink;
  for (std::int64_t s = 0; s < 2'000; ++s) shrink.add_packet(s, s);
  EXPECT_EQ(shrink.capacity(), 2'048u);
  shrink.remove_old_packets(1'990, 1'989);
  EXPECT_EQ(shrink.begin_seq(), 1'990);
  EXPECT_EQ(shrink.capacity(), 128u);
  EXPECT_EQ(shrink.find_next_received(0)->second, 1'990);
}

TEST(InterceptorArrivalTimeMap, RemovalStopsAtTheFirstRecentArrival) {
  ArrivalTimeMap m;
  for (std::int64_t s = 100; s < 120; ++s) {
    if (s == 105) continue;
    m.add_packet(s, s <= 104 ? 5'000 - (104 - s) : 6'000 + s);
  }
  m.remove_old_packets(110, 5'000);
  EXPECT_EQ(m.begin_seq(), 106);
}

struct Arrival {
  std::uint16_t seq;
  std::int64_t us;
};

std::vector<TransportLayerCc> feedback(const std::vector<Arrival>& arrivals) {
  Recorder r(7);
  for (const auto& a : arrivals) r.record(9, a.seq, a.us);
  return r.build_feedback_packets();
}

TEST(InterceptorTwccFeedback, ChunksAndDeltas) {
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::uint16_t base;
    std::uint16_t count;
    std::vector<proto::rtcp::PacketStatusChunk> chunks;
    std::vector<std::int64_t> deltas;
  };
  const Case cases[] = {
      {"run", {{0, 0}, {1, 1000}, {2, 2000}}, 0, 3, {RunLengthChunk{R, 3}}, {0, 1000, 1000}},
      {"two-bit vector",
       {{0, 0}, {1, 1000}, {3, 2000}},
       0,
       4,
       {StatusVectorChunk{true, {R, R, N, R}}},
       {0, 1000, 1000}},
      {"one-bit vector",
       {{0, 0}, {2, 0}, {3, 0}, {5, 0}, {6, 0}, {8, 0}, {9, 0}, {11, 0}, {12, 0}, {13, 0}},
       0,
       14,
       {StatusVectorChunk{false, {R, N, R, R, N, R, R, N, R, R, N, R, R, R}}},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"large and negative",
       {{0, 0}, {1, 64'000}, {3, 64'250}, {2, 63'000}},
       0,
       4,
       {StatusVectorChunk{true, {R, L, L, R}}},
       {0, 64'000, -1'000, 1'250}},
      {"rounding",
       {{0, 251}, {1, 626}, {2, 251}},
       0,
       3,
       {StatusVectorChunk{true, {R, R, L}}},
       {250, 500, -500}},
      {"wrap", {{65535, 0}, {0, 250}}, 65535, 2, {RunLengthChunk{R, 2}}, {0, 250}},
  };
  for (const auto& c : cases) {
    const auto fbs = feedback(c.arrivals);
    ASSERT_EQ(fbs.size(), 1u) << c.name;
    const auto& fb = fbs[0];
    EXPECT_EQ(fb.sender_ssrc, 7u) << c.name;
    EXPECT_EQ(fb.media_ssrc, 9u) << c.name;
    EXPECT_EQ(fb.base_sequence_number, c.base) << c.name;
    EXPECT_EQ(fb.packet_status_count, c.count) << c.name;
    EXPECT_EQ(fb.packet_chunks, c.chunks) << c.name;
    std::vector<std::int64_t> deltas;
    for (const auto& d : fb.recv_deltas) deltas.push_back(d.delta_us);
    EXPECT_EQ(deltas, c.deltas) << c.name;
    EXPECT_TRUE(fb.marshal_to(*std::make_unique<std::vector<std::uint8_t>>())) << c.name;
  }
}

TEST(InterceptorTwccFeedback, PassesCountPacketsAndSplitOnLongGaps) {
  Recorder r(7);
  for (std::uint16_t s = 0; s < 3; ++s) r.record(9, s, s * 1000);
  auto first = r.build_feedback_packets();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].fb_pkt_count, 0);
  EXPECT_TRUE(r.build_feedback_packets().empty());  // nothing new: no packet, no count
  r.record(9, 3, 10'000);
  r.record(9, 4, 9'000'000);  // 8.99 s later: beyond a two-byte delta
  auto second = r.build_feedback_packets();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].fb_pkt_count, 1);
  EXPECT_EQ(second[0].base_sequence_number, 3);
  EXPECT_EQ(second[0].packet_status_count, 1);
  EXPECT_EQ(second[1].fb_pkt_count, 2);
  EXPECT_EQ(second[1].base_sequence_number, 4);
  EXPECT_EQ(second[1].reference_time, 9'000'000u / 64'000u);
}

TEST(InterceptorTwccFeedback, LateNumberIsReportedAgainWithWhatFollows) {
  Recorder r(7);
  for (std::uint16_t s : {0, 1, 2}) r.record(9, s, s * 1000);
  r.build_feedback_packets();
  r.record(9, 4, 4000);
  r.record(9, 5, 5000);
  auto gap = r.build_feedback_packets();
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_EQ(gap[0].base_sequence_number, 3);
  EXPECT_EQ(gap[0].statuses(), (std::vector{N, R, R}));
  r.record(9, 3, 6000);
  auto again = r.build_feedback_packets();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].base_sequence_number, 3);
  EXPECT_EQ(again[0].statuses(), (std::vector{R, L, R}));  // 4 arrived before 3
}

TEST(InterceptorTwccFeedback, JumpsOfHalfTheNumberSpace) {
  {
    Recorder r(7);
    r.record(9, 10, 0);
    r.build_feedback_packets();
    r.record(9, static_cast<std::uint16_t>(10 + 32768), 1000);  // counts forward: restart
    auto fbs = r.build_feedback_packets();
    ASSERT_EQ(fbs.size(), 1u);
    EXPECT_EQ(fbs[0].base_sequence_number, 10 + 32768);
    EXPECT_EQ(fbs[0].packet_status_count, 1);
  }
  {
    Recorder r(7);
    r.record(9, 10, 0);
    r.build_feedback_packets();
    r.record(9, static_cast<std::uint16_t>(10 + 32767), 1000);
    auto fbs = r.build_feedback_packets();
    ASSERT_EQ(fbs.size(), 1u);
    EXPECT_EQ(fbs[0].base_sequence_number, 11);
    EXPECT_EQ(fbs[0].packet_status_count, 32767);
    EXPECT_EQ(fbs[0].recv_deltas.size(), 1u);
  }
}

TEST(InterceptorTwccReceiver, RecordsBoundAndFallbackStreams) {
  TwccReceiverInterceptor rx({}, [] { return 7u; });
  rx.bind_remote_stream(twcc_stream(1, 5));
  auto numbered = [](std::uint32_t ssrc, std::uint16_t n, std::uint8_t id,
                     std::vector<std::uint8_t> bytes = {}) {
    auto p = rtp_packet(ssrc, 0);
    if (bytes.empty()) bytes = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    EXPECT_TRUE(p.header.set_extension(id, bytes));
    return p;
  };
  rx.handle_read(tagged(numbered(1, 0, 5, {0x01}), at(0ms)));  // one byte: ignored
  EXPECT_FALSE(rx.poll_timeout());
  rx.handle_read(tagged(numbered(1, 0, 5), at(10ms)));
  rx.handle_read(tagged(numbered(2, 1, 5), at(11ms)));  // unbound: the fallback id
  rx.handle_read(tagged(numbered(1, 2, 6), at(12ms)));  // wrong id
  EXPECT_EQ(drain_read(rx).size(), 4u);
  EXPECT_EQ(rx.poll_timeout(), at(110ms));
  rx.handle_timeout(at(130ms));
  auto out = drain_write(rx);
  ASSERT_EQ(out.size(), 1u);
  const auto fb = rtcp_of<TransportLayerCc>(out[0]).at(0);
  EXPECT_EQ(fb.packet_status_count, 2);
  EXPECT_EQ(fb.media_ssrc, 2u);
  EXPECT_EQ(fb.recv_deltas, (std::vector<RecvDelta>{{R, 0}, {R, 1000}}));
  EXPECT_EQ(rx.poll_timeout(), at(230ms));
  rx.unbind_remote_stream(twcc_stream(1, 5));
  rx.handle_read(tagged(numbered(2, 3, 5), at(200ms)));
  rx.handle_timeout(at(230ms));
  EXPECT_TRUE(drain_write(rx).empty());
}

}  // namespace
}  // namespace peerlink::interceptor::test
