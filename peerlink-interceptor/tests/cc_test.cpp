#include <memory>

#include <peerlink/interceptor/cc/interceptor.hpp>

#include "support.hpp"

namespace peerlink::interceptor::test {
namespace {

using cc::CongestionControlInterceptor;
using cc::PacketResult;
using proto::rtcp::CongestionControlFeedback;
using proto::rtcp::PacketStatus;
using proto::rtcp::TransportLayerCc;

constexpr auto R = PacketStatus::ReceivedSmallDelta;
constexpr auto N = PacketStatus::NotReceived;

struct Calls {
  std::vector<std::vector<PacketResult>> feedback;
  std::vector<Instant> instants;
  int timeouts = 0;
  double target = 1e6;
};

class FakeEstimator final : public cc::CongestionEstimator {
 public:
  explicit FakeEstimator(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  static std::string type_name() { return "zarnu_client::test::FakeEstimator"; }
  void on_feedback(Instant now, std::span<const PacketResult> results) override {
    calls_->instants.push_back(now);
    calls_->feedback.emplace_back(results.begin(), results.end());
  }
  double target_bitrate() const override { return calls_->target; }
  void on_timeout(Instant) override { ++calls_->timeouts; }

 private:
  std::shared_ptr<Calls> calls_;
};

using Stage = CongestionControlInterceptor<FakeEstimator>;

// Transport-wide feedback from base on: one two-bit vector chunk per 7 symbols, 1 ms
// deltas for the received ones.
TransportLayerCc twcc_feedback(std::uint16_t base, std::vector<PacketStatus> statuses) {
  TransportLayerCc fb;
  fb.base_sequence_number = base;
  fb.packet_status_count = static_cast<std::uint16_t>(statuses.size());
  for (std::size_t i = 0; i < statuses.size(); i += 7) {
    const auto end = std::min(statuses.size(), i + 7);
    fb.packet_chunks.push_back(proto::rtcp::StatusVectorChunk{
        true, std::vector<PacketStatus>(statuses.begin() + i, statuses.begin() + end)});
  }
  for (auto s : statuses)
    if (s != N) fb.recv_deltas.push_back({R, 1000});
  return fb;
}

struct Fixture {
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  Stage stage{FakeEstimator(calls), Duration::from_secs(2)};
  std::uint16_t next_twcc = 0;

  Fixture() { stage.bind_local_stream(twcc_stream(1, 5)); }
  void send(std::uint16_t rtp_seq, Instant at, std::uint32_t ssrc = 1) {
    auto p = rtp_packet(ssrc, rtp_seq);
    if (ssrc == 1) {
      EXPECT_TRUE(proto::rtp::set_transport_cc(p.header, 5, next_twcc++));
    }
    stage.handle_write(tagged(std::move(p), at));
    EXPECT_TRUE(stage.poll_write());
  }
  TaggedPacket feed(RtcpCompound compound, Instant at) {
    stage.handle_read(tagged_rtcp(std::move(compound), at));
    return *stage.poll_read();
  }
  TaggedPacket feed(proto::rtcp::Packet packet, Instant at) {
    RtcpCompound c;
    c.push_back(std::move(packet));
    return feed(std::move(c), at);
  }
};

std::vector<std::pair<std::uint16_t, bool>> seqs(const std::vector<PacketResult>& results) {
  std::vector<std::pair<std::uint16_t, bool>> out;
  for (const auto& r : results) out.emplace_back(r.rtp_seq, r.received);
  return out;
}

TEST(InterceptorCongestionControl, TypeNameComposesTheEstimator) {
  EXPECT_EQ(Stage::type_name(),
            "peerlink_interceptor::cc::interceptor::CongestionControlInterceptor<"
            "zarnu_client::test::FakeEstimator>");
}

TEST(InterceptorCongestionControl, DrainsUpToTheHighestReceivedOnce) {
  Fixture f;
  for (std::uint16_t i = 0; i < 4; ++i) f.send(100 + i, at(i * 1ms));
  EXPECT_EQ(f.stage.adapter().size(), 4u);
  const auto noted = f.feed(twcc_feedback(0, {R, N, R}), at(50ms));
  ASSERT_EQ(f.calls->feedback.size(), 1u);
  EXPECT_EQ(f.calls->instants[0], at(50ms));
  EXPECT_EQ(seqs(f.calls->feedback[0]),
            (std::vector<std::pair<std::uint16_t, bool>>{{100, true}, {101, false}, {102, true}}));
  EXPECT_EQ(f.calls->feedback[0][0].size, 12u + 8u + 10u);  // header, extension block, payload
  EXPECT_EQ(f.calls->feedback[0][0].send_time, at(0ms));
  EXPECT_EQ(f.calls->feedback[0][2].arrival_time, Duration::from_millis(2));
  EXPECT_TRUE(noted.notes.empty());  // target unchanged
  // The lost one reported later is ignored; 103 waits for feedback past it.
  f.calls->target = 2e6;
  const auto again = f.feed(twcc_feedback(1, {R}), at(60ms));
  EXPECT_TRUE(f.calls->feedback[1].empty());
  EXPECT_EQ(again.notes, std::vector{PacketNote::target_bitrate(2e6)});
  EXPECT_EQ(f.stage.adapter().size(), 1u);
  f.stage.handle_timeout(at(2003ms));  // sent at 3 ms: not yet 2 s old
  EXPECT_EQ(f.stage.adapter().size(), 1u);
  f.stage.handle_timeout(at(2004ms) + 1ns);
  EXPECT_EQ(f.stage.adapter().size(), 0u);
  EXPECT_EQ(f.calls->timeouts, 2);
  f.feed(twcc_feedback(3, {R}), at(3s));
  EXPECT_TRUE(f.calls->feedback.back().empty());
}

TEST(InterceptorCongestionControl, OneDrainPerCompoundAndNothingForOtherRtcp) {
  Fixture f;
  for (std::uint16_t i = 0; i < 3; ++i) f.send(i, at(0ms));
  RtcpCompound two;
  two.push_back(twcc_feedback(0, {R}));
  two.push_back(twcc_feedback(1, {R, R}));
  f.calls->target = 3e6;
  const auto p = f.feed(std::move(two), at(10ms));
  ASSERT_EQ(f.calls->feedback.size(), 1u);
  EXPECT_EQ(f.calls->feedback[0].size(), 3u);
  EXPECT_EQ(p.notes.size(), 1u);
  f.feed(proto::rtcp::ReceiverReport{}, at(20ms));
  EXPECT_EQ(f.calls->feedback.size(), 1u);
  // Feedback naming packets never sent still reaches the estimator, empty.
  f.feed(twcc_feedback(500, {R, R}), at(30ms));
  ASSERT_EQ(f.calls->feedback.size(), 2u);
  EXPECT_TRUE(f.calls->feedback[1].empty());
}

TEST(InterceptorCongestionControl, TransportWideEntriesFollowChunksAndDeltas) {
  TransportLayerCc fb;
  fb.base_sequence_number = 65530;
  fb.packet_status_count = 23;
  fb.reference_time = 1;
  fb.packet_chunks = {
      proto::rtcp::RunLengthChunk{N, 20},
      proto::rtcp::StatusVectorChunk{true, {R, PacketStatus::ReceivedLargeDelta, R}}};
  fb.recv_deltas = {{R, 1000}, {PacketStatus::ReceivedLargeDelta, -100'000}, {R, 250}};
  const auto entries = cc::entries_of(fb);
  ASSERT_EQ(entries.size(), 23u);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(entries[i].received);
  EXPECT_EQ(entries[5].seq, 65535);
  EXPECT_EQ(entries[6].seq, 0);
  EXPECT_EQ(entries[20].seq, 14);
  EXPECT_EQ(entries[20].arrival_time, Duration::from_nanos(65'000 * 1000ull));
  EXPECT_EQ(entries[21].arrival_time, Duration{});  // below zero: zero
  EXPECT_EQ(entries[22].arrival_time, Duration::from_nanos(250 * 1000ull));
}

TEST(InterceptorCongestionControl, Rfc8888FeedbackMatchesBySsrcAndSequence) {
  Fixture f;
  f.stage.bind_local_stream(stream(2));  // no transport-wide extension
  f.send(10, at(0ms), 2);
  f.send(11, at(1ms), 2);
  f.send(12, at(2ms), 2);
  CongestionControlFeedback fb;
  fb.report_timestamp = 65536 * 10;  // 10 s
  fb.report_blocks = {{2, 10, {{true, 1, 1024}, {true, 0, 0x1FFF}, {true, 0, 0x1FFE}}}};
  f.feed(fb, at(50ms));
  ASSERT_EQ(f.calls->feedback.size(), 1u);
  const auto& r = f.calls->feedback[0];
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FALSE(r[0].has_transport_seq);
  EXPECT_EQ(r[0].arrival_time, Duration::from_secs(9));
  EXPECT_EQ(r[0].ecn, 1);
  EXPECT_TRUE(r[1].received);
  EXPECT_FALSE(r[1].arrival_time);
  EXPECT_EQ(r[2].arrival_time,
            Duration::from_nanos(10'000'000'000 - 8190ull * 1'000'000'000 / 1024));
}

TEST(InterceptorCongestionControl, Rfc8888ArrivalsStayContinuousAcrossTheTimestampWrap) {
  Fixture f;
  f.stage.bind_local_stream(stream(2));
  f.send(1, at(0ms), 2);
  f.send(2, at(1ms), 2);
  CongestionControlFeedback before;
  before.report_timestamp = 0xFFFFFFFFu - 65535;  // 1 s before the wrap
  before.report_blocks = {{2, 1, {{true, 0, 0}}}};
  f.feed(before, at(10ms));
  CongestionControlFeedback after;
  after.report_timestamp = 65536;  // 1 s after it
  after.report_blocks = {{2, 2, {{true, 0, 0}}}};
  f.feed(after, at(2010ms));
  ASSERT_EQ(f.calls->feedback.size(), 2u);
  const auto a = *f.calls->feedback[0].at(0).arrival_time;
  const auto b = *f.calls->feedback[1].at(0).arrival_time;
  EXPECT_EQ(b.secs - a.secs, 2u);
  EXPECT_EQ(b.nanos, a.nanos);
}

}  // namespace
}  // namespace peerlink::interceptor::test
