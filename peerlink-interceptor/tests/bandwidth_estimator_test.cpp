#include <cmath>

#include <peerlink/interceptor/cc/bandwidth_estimator.hpp>

#include "support.hpp"

namespace peerlink::interceptor::test {
namespace {

using cc::AimdRateControl;
using cc::BandwidthEstimator;
using cc::BandwidthUsage;
using cc::InterArrival;
using cc::LossController;
using cc::OveruseDetector;
using cc::PacketResult;
using cc::RateControlState;

PacketResult result(std::chrono::nanoseconds sent, std::optional<std::chrono::nanoseconds> arrived,
                    bool received = true, std::uint64_t size = 1200) {
  PacketResult r;
  r.send_time = at(sent);
  if (arrived) r.arrival_time = Duration::from_chrono(*arrived);
  r.received = received;
  r.size = size;
  return r;
}

// Packets every ms for `count` ms from `from`, arriving `delay` later; every `lose`-th lost.
std::vector<PacketResult> batch(std::chrono::milliseconds from, int count,
                                std::chrono::milliseconds delay = 30ms, int lose = 0) {
  std::vector<PacketResult> out;
  for (int i = 0; i < count; ++i) {
    const auto sent = from + i * 1ms;
    const bool lost = lose > 0 && i % lose == 0;
    out.push_back(result(sent, lost ? std::nullopt : std::optional(sent + delay), !lost));
  }
  return out;
}

TEST(InterceptorBandwidthEstimator, SteadyDelayRaisesTheTargetOnFirstUpdate) {
  BandwidthEstimator e(24e6, 1.5e6, 60e6);
  EXPECT_EQ(e.target_bitrate(), 24e6);
  e.on_feedback(at(100ms), batch(0ms, 60));
  EXPECT_DOUBLE_EQ(e.target_bitrate(), 24e6 * std::pow(1.08, 0.2));
  EXPECT_EQ(e.detector().signal(), BandwidthUsage::Normal);
  e.on_feedback(at(200ms), {});  // empty: nothing moves
  EXPECT_DOUBLE_EQ(e.target_bitrate(), 24e6 * std::pow(1.08, 0.2));
}

TEST(InterceptorBandwidthEstimator, TargetIsTheLowerControllerClamped) {
  BandwidthEstimator lossy(24e6, 1.5e6, 60e6);
  lossy.on_feedback(at(100ms), batch(0ms, 60, 30ms, 2));  // half lost, no arrival times
  EXPECT_DOUBLE_EQ(lossy.loss_control().rate(), 24e6 * 0.75);
  EXPECT_DOUBLE_EQ(lossy.target_bitrate(), 24e6 * 0.75);
  BandwidthEstimator capped(59.9e6, 1.5e6, 60e6);
  capped.on_feedback(at(100ms), batch(0ms, 60));
  EXPECT_EQ(capped.target_bitrate(), 60e6);
  BandwidthEstimator low(1e6, 1.5e6, 60e6);
  EXPECT_EQ(low.target_bitrate(), 1.5e6);
}

TEST(InterceptorBandwidthEstimator, GroupsSpanFiveMilliseconds) {
  InterArrival groups;
  EXPECT_FALSE(groups.add(result(0ms, 0ms)));
  EXPECT_FALSE(groups.add(result(5ms, 5ms)));  // joins the first group
  EXPECT_FALSE(groups.add(result(0ms, std::nullopt)));
  EXPECT_FALSE(groups.add(result(5ms + 1ns, 6ms)));  // second group
  const auto g = groups.add(result(20ms, 30ms));     // third: first gradient
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->gradient_ms, 1.0 - 1e-6, 1e-9);
  EXPECT_EQ(g->time, at(5ms + 1ns));
}

TEST(InterceptorBandwidthEstimator, OveruseNeedsTwoEstimatesTenMillisecondsApart) {
  struct Step {
    std::chrono::milliseconds t;
    double estimate;
    BandwidthUsage signal;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"two above", {{0ms, 20, BandwidthUsage::Normal}, {10ms, 20, BandwidthUsage::Overuse}}},
      {"too soon", {{0ms, 20, BandwidthUsage::Normal}, {5ms, 21, BandwidthUsage::Normal}}},
      {"falling", {{0ms, 20, BandwidthUsage::Normal}, {10ms, 19, BandwidthUsage::Normal}}},
      {"holds then resets",
       {{0ms, 20, BandwidthUsage::Normal},
        {10ms, 20, BandwidthUsage::Overuse},
        {20ms, 19, BandwidthUsage::Overuse},
        {30ms, 1, BandwidthUsage::Normal},
        {40ms, -20, BandwidthUsage::Underuse}}},
  };
  for (const auto& c : cases) {
    OveruseDetector d;
    for (const auto& s : c.steps) EXPECT_EQ(d.detect(at(s.t), s.estimate), s.signal) << c.name;
  }
}

TEST(InterceptorBandwidthEstimator, ThresholdAdapts) {
  OveruseDetector d;
  d.detect(at(0ms), 0);
  EXPECT_EQ(d.threshold(), 12.5);  // first call only notes the time
  d.detect(at(10ms), 30);          // more than 15 above: ignored
  EXPECT_EQ(d.threshold(), 12.5);
  d.detect(at(20ms), 1);
  EXPECT_DOUBLE_EQ(d.threshold(), 12.5 + (1 - 12.5) * 0.00018 * 10);
  const double before = d.threshold();
  d.detect(at(1020ms), 20);  // dt capped at 100 ms
  EXPECT_DOUBLE_EQ(d.threshold(), before + (20 - before) * 0.01 * 100);
}

TEST(InterceptorBandwidthEstimator, AimdDecreasesToTheAckedRateThenClimbsBack) {
  AimdRateControl c(10e6, 1e6, 50e6);
  EXPECT_DOUBLE_EQ(c.update(at(0ms), BandwidthUsage::Normal, std::nullopt),
                   10e6 * std::pow(1.08, 0.2));
  EXPECT_DOUBLE_EQ(c.update(at(100ms), BandwidthUsage::Normal, 9e6), 10e6 * std::pow(1.08, 0.2));
  // Decreases need an acked rate and ignore the hold.
  EXPECT_DOUBLE_EQ(c.update(at(150ms), BandwidthUsage::Overuse, std::nullopt),
                   10e6 * std::pow(1.08, 0.2));
  EXPECT_EQ(c.state(), RateControlState::Decrease);
  EXPECT_DOUBLE_EQ(c.update(at(160ms), BandwidthUsage::Overuse, 8e6), 0.85 * 8e6);
  EXPECT_DOUBLE_EQ(c.update(at(170ms), BandwidthUsage::Overuse, 7e6), 0.85 * 7e6);
  EXPECT_EQ(c.link_capacity(), 7e6);
  // Decrease then Normal holds; the next Normal after the hold multiplies.
  EXPECT_DOUBLE_EQ(c.update(at(400ms), BandwidthUsage::Normal, 7e6), 0.85 * 7e6);
  EXPECT_EQ(c.state(), RateControlState::Hold);
  const double climbed = 0.85 * 7e6 * std::pow(1.08, 0.33);
  EXPECT_DOUBLE_EQ(c.update(at(500ms), BandwidthUsage::Normal, 7e6), climbed);
  // Above 0.85 of the link capacity: additive.
  EXPECT_DOUBLE_EQ(c.update(at(700ms), BandwidthUsage::Normal, 7e6), climbed + 12'000);
  EXPECT_DOUBLE_EQ(c.update(at(900ms), BandwidthUsage::Normal, 7e6), climbed + 24'000);
  EXPECT_DOUBLE_EQ(c.update(at(950ms), BandwidthUsage::Underuse, 7e6), climbed + 24'000);
}

TEST(InterceptorBandwidthEstimator, LossControllerSmoothsAndHolds) {
  {
    LossController l(10e6, 1e6, 50e6);
    EXPECT_EQ(l.update(at(0ms), 35, 1000), 10e6);    // 3.5 %: between the bounds
    EXPECT_EQ(l.update(at(300ms), 10, 1000), 10e6);  // 1 %, smoothed 3 %
    EXPECT_DOUBLE_EQ(*l.smoothed_loss(), 0.03);
    EXPECT_EQ(l.update(at(400ms), 0, 0), 10e6);
  }
  {
    LossController l(10e6, 1e6, 50e6);
    EXPECT_DOUBLE_EQ(l.update(at(0ms), 10, 1000), 10.5e6);
    EXPECT_DOUBLE_EQ(l.update(at(100ms), 10, 1000), 10.5e6);  // within the hold
    EXPECT_DOUBLE_EQ(l.update(at(200ms), 10, 1000), 10.5e6 * 1.05);
  }
  {
    LossController l(10e6, 1e6, 50e6);
    EXPECT_DOUBLE_EQ(l.update(at(0ms), 200, 1000), 9e6);  // 1 - 0.5 * 0.2
  }
}

}  // namespace
}  // namespace peerlink::interceptor::test
