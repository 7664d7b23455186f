#include "stream/transport/pacer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/stream_transport/fakes.hpp"

namespace zarnu::stream::transport {
namespace {

using namespace std::chrono_literals;
using testing::batch_of;
using testing::HeldStarter;
using testing::LogLines;
using testing::RecordingOut;
using testing::StepClock;

constexpr UserId VIEWER{7};

TEST(PacerAdmission, FollowsTheQueueTheReserveAndTheKeyframeWait) {
  constexpr std::uint64_t LIMIT = 262'144;
  struct Step {
    std::uint64_t queued;
    std::uint64_t cost;
    bool keyframe;
    Admission want;
    std::uint64_t reserve_after;
    bool waiting_after;
  };
  struct Case {
    const char* name;
    bool no_loss_recovery;
    std::vector<Step> steps;
  };
  using A = Admission;
  const Case cases[] = {
      {"an empty queue admits any frame",
       false,
       {{0, 10'000'000, false, A::Admitted, 0, false},
        {0, 10'000'000, true, A::Admitted, 10'000'000, false}}},
      {"a large keyframe reserves room for the deltas behind it",
       false,
       {{0, 300'000, true, A::Admitted, 300'000, false},
        {150'000, 412'144, false, A::Admitted, 300'000, false},  // 562,144: just fits
        {150'000, 412'145, false, A::Dropped, 300'000, true}}},
      {"the reserve goes once the queue is below half of it",
       false,
       {{0, 300'000, true, A::Admitted, 300'000, false},
        {149'999, 112'145, false, A::Admitted, 0, false},  // 262,144: the limit alone
        {149'999, 112'146, false, A::Dropped, 0, true}}},
      {"without loss recovery the reserve does not count",
       true,
       {{0, 300'000, true, A::Admitted, 300'000, false},
        {200'000, 62'144, false, A::Admitted, 300'000, false},
        {200'000, 62'145, false, A::Dropped, 300'000, true}}},
      {"after a refusal deltas are skipped until a keyframe goes",
       false,
       {{200'000, 100'000, false, A::Dropped, 0, true},
        {0, 10, false, A::Skipped, 0, true},
        {200'000, 100'000, true, A::Dropped, 0, true},  // refused keyframe: still waiting
        {0, 10, false, A::Skipped, 0, true},
        {200'000, 50'000, true, A::Admitted, 50'000, false},
        {200'000, 10, false, A::Admitted, 50'000, false}}},
      {"a keyframe is refused only behind a queue",
       false,
       {{1, LIMIT, true, A::Dropped, 0, true},
        {1, LIMIT - 1, true, A::Admitted, LIMIT - 1, false}}},
      {"a sum past the largest value is refused, not wrapped",
       false,
       {{1, std::numeric_limits<std::uint64_t>::max(), false, A::Dropped, 0, true}}},
  };
  for (const Case& c : cases) {
    AdmissionState state;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(admit_frame(state, s.queued, s.cost, s.keyframe, LIMIT, c.no_loss_recovery), s.want)
          << c.name << ", step " << i;
      EXPECT_EQ(state.reserve, s.reserve_after) << c.name << ", step " << i;
      EXPECT_EQ(state.drop_until_keyframe, s.waiting_after) << c.name << ", step " << i;
    }
  }
}

TEST(PacerAdmission, LimitIsOneSecondAtTheRateWithAFloorAndACapWithoutPacing) {
  EXPECT_EQ(byte_limit(TOP_RATE, false), 5'734'400u);
  EXPECT_EQ(byte_limit(50, false), 262'144u);
  EXPECT_EQ(byte_limit(900, false), 900'000u);
  EXPECT_EQ(byte_limit(1e300, false), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(byte_limit(std::nan(""), false), 262'144u);
  // Pacing off keeps the queue bounded at one second of the top rate, whatever the rate.
  EXPECT_EQ(byte_limit(50, true), 5'734'400u);
  EXPECT_EQ(byte_limit(1e300, true), 5'734'400u);
}

TEST(PacerRate, IsNinetyPercentOfTheShareOfTheEstimateWithinItsBounds) {
  struct Case {
    float share;
    double estimate;
    double rate;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.5F, 4'000'000, 225}, {1, 8'000'000, 900}, {1, 0, TOP_RATE},
      {1, -5, TOP_RATE},      {1, inf, TOP_RATE},  {1, std::nan(""), TOP_RATE},
      {0.25F, 400'000, 50},   {1, 100'000, 50},    {1, 45'875'200.0 / 0.9, TOP_RATE},
      {1, 1e12, TOP_RATE},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(pacing_rate(c.share, c.estimate), c.rate, 1e-9) << c.share << " " << c.estimate;
}

TEST(TokenBucket, WaitsForTheMissingTokensAtTheRate) {
  const Instant t0{};
  TokenBucket bucket(225, BURST, t0);
  EXPECT_EQ(bucket.take(8192, t0), 0ns);  // the full bucket, emptied
  EXPECT_EQ(bucket.tokens(), 0);
  // A 1200-byte payload costs 1260: 5.6 ms at 225 bytes per ms.
  const auto wait = bucket.take(wire_cost(1200), t0);
  const double wait_us = std::chrono::duration<double, std::micro>(wait).count();
  EXPECT_NEAR(wait_us, 5600, 0.001);
  EXPECT_EQ(bucket.take(wire_cost(1200), t0 + wait), 0ns);
  EXPECT_NEAR(bucket.tokens(), 0, 1e-3);
  // Never less than a microsecond.
  TokenBucket fast(1e6, BURST, t0);
  EXPECT_EQ(fast.take(8192, t0), 0ns);
  EXPECT_EQ(fast.take(1, t0), 1us);
}

TEST(TokenBucket, APacketLargerThanTheBurstWaitsForAFullBucketAndLeavesDebt) {
  const Instant t0{};
  TokenBucket bucket(100, BURST, t0);
  EXPECT_EQ(bucket.take(10'000, t0), 0ns);
  EXPECT_EQ(bucket.tokens(), 8192.0 - 10'000);
  // The next one waits for the debt and its own cost.
  const auto wait = bucket.take(100, t0);
  const double wait_ms = std::chrono::duration<double, std::milli>(wait).count();
  EXPECT_NEAR(wait_ms, (1808.0 + 100) / 100, 1e-6);
  // Refills stop at the burst.
  EXPECT_EQ(bucket.take(0, t0 + 1h), 0ns);
  EXPECT_EQ(bucket.tokens(), BURST);
}

TEST(TokenBucket, ARateChangeFirstRefillsAtTheOldRate) {
  const Instant t0{};
  TokenBucket bucket(100, BURST, t0);
  EXPECT_EQ(bucket.take(8192, t0), 0ns);
  bucket.set_rate(1000, t0 + 10ms);  // 1000 tokens at the old rate
  EXPECT_NEAR(bucket.tokens(), 1000, 1e-9);
  EXPECT_EQ(bucket.rate(), 1000);
  EXPECT_EQ(bucket.take(0, t0 + 11ms), 0ns);
  EXPECT_NEAR(bucket.tokens(), 2000, 1e-9);
}

// A pacer whose body the test runs: on its own thread (`start`) or, once the pacer is
// dropped, on the test's thread (`drain`).
struct PacerRig {
  explicit PacerRig(bool no_pacing = false, double estimate_bps = 0) : off(no_pacing) {
    estimate->store(estimate_bps);
    PacerOptions options;
    options.clock = clock;
    options.no_pacing = [this] { return off.load(); };
    options.no_loss_recovery = false;
    options.start = held.starter();
    auto spawned = spawn_pacer(VIEWER, out, share, estimate, std::move(options));
    EXPECT_TRUE(spawned) << spawned.error();
    if (spawned) pacer = std::move(*spawned);
  }
  void drain() {
    pacer.reset();
    held.run();
  }

  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<RecordingOut> out = std::make_shared<RecordingOut>(clock);
  std::shared_ptr<std::atomic<float>> share = std::make_shared<std::atomic<float>>(1.0F);
  std::shared_ptr<std::atomic<double>> estimate = std::make_shared<std::atomic<double>>(0);
  std::atomic<bool> off;
  HeldStarter held;
  std::unique_ptr<Pacer> pacer;
};

TEST(PacerThread, LetsAKeyframeOutAtTheRateAfterTheBurst) {
  // 8 Mbit/s at a share of 1: 900 bytes per ms. 50 packets of 1200 bytes cost 63,000.
  PacerRig rig(false, 8'000'000);
  ASSERT_TRUE(rig.pacer->enqueue(batch_of(50, 1200)));
  EXPECT_EQ(rig.pacer->queued(), 63'000u);
  rig.drain();
  const auto written = rig.out->written();
  ASSERT_EQ(written.size(), 50u);
  // Six packets (7560 bytes) go with the burst; packet k leaves when 8192 + 900 t covers
  // 1260 (k + 1).
  for (std::size_t k = 0; k < written.size(); ++k) {
    const double want = std::max(0.0, (1260.0 * (k + 1) - 8192) / 900);
    EXPECT_NEAR(rig.clock->ms(written[k].at), want, 0.001) << k;
  }
  EXPECT_NEAR(rig.clock->ms(written.back().at), 60.898, 0.001);
  for (const auto& sleep : rig.clock->sleeps()) EXPECT_GE(sleep, 1us);
}

TEST(PacerThread, FollowsTheShareAndTheEstimateAndPublishesTheRate) {
  PacerRig rig(false, 4'000'000);
  rig.share->store(0.5F);
  rig.held.start_threads();
  ASSERT_TRUE(rig.pacer->enqueue(batch_of(1, 100)));
  testing::wait_until([&] { return rig.out->calls() == 1; });
  EXPECT_EQ(rig.pacer->rate(), 225);
  EXPECT_EQ(byte_limit(rig.pacer->rate(), false), 262'144u);
  rig.estimate->store(0);
  ASSERT_TRUE(rig.pacer->enqueue(batch_of(1, 100)));
  testing::wait_until([&] { return rig.out->calls() == 2; });
  EXPECT_EQ(rig.pacer->rate(), TOP_RATE);
  rig.pacer.reset();
  rig.held.join();
}

TEST(PacerThread, WithoutPacingNothingWaitsButTheQueueStaysBounded) {
  PacerRig rig(true, 8'000'000);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.pacer->enqueue(batch_of(1000, 1188)));
  const std::uint64_t queued = rig.pacer->queued();
  EXPECT_EQ(queued, 4'992'000u);
  // The queue stays bounded at 5,734,400 bytes: a keyframe that passes it is refused.
  EXPECT_EQ(rig.pacer->admit(VIEWER, 5'734'400 - queued, true), Admission::Admitted);
  EXPECT_EQ(rig.pacer->admit(VIEWER, 5'734'400 - queued + 1, true), Admission::Dropped);
  EXPECT_EQ(rig.pacer->admit(VIEWER, 1, false), Admission::Skipped);
  rig.drain();
  EXPECT_EQ(rig.out->written().size(), 4000u);
  EXPECT_TRUE(rig.clock->sleeps().empty());
}

TEST(PacerThread, AFailedWriteStopsTheLinkWhileTheQueueDrains) {
  PacerRig rig(false, 8'000'000);
  rig.out->fail_from(2, "driver gone");
  LogLines lines;
  rig.held.start_threads();
  ASSERT_TRUE(rig.pacer->enqueue(batch_of(10, 1000)));
  testing::wait_until([&] { return rig.pacer->queued() == 0; });
  EXPECT_TRUE(rig.pacer->failed());
  EXPECT_EQ(rig.out->calls(), 3u) << "nothing written after the failure";
  EXPECT_EQ(rig.out->written().size(), 2u);
  EXPECT_EQ(rig.pacer->enqueue(batch_of(1, 10)).error(), "the link failed");
  rig.pacer.reset();
  rig.held.join();
  const auto failed = lines.with("paced write failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("viewer=7"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("error=driver gone"), std::string::npos) << failed[0];
}

TEST(PacerThread, EnqueueFailsOnceTheThreadIsGone) {
  PacerRig rig;
  rig.held.discard();
  EXPECT_EQ(rig.pacer->enqueue(batch_of(1, 10)).error(), "the pacer stopped");
  EXPECT_EQ(rig.pacer->queued(), 0u);
}

TEST(PacerThread, RefusalsAreCountedAndLoggedAtMostOnceASecond) {
  PacerRig rig(false);
  LogLines lines;
  ASSERT_TRUE(rig.pacer->enqueue(batch_of(300, 1000)));  // 318,000 queued
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(rig.pacer->admit(VIEWER, 6'000'000, true), Admission::Admitted);
    rig.clock->advance(99ms);
  }
  EXPECT_EQ(rig.pacer->dropped(), 10u);
  auto full = lines.with("pacer full: frame dropped");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_NE(full[0].find("WARN"), std::string::npos);
  EXPECT_NE(full[0].find("viewer=7 dropped=1 queued=318000 limit=5734400"), std::string::npos)
      << full[0];
  rig.clock->advance(10ms);  // a second after the first line
  EXPECT_EQ(rig.pacer->admit(VIEWER, 1, false), Admission::Skipped);
  full = lines.with("pacer full: frame dropped");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_NE(full[1].find("dropped=11"), std::string::npos) << full[1];
  rig.drain();
}

TEST(PacerThread, ARealThreadDrainsAndSaysWhenItHasEnded) {
  auto out = std::make_shared<RecordingOut>(steady_pace_clock());
  auto share = std::make_shared<std::atomic<float>>(1.0F);
  auto estimate = std::make_shared<std::atomic<double>>(0);
  PacerOptions options;
  options.no_pacing = [] { return false; };
  options.no_loss_recovery = false;
  auto pacer = spawn_pacer(VIEWER, out, share, estimate, std::move(options));
  ASSERT_TRUE(pacer) << pacer.error();
  ASSERT_TRUE((*pacer)->enqueue(batch_of(3, 100)));
  auto finished = (*pacer)->finished();
  pacer->reset();
  finished.wait();
  EXPECT_EQ(out->written().size(), 3u);
}

TEST(PacerThread, AThreadThatDoesNotStartIsAnError) {
  PacerOptions options;
  options.no_pacing = [] { return false; };
  options.start = [](std::function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  auto pacer = spawn_pacer(VIEWER, nullptr, nullptr, nullptr, std::move(options));
  ASSERT_FALSE(pacer);
  EXPECT_EQ(pacer.error(), "pacer thread: Resource temporarily unavailable");
}

}  // namespace
}  // namespace zarnu::stream::transport
