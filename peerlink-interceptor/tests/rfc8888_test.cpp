#include <peerlink/interceptor/rfc8888/sender.hpp>

#include "support.hpp"

namespace peerlink::interceptor::test {
namespace {

using proto::rtcp::CongestionControlFeedback;
using proto::rtcp::MetricBlock;
using rfc8888::Rfc8888Interceptor;

constexpr std::uint32_t MEDIA_SSRC = 0x42;

Duration wall() {
  return Duration{1'700'000'000, 500'000'000};
}

std::optional<CongestionControlFeedback> report(Rfc8888Interceptor& s, Instant now) {
  s.handle_timeout(now);
  auto out = drain_write(s);
  if (out.empty()) return std::nullopt;
  EXPECT_EQ(out.size(), 1u);
  return rtcp_of<CongestionControlFeedback>(out[0]).at(0);
}

void arrive(Rfc8888Interceptor& s, std::uint16_t seq, Instant at, std::uint32_t ssrc = MEDIA_SSRC) {
  s.handle_read(tagged(rtp_packet(ssrc, seq), at));
  s.poll_read();
}

TEST(InterceptorRfc8888, ReceivedRunsAreConsumedAndGapsReportedAgain) {
  Rfc8888Interceptor s({}, wall);
  s.bind_remote_stream(stream(MEDIA_SSRC));
  EXPECT_FALSE(report(s, at(0ms)));  // starts the timer
  arrive(s, 100, at(70ms));
  arrive(s, 102, at(90ms));
  arrive(s, 103, at(95ms));  // below: given later, after 101
  const auto first = report(s, at(100ms)).value();
  EXPECT_EQ(first.sender_ssrc, 0u);
  // Middle 32 bits of the NTP time of the wall clock read at the first report.
  EXPECT_EQ(first.report_timestamp, ((1'700'000'000u + 2'208'988'800u) % 65536u) * 65536u + 32768u);
  ASSERT_EQ(first.report_blocks.size(), 1u);
  EXPECT_EQ(first.report_blocks[0].begin_sequence, 100);
  EXPECT_EQ(first.report_blocks[0].metric_blocks,
            (std::vector<MetricBlock>{{true, 0, 30}, {false, 0, 0}, {true, 0, 10}, {true, 0, 5}}));
  arrive(s, 99, at(150ms));  // before the window: ignored
  arrive(s, 101, at(180ms));
  const auto second = report(s, at(200ms)).value();
  EXPECT_EQ(second.report_timestamp, first.report_timestamp + 6553);  // 100 ms later
  EXPECT_EQ(second.report_blocks[0].begin_sequence, 101);
  EXPECT_EQ(second.report_blocks[0].metric_blocks,
            (std::vector<MetricBlock>{{true, 0, 20}, {true, 0, 112}, {true, 0, 107}}));
  arrive(s, 104, at(290ms));
  const auto third = report(s, at(300ms)).value();
  EXPECT_EQ(third.report_blocks[0].begin_sequence, 104);
  EXPECT_EQ(third.report_blocks[0].metric_blocks.size(), 1u);
}

TEST(InterceptorRfc8888, WindowOffsetsAndWrap) {
  {
    Rfc8888Interceptor s({}, wall);
    s.bind_remote_stream(stream(MEDIA_SSRC));
    for (std::uint16_t i = 0; i < 1000; ++i) arrive(s, i, at(0ms) + i * 10us);
    const auto r = report(s, at(100ms)).value();
    EXPECT_EQ(r.report_blocks[0].begin_sequence, 410);
    EXPECT_EQ(r.report_blocks[0].metric_blocks.size(), 590u);
  }
  {
    Rfc8888Interceptor s({}, wall);
    s.bind_remote_stream(stream(MEDIA_SSRC));
    s.bind_remote_stream(stream(MEDIA_SSRC + 1));
    arrive(s, 65535, at(0ms));
    arrive(s, 0, at(1ms));
    arrive(s, 7, at(1ms), MEDIA_SSRC + 1);
    const auto r = report(s, at(9s)).value();
    ASSERT_EQ(r.report_blocks.size(), 2u);
    EXPECT_EQ(r.report_blocks[0].media_ssrc, MEDIA_SSRC);
    EXPECT_EQ(r.report_blocks[0].begin_sequence, 65535);
    EXPECT_EQ(r.report_blocks[0].metric_blocks,
              (std::vector<MetricBlock>{{true, 0, 0x1FFE}, {true, 0, 0x1FFE}}));
    EXPECT_EQ(r.report_blocks[1].media_ssrc, MEDIA_SSRC + 1);
  }
}

TEST(InterceptorRfc8888, TimerFollowsTheBoundStreams) {
  Rfc8888Interceptor s({}, wall);
  arrive(s, 1, at(0ms));  // nothing bound
  EXPECT_FALSE(s.poll_timeout());
  EXPECT_FALSE(report(s, at(1s)));
  s.bind_remote_stream(stream(MEDIA_SSRC));
  s.handle_timeout(at(1s));  // starts the timer
  EXPECT_EQ(s.poll_timeout(), at(1100ms));
  EXPECT_FALSE(report(s, at(1100ms)));  // nothing pending
  arrive(s, 1, at(1150ms));
  EXPECT_TRUE(report(s, at(1200ms)));
  EXPECT_FALSE(report(s, at(1300ms)));  // all consumed
  s.unbind_remote_stream(stream(MEDIA_SSRC));
  EXPECT_FALSE(s.poll_timeout());

  Rfc8888Interceptor off({Duration{}, 1200, 0}, wall);
  off.bind_remote_stream(stream(MEDIA_SSRC));
  arrive(off, 1, at(0ms));
  off.handle_timeout(at(1s));
  EXPECT_FALSE(off.poll_timeout());
}

}  // namespace
}  // namespace peerlink::interceptor::test
