// The capture's rules in virtual time: reads only on damage, at most one per 1/60 s and no
// faster than the encoder takes them, scaled to the size it asks for; the watcher's end of a
// closed or long-minimised window, the single capture-ended event, the frame queue that
// drops the newest picture, and the capture delay the GPU-busy test reads.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include <platform/capture.hpp>

#include "stream/capture/session.hpp"
#include "stream/starve/judge.hpp"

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
    EndedQueue ended(ENDED_QUEUE_SIZE, threads::Full::Drop);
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
  EndedQueue ended(ENDED_QUEUE_SIZE, threads::Full::Drop);
  ASSERT_TRUE(ended.try_send(CaptureEnded{}));
  ASSERT_TRUE(ended.try_send(CaptureEnded{}));  // the watcher and DestroyNotify both
  int events = 0;
  forward_capture_end(ended, [&] { ++events; });
  EXPECT_EQ(events, 1);
  EndedQueue abandoned(ENDED_QUEUE_SIZE, threads::Full::Drop);
  abandoned.close();
  forward_capture_end(abandoned, [&] { ++events; });
  EXPECT_EQ(events, 1);
}

TEST(FrameQueue, AFullQueueHandsTheNewestBack) {
  FrameQueue queue(2);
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

// ---- the capture delay ----

TEST(CaptureDelay, FromTheDamageToItsNoticeWithoutTheThreadsOwnWork) {
  const struct {
    const char* name;
    std::int64_t damaged, noticed;
    bool queued;
    std::int64_t left_wait, delay;
  } cases[] = {
      {"noticed at once", 100 * MS, 100 * MS + 2'000, false, 90 * MS, 2'000},
      {"the server late", 100 * MS, 106 * MS, false, 90 * MS, 6 * MS},
      {"late, after a read that ended first", 1 * MS, 7 * MS, false, 0, 6 * MS},
      {"damaged during a read: waited for it", 103 * MS, 112 * MS, true, 100 * MS, 0},
      {"damaged before a read, noticed after it", 98 * MS, 112 * MS, true, 100 * MS, 2 * MS},
      {"a server time after the notice", 20 * MS, 19 * MS, false, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture_delay(c.damaged, c.noticed, c.queued, c.left_wait), c.delay) << c.name;
}

// A source on a virtual clock: damage at the times given, each reported `late` after it
// (one that comes during a read is taken when the thread waits again), and reads that take
// `copy`. Each read is painted with its number: the left half that number, the right half
// 255 minus it, the fourth byte 0.
//
// With `frames` set, an encoder takes from it: a picture as soon as one waits and the
// encoder is free, then busy for `encode`; a take ends the capture's wait, as the queue's
// hook does.
class ScriptedSource final : public platform::capture::Grabber {
 public:
  ScriptedSource(std::atomic<bool>& stop, std::int64_t end) : stop_(stop), end_(end) {}

  std::int64_t clock = 0;
  std::deque<std::int64_t> damages;
  std::int64_t late = 0;
  std::int64_t copy = 0;
  FrameQueue* frames = nullptr;
  std::int64_t encode = 0;
  std::vector<CapturedFrame> taken;  // copies of what the encoder took

  platform::capture::Event wait(std::chrono::milliseconds timeout) override {
    last_.reset();
    const std::int64_t until = clock + timeout.count() * MS;
    if (frames != nullptr && frames->size() > 0) {
      const std::int64_t at = std::max(clock, free_at_);
      const bool before_damage = damages.empty() || at <= damages.front() + late;
      if (at <= until && before_damage) {
        clock = at;
        // A copy: the capture's buffers go back at once.
        CapturedFrame f = *frames->try_receive();
        f.frame = std::make_shared<const FrameBuffer>(*f.frame);
        taken.push_back(std::move(f));
        free_at_ = clock + encode;
        return platform::capture::Event::Idle;
      }
    }
    if (damages.empty() || damages.front() + late > until) {
      clock = until;
      if (clock >= end_) stop_ = true;
      return platform::capture::Event::Idle;
    }
    // Reports that came during a read are taken at once.
    const bool queued = damages.front() + late <= clock;
    clock = std::max(clock, damages.front() + late);
    std::int64_t newest = 0;
    while (!damages.empty() && damages.front() + late <= clock) {
      newest = damages.front();
      damages.pop_front();
    }
    last_ = platform::capture::DamageTime{instant(newest), instant(clock), queued};
    return platform::capture::Event::Damaged;
  }
  void interrupt() override {}
  std::optional<platform::capture::DamageTime> last_damage() const override { return last_; }
  std::int32_t width() const override { return 64; }
  std::int32_t height() const override { return 36; }
  std::expected<platform::capture::PictureView, std::string> read(std::int32_t w,
                                                                  std::int32_t h) override {
    clock += copy;
    const auto n = static_cast<std::uint8_t>(++reads_);
    for (std::size_t at = 0; at < pixels_.size(); at += 4) {
      const bool left = at % (64 * 4) < 32 * 4;
      std::fill_n(pixels_.begin() + static_cast<std::ptrdiff_t>(at), 3,
                  left ? n : static_cast<std::uint8_t>(255 - n));
      pixels_[at + 3] = 0;
    }
    return platform::capture::PictureView{pixels_.data(), 64 * 4, w, h};
  }

 private:
  static std::chrono::steady_clock::time_point instant(std::int64_t qpc) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(qpc * 100));
  }
  std::atomic<bool>& stop_;
  std::int64_t end_;
  std::optional<platform::capture::DamageTime> last_;
  std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(64 * 36 * 4);
  int reads_ = 0;
  std::int64_t free_at_ = 0;
};

// One second of a game painting at `paint_fps`: the capture's numbers as the engine's
// second gives them to the GPU-busy test (what was captured is also encoded and sent).
starve::Second captured_second(std::int64_t late, std::int64_t copy, std::uint32_t paint_fps) {
  std::atomic<bool> stop{false};
  ScriptedSource source(stop, 1000 * MS);
  source.late = late;
  source.copy = copy;
  for (std::uint32_t k = 0; k < paint_fps; ++k)
    source.damages.push_back(static_cast<std::int64_t>(k) * 1000 * MS / paint_fps + MS);
  FrameQueue frames(FRAME_QUEUE_SIZE);
  source.frames = &frames;
  EndedQueue ended(1, threads::Full::Drop);
  CaptureStats stats;
  run_capture(source, stop, 60, frames, ended, stats, [&] { return source.clock; });
  const auto pictures = static_cast<float>(stats.arrived.load());
  const float delay_ms =
      static_cast<float>(stats.latency_sum_us.load()) / std::max(pictures, 1.0f) / 1000;
  return {pictures, pictures, pictures, delay_ms, 0};
}

TEST(CaptureDelay, ASlowCopyAloneDoesNotGiveTheGpuVerdict) {
  // A large window: each read takes 25 ms, so only about 40 of 60 paints are read.
  const starve::Second slow_copy = captured_second(2'000, 25 * MS, 60);
  EXPECT_LT(slow_copy.captured, 48);
  EXPECT_LT(slow_copy.delay_ms, 1.0f);
  EXPECT_FALSE(starve::gpu_busy(slow_copy, 60, {}));

  // The server reports each damage 6 ms late: that is the delay the test reads (the first
  // picture, read at the start, has none).
  const starve::Second late = captured_second(6 * MS, 2 * MS, 40);
  EXPECT_EQ(late.captured, 41);
  EXPECT_NEAR(late.delay_ms, 6.0f * 40 / 41, 0.01f);
  EXPECT_TRUE(starve::gpu_busy(late, 60, {}));
}

// One second of a 60 Hz source, read for an encoder that takes pictures as `source` says.
CaptureStats capture_second(ScriptedSource& source, std::atomic<bool>& stop, FrameQueue& frames) {
  for (std::uint32_t k = 0; k < 60; ++k)
    source.damages.push_back(static_cast<std::int64_t>(k) * 1000 * MS / 60 + MS);
  source.frames = &frames;
  EndedQueue ended(1, threads::Full::Drop);
  CaptureStats stats;
  run_capture(source, stop, 60, frames, ended, stats, [&] { return source.clock; });
  return {stats.arrived.load(), stats.handed_over.load(), 0, 0};
}

TEST(CapturePacing, NoPictureIsReadFasterThanTheEncoderTakesThem) {
  const struct {
    const char* name;
    std::int64_t encode;
    std::uint32_t asked_fps;
    std::uint64_t least, most;
  } cases[] = {
      {"an encoder of 50 ms a picture", 50 * MS, 0, 19, 22},
      {"an encoder that asks for 30 a second", 0, 30, 29, 31},
      {"an encoder that keeps up takes every paint", 5 * MS, 0, 58, 61},
  };
  for (const auto& c : cases) {
    std::atomic<bool> stop{false};
    ScriptedSource source(stop, 1000 * MS);
    source.encode = c.encode;
    FrameQueue frames(FRAME_QUEUE_SIZE);
    frames.set_request({.fps = c.asked_fps});
    const CaptureStats stats = capture_second(source, stop, frames);
    EXPECT_GE(stats.arrived.load(), c.least) << c.name;
    EXPECT_LE(stats.arrived.load(), c.most) << c.name;
    // Every picture read is handed over and taken, but for the one still waiting.
    EXPECT_EQ(stats.handed_over.load(), stats.arrived.load()) << c.name;
    EXPECT_LE(stats.arrived.load(), source.taken.size() + 1) << c.name;
  }
}

TEST(CaptureScale, PicturesComeAtTheAskedSizeInTheOrderRead) {
  std::atomic<bool> stop{false};
  ScriptedSource source(stop, 1000 * MS);
  FrameQueue frames(FRAME_QUEUE_SIZE);
  frames.set_request({.fps = 30, .width = 32, .height = 18});
  capture_second(source, stop, frames);
  ASSERT_GE(source.taken.size(), 29u);
  for (std::size_t i = 0; i < source.taken.size(); ++i) {
    const CapturedFrame& f = source.taken[i];
    // The source's size goes with the scaled picture.
    ASSERT_EQ(f.width, 64);
    ASSERT_EQ(f.height, 36);
    ASSERT_EQ(f.frame->width, 32);
    ASSERT_EQ(f.frame->height, 18);
    if (i > 0) EXPECT_GT(f.time, source.taken[i - 1].time);
    const auto n = static_cast<std::uint8_t>(i + 1);
    for (std::int32_t y : {0, 17})
      for (const auto& [x, value] :
           {std::pair{0, n}, std::pair{15, n}, std::pair{16, static_cast<std::uint8_t>(255 - n)},
            std::pair{31, static_cast<std::uint8_t>(255 - n)}}) {
        const std::uint8_t* p = f.frame->row(y) + x * 4;
        ASSERT_EQ(p[0], value) << "picture " << i << " at " << x << "," << y;
        ASSERT_EQ(p[2], value) << "picture " << i << " at " << x << "," << y;
      }
  }
}

TEST(CaptureScale, APictureAtItsOwnSizeKeepsTheBytesTheServerWrote) {
  std::atomic<bool> stop{false};
  ScriptedSource source(stop, 100 * MS);
  FrameQueue frames(FRAME_QUEUE_SIZE);
  capture_second(source, stop, frames);
  ASSERT_FALSE(source.taken.empty());
  const FrameBuffer& f = *source.taken[0].frame;
  ASSERT_EQ(f.width, 64);
  EXPECT_EQ(f.row(5)[0], 1);
  EXPECT_EQ(f.row(5)[3], 0);  // as read: nothing rewrites the fourth byte
  EXPECT_EQ(f.row(5)[40 * 4], 254);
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
