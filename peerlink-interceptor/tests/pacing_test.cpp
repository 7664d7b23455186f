#include <cmath>

#include <peerlink/interceptor/pacing/sender.hpp>

#include "support.hpp"

namespace peerlink::interceptor::test {
namespace {

using pacing::PacerConfig;
using pacing::PacerInterceptor;

// A packet whose serialised size is `bytes`.
TaggedPacket sized(std::size_t bytes, Instant instant, std::uint16_t seq = 0) {
  return tagged(rtp_packet(1, seq, 0, bytes - proto::rtp::HEADER_SIZE), instant);
}

TaggedPacket with_target(double bps) {
  return tagged_rtcp(proto::rtcp::ReceiverReport{}, t0(), {PacketNote::target_bitrate(bps)});
}

// Runs the pacer to each deadline until `count` packets left; their release instants.
std::vector<Instant> run(PacerInterceptor& p, std::size_t count) {
  std::vector<Instant> out;
  while (out.size() < count) {
    auto when = p.poll_timeout();
    if (!when) break;
    p.handle_timeout(*when);
    while (auto packet = p.poll_write()) out.push_back(packet->instant);
  }
  return out;
}

double ms_between(Instant a, Instant b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

TEST(InterceptorPacer, BurstThenOnePacketPer9600Microseconds) {
  PacerInterceptor p({std::nullopt, 1'000'000, 4096});
  for (std::uint16_t i = 0; i < 1000; ++i) p.handle_write(sized(1200, t0(), i));
  EXPECT_FALSE(p.poll_write());  // nothing leaves from handle_write
  const auto times = run(p, 30);
  ASSERT_EQ(times.size(), 30u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(times[i], t0()) << i;
  EXPECT_NEAR(ms_between(t0(), times[10]), 5.6, 1e-5);  // the 4,000 bits left over
  for (int i = 11; i < 30; ++i) EXPECT_NEAR(ms_between(times[i - 1], times[i]), 9.6, 1e-5) << i;
}

TEST(InterceptorPacer, PacketLargerThanTheBucketWaitsForAFullOne) {
  PacerInterceptor p({std::nullopt, 120'000, 16});
  EXPECT_EQ(p.bucket().burst(), 12'000);
  p.handle_write(sized(2000, t0(), 1));
  p.handle_write(sized(2000, t0(), 2));
  p.handle_timeout(t0());
  ASSERT_TRUE(p.poll_write());
  EXPECT_EQ(p.bucket().tokens(), -4'000);
  EXPECT_FALSE(p.poll_write());
  // 16,000 bits to a full bucket at 120,000 bit/s.
  EXPECT_NEAR(ms_between(t0(), *p.poll_timeout()), 16'000.0 / 120.0, 1e-5);
}

TEST(InterceptorPacer, TargetNotesResizeTheBucketWithoutAddingTokens) {
  struct Case {
    double note;
    double burst;
    double tokens;
    double rate;
  };
  const Case cases[] = {
      {6'000'000, 600'000, 100'000, 6'000'000},
      {600'000, 60'000, 60'000, 600'000},
      {0, 12'000, 12'000, 0},
      {-5, 12'000, 12'000, 0},
      {NAN, 12'000, 12'000, 0},
  };
  for (const auto& c : cases) {
    PacerInterceptor p({std::nullopt, 1'000'000, 16});
    p.handle_read(with_target(c.note));
    EXPECT_EQ(p.bucket().burst(), c.burst) << c.note;
    EXPECT_EQ(p.bucket().tokens(), c.tokens) << c.note;
    EXPECT_EQ(p.bucket().rate(), c.rate) << c.note;
    EXPECT_TRUE(p.poll_read());
  }
  // Only the first target note counts.
  PacerInterceptor p({std::nullopt, 1'000'000, 16});
  auto two = with_target(2'000'000);
  two.notes.push_back(PacketNote::target_bitrate(3'000'000));
  p.handle_read(std::move(two));
  EXPECT_EQ(p.bucket().rate(), 2'000'000);
}

TEST(InterceptorPacer, ZeroRateStallsUntilAPositiveTarget) {
  PacerInterceptor p({std::nullopt, 1'000'000, 16});
  p.handle_read(with_target(0));
  for (std::uint16_t i = 0; i < 3; ++i) p.handle_write(sized(1200, t0(), i));
  p.handle_timeout(t0());  // 12,000 bits: one packet
  EXPECT_TRUE(p.poll_write());
  EXPECT_FALSE(p.poll_write());
  EXPECT_FALSE(p.poll_timeout());
  p.handle_timeout(t0() + 10s);
  EXPECT_FALSE(p.poll_write());
  p.handle_read(with_target(96'000));
  EXPECT_NEAR(ms_between(t0() + 10s, *p.poll_timeout()), 75.0, 1e-5);  // 7,200 bits short
}

TEST(InterceptorPacer, FullQueueDropsRtpWhileRtcpLeavesFirst) {
  PacerInterceptor p({std::nullopt, 1'000'000, 4096});
  for (std::uint16_t i = 0; i < 4097; ++i) p.handle_write(sized(1200, t0(), i));
  EXPECT_EQ(p.waiting(), 4096u);
  p.handle_timeout(t0());
  p.handle_write(tagged_rtcp(proto::rtcp::ReceiverReport{}, t0()));
  auto first = p.poll_write();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_rtcp());
  EXPECT_EQ(p.poll_write()->rtp()->header.sequence_number, 0);
  // A queue limit of 0 holds one packet.
  PacerInterceptor one({std::nullopt, 1'000'000, 0});
  one.handle_write(sized(100, t0(), 1));
  one.handle_write(sized(100, t0(), 2));
  EXPECT_EQ(one.waiting(), 1u);
}

TEST(InterceptorPacer, EmptyQueueAsksForNoTimer) {
  PacerInterceptor p({std::nullopt, 1'000'000, 16});
  EXPECT_FALSE(p.poll_timeout());
  p.handle_write(sized(1200, t0()));
  EXPECT_EQ(p.poll_timeout(), t0());
  p.handle_timeout(t0());
  EXPECT_FALSE(p.poll_timeout());
}

TEST(InterceptorPacer, EarlyPacketCreditsNoTimeTwice) {
  PacerInterceptor p({std::nullopt, 1'000'000, 4096});
  for (std::uint16_t i = 0; i < 11; ++i) p.handle_write(sized(1200, at(0ms), i));
  p.handle_timeout(at(0ms));  // ten leave, 4,000 bits remain
  EXPECT_EQ(drain_write(p).size(), 10u);
  p.handle_read(with_target(50'000));  // burst 12,000, tokens stay 4,000
  p.handle_timeout(at(100ms));         // +5,000: 9,000 < 9,600
  EXPECT_EQ(p.bucket().tokens(), 9'000);
  EXPECT_FALSE(p.poll_write());
  p.handle_write(sized(1200, at(50ms), 11));  // stamped before the last refill
  EXPECT_EQ(p.bucket().last_refill(), at(100ms));
  p.handle_timeout(at(100ms));
  EXPECT_EQ(p.bucket().tokens(), 9'000);
  EXPECT_FALSE(p.poll_write());
  EXPECT_NEAR(ms_between(at(100ms), *p.poll_timeout()), 12.0, 1e-5);  // 600 bits at 50 kbit/s
}

}  // namespace
}  // namespace peerlink::interceptor::test
