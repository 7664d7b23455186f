/*
 * Tests the pacer from its arithmetic up to its thread. The first tests call the admission rule,
 * the byte limit, the rate and the token bucket directly, with times passed in by hand. The later
 * ones send batches through a Pacer into a recording output: admit decides on a frame, enqueue
 * counts its bytes, and the pacing body takes them off again as packets leave or are dropped. That
 * body runs on the test's thread, on a worker, or step by step in virtual time, so expected
 * departure times can be worked out exactly.
 */
#include "stream/transport/pacer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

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

// The log tests look for this number as "viewer=7", so a change here has to be made there too.
constexpr UserId VIEWER{7};

// A delta fits while queued + cost stays within the limit plus the reserve left by the last
// admitted keyframe. The reserve equals that keyframe's cost and is cleared once the queue is
// below half of it: 150,000 queued keeps a reserve of 300,000, 149,999 clears it. A refusal sets
// the wait for a keyframe, and an admitted keyframe ends it.
TEST(PacerAdmission, FollowsTheQueueTheReserveAndTheKeyframeWait) {
  constexpr std::uint64_t LIMIT = 262'144;
  // The first three fields are the input of one call; the others are the answer and the state
  // expected right after it.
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
    // The state is fresh for a case but carried through its steps, so their order matters: a
    // step's expected reserve and wait often come from the step before.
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

// Rates are in bytes per millisecond, so one second is the rate times 1000. A rate of 900 gives
// 900,000 bytes, while 50 would give 50,000 and is raised to the floor of 262,144.
TEST(PacerAdmission, LimitIsOneSecondAtTheRateWithAFloorAndACapWithoutPacing) {
  EXPECT_EQ(byte_limit(TOP_RATE, false), 5'734'400u);
  EXPECT_EQ(byte_limit(50, false), 262'144u);
  EXPECT_EQ(byte_limit(900, false), 900'000u);
  // A product too large for 64 bits must be clamped before the conversion, because converting an
  // out-of-range double to an integer is undefined in C++.
  EXPECT_EQ(byte_limit(1e300, false), std::numeric_limits<std::uint64_t>::max());
  // NaN has no usable product either and ends at the floor.
  EXPECT_EQ(byte_limit(std::nan(""), false), 262'144u);
  // Pacing off keeps the queue bounded at one second of the top rate, whatever the rate.
  EXPECT_EQ(byte_limit(50, true), 5'734'400u);
  EXPECT_EQ(byte_limit(1e300, true), 5'734'400u);
}

// The estimate is in bits per second and the rate in bytes per millisecond: 4,000,000 × 0.9 / 8 /
// 1000 = 450. Zero, negative, infinite and NaN estimates count as no estimate and give the top
// rate, which is also the ceiling for large ones.
TEST(PacerRate, IsNinetyPercentOfTheEstimateWithinItsBounds) {
  struct Case {
    double estimate;
    double rate;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {4'000'000, 450},
      {8'000'000, 900},
      {0, TOP_RATE},
      {-5, TOP_RATE},
      {inf, TOP_RATE},
      {std::nan(""), TOP_RATE},
      {445'000, 50.0625},
      {45'875'200.0 / 0.9, TOP_RATE},
      {1e12, TOP_RATE},
      // No floor above a slow link: its estimate is followed.
      {400'000, 45},
      {100'000, 11.25},
  };
  for (const Case& c : cases) EXPECT_NEAR(pacing_rate(c.estimate), c.rate, 1e-9) << c.estimate;
}

// A take that returns zero has spent the tokens. Any other result is the time to wait, with
// nothing spent, so the caller has to ask again with the same cost after waiting.
TEST(TokenBucket, WaitsForTheMissingTokensAtTheRate) {
  const Instant t0{};
  TokenBucket bucket(225, BURST, t0);
  EXPECT_EQ(bucket.take(8192, t0), 0ns);  // the full bucket, emptied
  EXPECT_EQ(bucket.tokens(), 0);
  // A 1200-byte payload costs 1260: 5.6 ms at 225 bytes per ms.
  const auto wait = bucket.take(wire_cost(1200), t0);
  const double wait_us = std::chrono::duration<double, std::micro>(wait).count();
  EXPECT_NEAR(wait_us, 5600, 0.001);
  // The retry succeeds exactly when the wait is over: 5.6 ms at 225 bring the 1260 tokens, and
  // taking them leaves the bucket near zero again.
  EXPECT_EQ(bucket.take(wire_cost(1200), t0 + wait), 0ns);
  EXPECT_NEAR(bucket.tokens(), 0, 1e-3);
  // Never less than a microsecond.
  TokenBucket fast(1e6, BURST, t0);
  EXPECT_EQ(fast.take(8192, t0), 0ns);
  // One byte at 1,000,000 bytes per ms would need a single nanosecond; the result is raised to 1
  // us so that a waiting loop does not spin on tiny sleeps.
  EXPECT_EQ(fast.take(1, t0), 1us);
}

// A packet above the burst size could never be covered by tokens, so a full bucket is enough to
// let it go. The balance then turns negative, 8192 − 10,000 = −1808, and later packets pay for it,
// which keeps the average at the rate.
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
  // An hour at 100 bytes per ms would bring 360 million tokens, but the bucket holds 8192, so a
  // long pause cannot turn into a long burst.
  EXPECT_EQ(bucket.tokens(), BURST);
}

// Time already passed is paid at the rate that was valid then: 10 ms at 100 give 1000 tokens, and
// the next millisecond at 1000 brings the total to 2000. Switching first would credit those 10 ms
// at the new rate and fill the bucket.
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
  // With the default estimate of 0 the pacer runs at the top rate. The callbacks hold a pointer to
  // this rig and to its starter, so the rig must stay in place while the pacer body can run.
  explicit PacerRig(bool no_pacing = false, double estimate_bps = 0) : off(no_pacing) {
    estimate->store(estimate_bps);
    PacerOptions options;
    options.clock = clock;
    options.no_pacing = [this] { return off.load(); };
    options.no_loss_recovery = false;
    options.start = held.starter();
    auto spawned = spawn_pacer(VIEWER, out, estimate, std::move(options));
    EXPECT_TRUE(spawned) << spawned.error();
    if (spawned) pacer = std::move(*spawned);
  }
  void drain() {
    // The pacer goes first because that closes its queue: the body then writes what is left and
    // returns, where it would otherwise block the test's own thread waiting for another batch.
    pacer.reset();
    held.run();
  }

  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<RecordingOut> out = std::make_shared<RecordingOut>(clock);
  std::shared_ptr<std::atomic<double>> estimate = std::make_shared<std::atomic<double>>(0);
  // Atomic because the pacer body may read it from a worker thread through the no_pacing callback.
  std::atomic<bool> off;
  HeldStarter held;
  // Declared last and so destroyed first: the queue is closed before the destructor of held joins
  // the worker threads, which would otherwise wait forever.
  std::unique_ptr<Pacer> pacer;
};

TEST(PacerThread, LetsAKeyframeOutAtTheRateAfterTheBurst) {
  // 8 Mbit/s: 900 bytes per ms. 50 packets of 1200 bytes cost 63,000.
  PacerRig rig(false, 8'000'000);
  ASSERT_TRUE(rig.pacer->enqueue(batch_of(50, 1200)));
  EXPECT_EQ(rig.pacer->queued(), 63'000u);
  rig.drain();
  const auto written = rig.out->written();
  ASSERT_EQ(written.size(), 50u);
  // Six packets (7560 bytes) go with the burst; packet k leaves when 8192 + 900 t covers
  // 1260 (k + 1).
  for (std::size_t k = 0; k < written.size(); ++k) {
    // Packet 6 is the first to wait: seven packets cost 8820, 628 more than the burst, which takes
    // about 0.698 ms at 900. The last one needs 63,000 − 8192 = 54,808 more, about 60.898 ms.
    const double want = std::max(0.0, (1260.0 * (k + 1) - 8192) / 900);
    EXPECT_NEAR(rig.clock->ms(written[k].at), want, 0.001) << k;
  }
  EXPECT_NEAR(rig.clock->ms(written.back().at), 60.898, 0.001);
  for (const auto& sleep : rig.clock->sleeps()) EXPECT_GE(sleep, 1us);
}

TEST(PacerThread, FollowsTheEstimateAndPublishesTheRate) {
  PacerRig rig(false, 4'000'000);
  rig.held.start_threads();
  ASSERT_TRUE(rig.pacer->enqueue(batch_of(1, 100)));
  // The rate is read after the write has been counted, because the worker publishes the rate for a
  // batch before it writes the packets.
  testing::wait_until([&] { return rig.out->calls() == 1; });
  EXPECT_EQ(rig.pacer->rate(), 450);
  EXPECT_EQ(byte_limit(rig.pacer->rate(), false), 450'000u);
  // Stored before the next batch is queued, so the worker finds the new estimate when it wakes for
  // that batch. Zero means no estimate and lifts the rate to the top.
  rig.estimate->store(0);
  ASSERT_TRUE(rig.pacer->enqueue(batch_of(1, 100)));
  testing::wait_until([&] { return rig.out->calls() == 2; });
  EXPECT_EQ(rig.pacer->rate(), TOP_RATE);
  // Reset before join: the worker ends once its queue is closed, and the opposite order would
  // hang.
  rig.pacer.reset();
  rig.held.join();
}

// Without pacing the time between packets goes, but not the byte limit. 4000 packets at 1188 + 60
// bytes make 4,992,000, which leaves room for 742,400 more.
TEST(PacerThread, WithoutPacingNothingWaitsButTheQueueStaysBounded) {
  PacerRig rig(true, 8'000'000);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.pacer->enqueue(batch_of(1000, 1188)));
  const std::uint64_t queued = rig.pacer->queued();
  EXPECT_EQ(queued, 4'992'000u);
  // The queue stays bounded at 5,734,400 bytes: a keyframe that passes it is refused.
  EXPECT_EQ(rig.pacer->admit(VIEWER, 5'734'400 - queued, true), Admission::Admitted);
  // One byte over the limit is refused, so the reserve set by the keyframe just admitted makes no
  // room for another keyframe here. The refusal starts the wait that lets the one-byte delta below
  // be skipped.
  EXPECT_EQ(rig.pacer->admit(VIEWER, 5'734'400 - queued + 1, true), Admission::Dropped);
  EXPECT_EQ(rig.pacer->admit(VIEWER, 1, false), Admission::Skipped);
  rig.drain();
  EXPECT_EQ(rig.out->written().size(), 4000u);
  EXPECT_TRUE(rig.clock->sleeps().empty());
}

// Writes 0 and 1 succeed and write 2 fails, which makes three calls and two recorded packets. The
// other seven are thrown away, but their bytes are still taken off the count, so queued() reaches
// zero and nobody waits on a dead link.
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
  // Read after the join, when the worker can no longer be adding lines.
  const auto failed = lines.with("paced write failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("viewer=7"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("error=driver gone"), std::string::npos) << failed[0];
}

// Discarding the body destroys the queue's receiving end with it. The enqueue then fails and takes
// back the bytes it had counted, so queued() stays at zero.
TEST(PacerThread, EnqueueFailsOnceTheThreadIsGone) {
  PacerRig rig;
  rig.held.discard();
  EXPECT_EQ(rig.pacer->enqueue(batch_of(1, 10)).error(), "the pacer stopped");
  EXPECT_EQ(rig.pacer->queued(), 0u);
}

// The body does not run until the end, so the queue stays at 300 × 1060 = 318,000 bytes and the
// 6,000,000-byte keyframes cannot fit under the limit of 5,734,400.
TEST(PacerThread, RefusalsAreCountedAndLoggedAtMostOnceASecond) {
  PacerRig rig(false);
  LogLines lines;
  ASSERT_TRUE(rig.pacer->enqueue(batch_of(300, 1000)));  // 318,000 queued
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(rig.pacer->admit(VIEWER, 6'000'000, true), Admission::Admitted);
    rig.clock->advance(99ms);
  }
  // Ten refusals came at 0, 99, up to 891 ms. All are counted, but they fall within a second of
  // the first line, so that line with dropped=1 is still the only one.
  EXPECT_EQ(rig.pacer->dropped(), 10u);
  auto full = lines.with("pacer full: frame dropped");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_NE(full[0].find("WARN"), std::string::npos);
  EXPECT_NE(full[0].find("viewer=7 dropped=1 queued=318000 limit=5734400"), std::string::npos)
      << full[0];
  rig.clock->advance(10ms);  // a second after the first line
  // The clock now stands at exactly 1000 ms, which is enough for a new line. A skipped delta
  // counts as a drop like a refused frame, hence the total of 11.
  EXPECT_EQ(rig.pacer->admit(VIEWER, 1, false), Admission::Skipped);
  full = lines.with("pacer full: frame dropped");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_NE(full[1].find("dropped=11"), std::string::npos) << full[1];
  rig.drain();
}

// No clock and no starter are given, so this runs on the pacer's own defaults with a real thread.
TEST(PacerThread, ARealThreadDrainsAndSaysWhenItHasEnded) {
  auto out = std::make_shared<RecordingOut>(steady_pace_clock());
  auto share = std::make_shared<std::atomic<float>>(1.0F);
  auto estimate = std::make_shared<std::atomic<double>>(0);
  PacerOptions options;
  options.no_pacing = [] { return false; };
  options.no_loss_recovery = false;
  auto pacer = spawn_pacer(VIEWER, out, estimate, std::move(options));
  ASSERT_TRUE(pacer) << pacer.error();
  ASSERT_TRUE((*pacer)->enqueue(batch_of(3, 100)));
  // Taken while the pacer still exists; it outlives the pacer and becomes ready when the thread
  // has ended, after the queue was written out.
  auto finished = (*pacer)->finished();
  // This empties the unique_ptr held inside the expected, which drops the pacer and closes its
  // queue.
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
  auto pacer = spawn_pacer(VIEWER, nullptr, nullptr, std::move(options));
  ASSERT_FALSE(pacer);
  EXPECT_EQ(pacer.error(), "pacer thread: Resource temporarily unavailable");
}
// A pacer whose loop the test drives in virtual time.
struct DrivenRig {
  explicit DrivenRig(double estimate_bps) {
    estimate->store(estimate_bps);
    PacerOptions options;
    options.clock = clock;
    options.no_pacing = [] { return false; };
    options.no_loss_recovery = false;
    options.on_stale = [this] { ++stale_calls; };
    // Setting drive hands the loop to the test in place of a thread, so nothing moves until
    // run_until steps it.
    options.drive = [this](std::shared_ptr<PaceLoop> l) { loop = std::move(l); };
    auto spawned = spawn_pacer(VIEWER, out, estimate, std::move(options));
    EXPECT_TRUE(spawned) << spawned.error();
    if (spawned) pacer = std::move(*spawned);
  }
  ~DrivenRig() {
    if (loop) loop->finish();
  }
  // Lets the loop work until `until` (since the start) or until it has nothing left.
  void run_until(std::chrono::nanoseconds until) {
    const Instant end = Instant{} + until;
    while (clock->now() < end) {
      // A step writes what is due now and returns the time until it has to be called again, or
      // nothing when no work is left.
      const auto wait = loop->step(clock->now());
      if (!wait) break;
      // Cut at the end time, so a long wait cannot carry the clock past it.
      clock->advance(std::min<std::chrono::nanoseconds>(*wait, end - clock->now()));
    }
    // An idle loop still uses up the time, so the next frame is offered at the moment the test
    // names.
    if (clock->now() < end) clock->advance(end - clock->now());
  }
  // Admits and queues a frame of `packets` packets, `payload` bytes each, stamped `ts`.
  Admission offer(std::uint32_t ts, std::size_t packets, std::size_t payload, bool keyframe) {
    Batch batch = batch_of(packets, payload);
    for (auto& packet : batch) packet.header.timestamp = ts;
    // The same payload + 60 bytes per packet that the queue counts, so admission and queue agree
    // on the size.
    const std::uint64_t cost = packets * wire_cost(payload);
    const Admission admitted = pacer->admit(VIEWER, cost, keyframe);
    if (admitted == Admission::Admitted) {
      // The keyframe flag travels with the batch, because the loop needs it to know where a run of
      // stale deltas may end.
      EXPECT_TRUE(pacer->enqueue(std::move(batch), keyframe));
      queued_at[ts] = clock->now();
    }
    return admitted;
  }
  std::vector<std::uint32_t> written_frames() {
    std::vector<std::uint32_t> out_ts;
    for (const auto& w : out->written()) out_ts.push_back(w.packet.header.timestamp);
    return out_ts;
  }

  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<RecordingOut> out = std::make_shared<RecordingOut>(clock);
  std::shared_ptr<std::atomic<double>> estimate = std::make_shared<std::atomic<double>>(0);
  std::shared_ptr<PaceLoop> loop;
  std::unique_ptr<Pacer> pacer;
  std::map<std::uint32_t, Instant> queued_at;
  int stale_calls = 0;
};

// The queue's bound is not the pacer's end: a frame past it is refused and counted, the
// link stays usable, and what was queued still goes out.
TEST(PacerQueue, AFramePastTheQueuesBoundIsRefusedNotAStoppedPacer) {
  DrivenRig rig(8'000'000);
  for (std::size_t i = 0; i < BATCH_QUEUE_SIZE; ++i)
    ASSERT_TRUE(rig.pacer->enqueue(batch_of(1, 100))) << i;
  const auto before = rig.pacer->queued();
  const auto past = rig.pacer->enqueue(batch_of(1, 100));
  // The enqueue reports success although the frame was dropped; an error is kept for a link that
  // has stopped. Callers see the loss in dropped().
  EXPECT_TRUE(past) << past.error();
  EXPECT_EQ(rig.pacer->dropped(), 1u);
  EXPECT_EQ(rig.pacer->queued(), before) << "the refused frame's bytes are not counted";
  // At 900 bytes per ms more than five of these 160-byte batches leave in a millisecond, so the
  // queue empties before its last frames get too old.
  rig.run_until(std::chrono::seconds(10));
  EXPECT_EQ(rig.out->written().size(), BATCH_QUEUE_SIZE);
}

TEST(PacerQueue, AFrameThatWaitedTooLongGoesWholeWithTheDeltasBehindItAndAsksForAKeyframe) {
  // 250 kbit/s: 28.125 bytes per ms; the keyframe's 20 packets take about 709 ms.
  DrivenRig rig(250'000);
  using A = Admission;
  EXPECT_EQ(rig.offer(1, 20, 1000, true), A::Admitted);
  EXPECT_EQ(rig.offer(2, 2, 1000, false), A::Admitted);
  EXPECT_EQ(rig.offer(3, 2, 1000, false), A::Admitted);
  // Stops before the keyframe has gone out at about 709 ms. Frames 2 and 3 are still queued behind
  // it, and frame 4 will have waited only some 109 ms when its turn comes.
  rig.run_until(600ms);
  // A keyframe queued behind them mends the picture: what follows it goes.
  EXPECT_EQ(rig.offer(4, 2, 1000, true), A::Admitted);
  EXPECT_EQ(rig.offer(5, 1, 1000, false), A::Admitted);
  rig.run_until(2s);
  std::vector<std::uint32_t> want(20, 1);
  want.insert(want.end(), {4, 4, 5});
  EXPECT_EQ(rig.written_frames(), want) << "frames 2 and 3 waited over 500 ms: dropped whole";
  EXPECT_EQ(rig.stale_calls, 1) << "one keyframe request for the run of dropped frames";
  EXPECT_EQ(rig.pacer->stale(), 2u);
  EXPECT_EQ(rig.pacer->queued(), 0u);
  EXPECT_EQ(rig.offer(6, 1, 1000, false), A::Admitted) << "frame 4 mended the chain";
  rig.run_until(3s);

  // Without a keyframe behind them, the admission waits for one.
  EXPECT_EQ(rig.offer(7, 20, 1000, true), A::Admitted);
  // Frame 8 is queued at 3 s and gets its turn about 709 ms later, past the bound, this time with
  // nothing behind it to mend the picture. Frame 9 is therefore skipped at admission until
  // keyframe 10 arrives.
  EXPECT_EQ(rig.offer(8, 1, 1000, false), A::Admitted);
  rig.run_until(4s);
  EXPECT_EQ(rig.stale_calls, 2);
  EXPECT_EQ(rig.offer(9, 1, 1000, false), A::Skipped);
  EXPECT_EQ(rig.offer(10, 2, 1000, true), A::Admitted);
  EXPECT_EQ(rig.offer(11, 1, 1000, false), A::Admitted);
  rig.run_until(5s);
  const auto written = rig.written_frames();
  EXPECT_EQ(std::count(written.begin(), written.end(), 8u), 0);
  EXPECT_EQ(std::count(written.begin(), written.end(), 10u), 2);
  EXPECT_EQ(std::count(written.begin(), written.end(), 11u), 1);
}

TEST(PacerQueue, NoFrameStartsAfterWaitingHalfASecondUnderATwofoldOverload) {
  // 250 kbit/s and 30 frames a second of 2,000 bytes (480 kbit/s): the byte limit alone
  // (256 KiB, over 9 s here) would let the wait grow for the whole run. The encoder's part:
  // after a request, the next frame is a keyframe.
  DrivenRig rig(250'000);
  bool want_key = true;
  int requests_seen = 0;
  for (std::uint32_t ts = 1; ts <= 300; ++ts) {
    // Compared with the last count seen, so that one request makes one keyframe and not a keyframe
    // for every later frame.
    if (rig.stale_calls != requests_seen) {
      requests_seen = rig.stale_calls;
      want_key = true;
    }
    const Admission a = rig.offer(ts, 2, 940, want_key);
    if (a == Admission::Admitted && want_key) want_key = false;
    if (a == Admission::Dropped) want_key = true;
    // Frame ts is offered at (ts − 1) × 33.333 ms, so the 300 frames cover ten seconds of
    // overload.
    rig.run_until(std::chrono::microseconds(33'333) * ts);
  }
  EXPECT_GT(rig.stale_calls, 0);
  std::map<std::uint32_t, std::vector<Instant>> writes;
  for (const auto& w : rig.out->written()) writes[w.packet.header.timestamp].push_back(w.at);
  ASSERT_FALSE(writes.empty());
  for (const auto& [ts, at] : writes) {
    // The age is checked when a frame's turn comes; once its first packet is out, the second
    // follows even if the bound passes meanwhile. Half a frame would waste the link and could not
    // be decoded.
    EXPECT_EQ(at.size(), 2u) << "frame " << ts << " went in part";
    // Its turn came before the bound; then one packet's wait at the rate (1000 bytes: 36 ms).
    EXPECT_LT(at.front() - rig.queued_at.at(ts), MAX_QUEUE_DELAY + 36ms) << "frame " << ts;
  }
}

TEST(PacerQueue, AKeyframeOnASlowLinkLeavesAtTheLinksRateWithoutABurst) {
  // 300 kbit/s: 33.75 bytes per ms, a burst of one packet. 17 packets of 1188 bytes (a 20 KB
  // keyframe, 21,216 bytes on the wire) take 21216 − 1248 over 33.75: about 592 ms.
  DrivenRig rig(300'000);
  ASSERT_EQ(rig.offer(1, 17, 1188, true), Admission::Admitted);
  rig.run_until(2s);
  const auto written = rig.out->written();
  ASSERT_EQ(written.size(), 17u);
  // A packet costs 1248 bytes, which takes 36.98 ms at 33.75, so a gap under 36 ms would mean two
  // packets left together.
  for (std::size_t k = 1; k < written.size(); ++k)
    EXPECT_GE(written[k].at - written[k - 1].at, 36ms) << "packet " << k << " in a burst";
  EXPECT_NEAR(rig.clock->ms(written.back().at), (21216.0 - 1248) / 33.75, 0.01);
  EXPECT_EQ(pacing_burst(33.75), MIN_BURST);
  EXPECT_EQ(pacing_burst(900), BURST) << "fast links keep the 8 KiB burst";
}

}  // namespace
}  // namespace zarnu::stream::transport
