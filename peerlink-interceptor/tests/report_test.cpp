#include <peerlink/interceptor/report/receiver.hpp>
#include <peerlink/interceptor/report/sender.hpp>

#include "support.hpp"

namespace peerlink::interceptor::test {
namespace {

using proto::rtcp::ReceiverReport;
using proto::rtcp::ReceptionReport;
using proto::rtcp::SenderReport;
using report::ReceiverReportInterceptor;
using report::SenderReportInterceptor;

constexpr std::uint32_t SSRC = 0xABCD;
// A wall clock the test moves by hand.
struct FakeWall {
  Duration now{1'700'000'000, 250'000'000};
  int reads = 0;
  WallClock clock() {
    return [this] {
      ++reads;
      return now;
    };
  }
};

std::vector<SenderReport> sender_reports(SenderReportInterceptor& s, Instant now) {
  s.handle_timeout(now);
  std::vector<SenderReport> out;
  for (const auto& p : drain_write(s)) {
    auto srs = rtcp_of<SenderReport>(p);
    if (!srs.empty()) {
      EXPECT_EQ(p.instant, now);
    }
    out.insert(out.end(), srs.begin(), srs.end());
  }
  return out;
}

TEST(InterceptorSenderReport, OnePacketGivesAReportOneIntervalLater) {
  FakeWall wall;
  SenderReportInterceptor s({}, wall.clock());
  s.bind_local_stream(stream(SSRC));
  s.handle_write(tagged(rtp_packet(SSRC, 1, 0xFFFF0000u, 100), at(0ms)));
  EXPECT_EQ(s.poll_timeout(), at(1s));
  EXPECT_TRUE(sender_reports(s, at(999ms)).empty());
  const auto srs = sender_reports(s, at(1s));
  ASSERT_EQ(srs.size(), 1u);
  EXPECT_EQ(srs[0].ssrc, SSRC);
  EXPECT_EQ(srs[0].rtp_time, 0xFFFF0000u + 90000u);  // wraps past 2^32
  EXPECT_EQ(srs[0].ntp_time >> 32, 3'908'988'801u);
  EXPECT_EQ(srs[0].ntp_time & 0xFFFFFFFFu, 1ull << 30);  // 0.25 s
  EXPECT_EQ(srs[0].packet_count, 1u);
  EXPECT_EQ(srs[0].octet_count, 100u);
  EXPECT_TRUE(srs[0].reports.empty());
}

TEST(InterceptorSenderReport, ReferenceMovesOnlyWithANewerPacketOfANewTimestamp) {
  struct Write {
    std::uint16_t seq;
    std::uint32_t ts;
    std::chrono::milliseconds at;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    std::uint32_t rtp_time_at_1s;  // at 90 kHz
    std::uint32_t packets;
  };
  const Case cases[] = {
      {"one frame", {{10, 1000, 0ms}, {11, 1000, 2ms}, {12, 1000, 4ms}}, 1000 + 90000, 3},
      {"next frame", {{10, 1000, 0ms}, {11, 1000, 2ms}, {12, 4000, 10ms}}, 4000 + 89100, 3},
      {"older packet", {{101, 1000, 0ms}, {100, 5000, 10ms}}, 1000 + 90000, 2},
      {"wrap is newer", {{65535, 1000, 0ms}, {0, 5000, 10ms}}, 5000 + 89100, 2},
  };
  for (const auto& c : cases) {
    FakeWall wall;
    SenderReportInterceptor s({}, wall.clock());
    s.bind_local_stream(stream(SSRC));
    for (const auto& w : c.writes) s.handle_write(tagged(rtp_packet(SSRC, w.seq, w.ts), at(w.at)));
    const auto srs = sender_reports(s, at(1s));
    ASSERT_EQ(srs.size(), 1u) << c.name;
    EXPECT_EQ(srs[0].rtp_time, c.rtp_time_at_1s) << c.name;
    EXPECT_EQ(srs[0].packet_count, c.packets) << c.name;
  }
}

TEST(InterceptorSenderReport, TimerAndStreamLifecycle) {
  FakeWall wall;
  SenderReportInterceptor s({}, wall.clock());
  s.bind_local_stream(stream(SSRC));
  s.handle_write(tagged_rtcp(ReceiverReport{}, at(0ms)));
  s.handle_write(tagged(rtp_packet(SSRC + 1, 1), at(0ms)));
  EXPECT_FALSE(s.poll_timeout());
  s.handle_write(tagged(rtp_packet(SSRC, 1), at(100ms)));
  s.bind_local_stream(stream(SSRC + 2));                // bound late and silent: no report
  EXPECT_EQ(sender_reports(s, at(1400ms)).size(), 1u);  // late call: once
  EXPECT_EQ(s.poll_timeout(), at(2400ms));
  EXPECT_EQ(wall.reads, 1);
  s.bind_local_stream(stream(SSRC));  // counts restart
  s.handle_write(tagged(rtp_packet(SSRC, 2), at(1500ms)));
  const auto srs = sender_reports(s, at(2400ms));
  ASSERT_EQ(srs.size(), 1u);
  EXPECT_EQ(srs[0].packet_count, 1u);
}

ReceptionReport receiver_block(ReceiverReportInterceptor& r, Instant now) {
  r.handle_timeout(now);
  auto out = drain_write(r);
  EXPECT_EQ(out.size(), 1u);
  if (out.empty()) return {};
  const auto rrs = rtcp_of<ReceiverReport>(out[0]);
  EXPECT_EQ(rrs.size(), 1u);
  EXPECT_EQ(rrs[0].ssrc, 0x77u);
  EXPECT_EQ(rrs[0].reports.size(), 1u);
  return rrs[0].reports.at(0);
}

std::uint32_t fixed_random() {
  return 0x77;
}

TEST(InterceptorReceiverReport, LossFractionAndLateArrival) {
  ReceiverReportInterceptor r({}, fixed_random);
  r.bind_remote_stream(stream(SSRC));
  for (std::uint16_t s : {1, 2, 3, 5}) r.handle_read(tagged(rtp_packet(SSRC, s), at(0ms)));
  auto block = receiver_block(r, at(1s));
  EXPECT_EQ(block.ssrc, SSRC);
  EXPECT_EQ(block.last_sequence_number, 5u);
  EXPECT_EQ(block.total_lost, 1u);
  EXPECT_EQ(block.fraction_lost, 51);
  r.handle_read(tagged(rtp_packet(SSRC, 4), at(1100ms)));
  r.handle_read(tagged(rtp_packet(SSRC, 3), at(1100ms)));  // duplicate
  block = receiver_block(r, at(2s));
  EXPECT_EQ(block.total_lost, 0u);
  EXPECT_EQ(block.fraction_lost, 0);
}

TEST(InterceptorReceiverReport, WrapSenderReportDelayAndSilentStreams) {
  ReceiverReportInterceptor r({}, fixed_random);
  r.bind_remote_stream(stream(SSRC));
  r.bind_remote_stream(stream(SSRC + 1));
  for (std::uint16_t s : {65534, 65535, 0, 1}) r.handle_read(tagged(rtp_packet(SSRC, s), at(0ms)));
  SenderReport sr;
  sr.ssrc = SSRC;
  sr.ntp_time = 0x1122334455667788ull;
  r.handle_read(tagged_rtcp(sr, at(750ms)));
  r.handle_timeout(at(1s));
  auto out = drain_write(r);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& p : out) {
    const auto block = rtcp_of<ReceiverReport>(p).at(0).reports.at(0);
    if (block.ssrc == SSRC) {
      EXPECT_EQ(block.last_sequence_number, 65537u);
      EXPECT_EQ(block.last_sender_report, 0x33445566u);
      EXPECT_EQ(block.delay, 16384u);
    } else {
      EXPECT_EQ(block, (ReceptionReport{SSRC + 1, 0, 0, 0, 0, 0, 0}));
    }
  }
}

TEST(InterceptorReceiverReport, JitterFollowsRfc3550) {
  struct Case {
    const char* name;
    std::uint32_t first_ts;
    std::chrono::milliseconds late;  // of the last packet
    double jitter;
  };
  const Case cases[] = {
      {"steady", 1000, 0ms, 0.0},
      {"one 10 ms late", 1000, 10ms, 56.25},
      {"timestamp wrap", 0xFFFFFFFFu - 3000, 0ms, 0.0},
  };
  for (const auto& c : cases) {
    ReceiverReportInterceptor r({}, fixed_random);
    r.bind_remote_stream(stream(SSRC));
    std::chrono::milliseconds t = 0ms;
    for (std::uint16_t i = 0; i < 5; ++i, t += 20ms) {
      const auto arrival = i == 4 ? t + c.late : t;
      r.handle_read(tagged(rtp_packet(SSRC, i, c.first_ts + 1800u * i), at(arrival)));
    }
    EXPECT_EQ(receiver_block(r, at(2s)).jitter, static_cast<std::uint32_t>(c.jitter)) << c.name;
  }
}

TEST(InterceptorReceiverReport, OnePacketTenMillisecondsLateAddsItsSixteenth) {
  report::receiver_stream::ReceiverStream s(SSRC, 0x77, 90000);
  s.process_rtp(at(0ms), rtp_packet(SSRC, 1, 1000));
  s.process_rtp(at(20ms), rtp_packet(SSRC, 2, 2800));
  EXPECT_EQ(s.jitter(), 0.0);
  s.process_rtp(at(50ms), rtp_packet(SSRC, 3, 4600));  // 10 ms late: |D| = 900
  EXPECT_DOUBLE_EQ(s.jitter(), 56.25);
}

TEST(InterceptorReceiverReport, CumulativeLossStopsAt24Bits) {
  ReceiverReportInterceptor r({}, fixed_random);
  r.bind_remote_stream(stream(SSRC));
  std::uint16_t seq = 0;
  r.handle_read(tagged(rtp_packet(SSRC, seq), at(0ms)));
  ReceptionReport block;
  for (int i = 1; i <= 520; ++i) {
    seq = static_cast<std::uint16_t>(seq + 32767);
    r.handle_read(tagged(rtp_packet(SSRC, seq), at(i * 1s)));
    block = receiver_block(r, at(i * 1s));
  }
  EXPECT_EQ(block.total_lost, 16'777'215u);
}

}  // namespace
}  // namespace peerlink::interceptor::test
