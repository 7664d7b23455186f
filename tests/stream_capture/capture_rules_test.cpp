// The capture's rules in virtual time: reads only on damage and at most one per 1/60 s,
// the watcher's end of a closed or long-minimised window, the single capture-ended event,
// and the frame queue that drops the newest picture.
#include <gtest/gtest.h>

#include <map>

#include "stream/capture/session.hpp"

namespace zarnu::stream::capture {
namespace {

constexpr std::int64_t MS = 10'000;  // qpc_now units

TEST(DamagePacer, ReadsOnlyOnDamageAtMostSixtyASecond) {
  DamagePacer pacer(60);
  EXPECT_FALSE(pacer.poll_read(0));  // nothing changed
  EXPECT_EQ(pacer.poll_timeout(), std::nullopt);
  pacer.handle_damage(0);
  EXPECT_EQ(pacer.poll_timeout(), 0);
  EXPECT_TRUE(pacer.poll_read(0));
  EXPECT_FALSE(pacer.poll_read(1 * MS));  // one damage, one read
  // Damage 5 ms later waits for the end of the 1/60 s interval (166,666 units).
  pacer.handle_damage(5 * MS);
  EXPECT_EQ(pacer.poll_timeout(), 166'666);
  EXPECT_FALSE(pacer.poll_read(166'665));
  EXPECT_TRUE(pacer.poll_read(166'666));
  // Damage after the interval is read at once.
  pacer.handle_damage(400 * MS);
  EXPECT_TRUE(pacer.poll_read(400 * MS));
}

TEST(DamagePacer, DamageEveryMillisecondForASecondGivesSixtyReads) {
  DamagePacer pacer(60);
  int reads = 0;
  for (std::int64_t t = 0; t < 1000 * MS; t += MS) {
    pacer.handle_damage(t);
    if (pacer.poll_read(t)) ++reads;
  }
  // Reads at 0, 17, 34 … ms: one per whole millisecond step past each 16.67 ms interval.
  EXPECT_LE(reads, 60);
  EXPECT_GE(reads, 58);
  DamagePacer unlimited(0);
  unlimited.handle_damage(0);
  EXPECT_TRUE(unlimited.poll_read(0));
  unlimited.handle_damage(0);
  EXPECT_TRUE(unlimited.poll_read(0));
}

// A virtual clock for the watcher: each sleep advances it.
struct VirtualWatch {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{};
  std::atomic<bool> stop{false};
  bool window = true;
  // Minimised during [from, to) in ms of virtual time.
  std::vector<std::pair<int, int>> minimised;
  std::optional<int> close_at_ms;
  std::optional<int> stop_at_ms;
  int polls = 0;

  int ms() const {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  }

  // Runs the watcher; gives the virtual time of each signal (ms).
  std::vector<int> run() {
    EndedQueue ended;
    std::vector<int> signals;
    WatchReads reads{[&](std::uint64_t w) {
                       EXPECT_EQ(w, 42u);
                       ++polls;
                       return !(close_at_ms && ms() >= *close_at_ms);
                     },
                     [&](std::uint64_t) {
                       for (auto [from, to] : minimised)
                         if (ms() >= from && ms() < to) return true;
                       return false;
                     }};
    WatchClock clock{[&] { return now; },
                     [&](std::chrono::milliseconds d) {
                       now += d;
                       if (stop_at_ms && ms() >= *stop_at_ms) stop = true;
                       return false;
                     }};
    watch_window(stop, 42, ended, reads, clock);
    while (ended.try_receive()) signals.push_back(ms());
    return signals;
  }
};

TEST(WatchWindow, AClosedWindowEndsTheCaptureOnceWithinAPoll) {
  VirtualWatch watch;
  watch.close_at_ms = 1010;
  EXPECT_EQ(watch.run(), std::vector<int>{1250});
}

TEST(WatchWindow, MinimisedTwoSecondsEndsIt) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> minimised;
    std::optional<int> ended_at;
  };
  const Case cases[] = {
      // First seen minimised at the 250 ms poll; 2 s later the signal.
      {"minimised for good", {{100, 1'000'000}}, 2250},
      {"1.9 s, then restored", {{250, 2150}}, std::nullopt},
      {"twice 1.9 s with a restore between", {{250, 2150}, {2400, 4300}}, std::nullopt},
      {"2 s exactly as the polls see it", {{250, 2251}}, 2250},
  };
  for (const auto& c : cases) {
    VirtualWatch watch;
    watch.minimised = c.minimised;
    watch.stop_at_ms = 6000;
    const auto got = watch.run();
    if (c.ended_at) {
      EXPECT_EQ(got, std::vector<int>{*c.ended_at}) << c.what;
    } else {
      EXPECT_TRUE(got.empty()) << c.what;
    }
  }
}

TEST(WatchWindow, StopEndsItWithoutASignal) {
  VirtualWatch watch;
  watch.stop = true;
  EXPECT_TRUE(watch.run().empty());
  EXPECT_EQ(watch.polls, 0);
  VirtualWatch later;
  later.stop_at_ms = 1000;
  later.close_at_ms = 1000;  // closed as the stop comes: the stop wins
  EXPECT_TRUE(later.run().empty());
}

TEST(ForwardCaptureEnd, OneEventForManySignalsNoneWithoutSenders) {
  EndedQueue ended;
  ASSERT_TRUE(ended.try_send(CaptureEnded{}));
  ASSERT_TRUE(ended.try_send(CaptureEnded{}));  // the watcher and DestroyNotify both
  int events = 0;
  forward_capture_end(ended, [&] { ++events; });
  EXPECT_EQ(events, 1);
  EndedQueue abandoned;
  abandoned.close();
  forward_capture_end(abandoned, [&] { ++events; });
  EXPECT_EQ(events, 1);
}

TEST(FrameQueue, AFullQueueHandsTheNewestBack) {
  FrameQueue queue(FRAME_QUEUE_SIZE);
  FramePool pool;
  std::vector<FrameRef> frames;
  for (int i = 0; i < 3; ++i) {
    auto b = pool.take(2, 2);
    b->pixels[0] = static_cast<std::uint8_t>(i);
    frames.push_back(b);
  }
  ASSERT_TRUE(queue.try_send({frames[0], 1, 2, 2}));
  ASSERT_TRUE(queue.try_send({frames[1], 2, 2, 2}));
  auto refused = queue.try_send({frames[2], 3, 2, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().time, 3);
  EXPECT_EQ(queue.try_receive()->time, 1);
  EXPECT_EQ(queue.try_receive()->time, 2);
}

TEST(FramePool, ABufferIsReusedOnlyWhenNothingElseHoldsIt) {
  FramePool pool;
  std::vector<std::shared_ptr<FrameBuffer>> held;
  for (std::size_t i = 0; i < FramePool::POOL_SIZE; ++i) {
    held.push_back(pool.take(4, 3));
    ASSERT_TRUE(held.back());
    EXPECT_EQ(held.back()->stride, 16);
    EXPECT_GE(held.back()->pixels.size(), 48u);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(held[j], held.back());
  }
  EXPECT_EQ(pool.take(4, 3), nullptr);  // all four held
  FrameRef reader = held[2];            // a consumer still holds one
  held[2].reset();
  EXPECT_EQ(pool.take(4, 3), nullptr);
  const FrameBuffer* was = reader.get();
  reader.reset();
  auto again = pool.take(8, 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.get(), was);
  EXPECT_EQ(again->width, 8);
  EXPECT_EQ(again->stride, 32);
}

TEST(CaptureStats, LatencySumAndLargest) {
  CaptureStats stats;
  for (std::uint64_t us : {300u, 1200u, 700u}) stats.add_latency(us);
  EXPECT_EQ(stats.latency_sum_us.load(), 2200u);
  EXPECT_EQ(stats.latency_max_us.load(), 1200u);
}

TEST(QpcNow, MonotonicInHundredsOfNanoseconds) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t before = static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
  const std::int64_t now = qpc_now();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 10'000'000);  // the same clock, not another epoch
  EXPECT_EQ(capture_error("XShmGetImage", "BadMatch"), "XShmGetImage: BadMatch");
}

}  // namespace
}  // namespace zarnu::stream::capture
