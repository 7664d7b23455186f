#include "viewer/media/playout.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace zarnu::viewer::media::playout_tests {

using namespace std::chrono_literals;

const Instant T0{std::chrono::seconds(2000)};

double ms(Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
Instant at_ms(double t) {
  return T0 + std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(t));
}

constexpr std::uint32_t FRAME_TICKS = 1500;  // 1/60 s at 90 kHz
constexpr double FRAME_MS = 1000.0 / 60;

TEST(PlayoutClock, HoldsFramesOnTimeForTheDelay) {
  PlayoutClock c(VIDEO_TICKS_PER_MS);
  for (std::uint32_t k = 0; k < 120; ++k) {
    const Instant arrival = at_ms(k * FRAME_MS);
    const Instant shown = c.present_at(90'000 + k * FRAME_TICKS, arrival, 150ms);
    EXPECT_NEAR(c.lateness_ms(), 0, 1e-3) << k;
    EXPECT_NEAR(ms(shown - arrival), 150, 1e-3) << k;
  }
  EXPECT_EQ(c.late_frames(), 0u);
}

TEST(PlayoutClock, ALateFrameShowsWhenItWouldHaveOnTime) {
  PlayoutClock c(VIDEO_TICKS_PER_MS);
  for (std::uint32_t k = 0; k < 10; ++k) c.present_at(k * FRAME_TICKS, at_ms(k * FRAME_MS), 150ms);
  // Frame 10 comes 40 ms late: 56.7 ms of arrival time after frame 9.
  const Instant arrival = at_ms(10 * FRAME_MS + 40);
  const Instant shown = c.present_at(10 * FRAME_TICKS, arrival, 150ms);
  EXPECT_NEAR(c.lateness_ms(), 40 - 10 * (FRAME_MS + 40) / 1000, 1e-3);
  EXPECT_NEAR(ms(shown - arrival), 110.567, 1e-2);
  EXPECT_EQ(c.late_frames(), 0u);
}

TEST(PlayoutClock, AFrameLaterThanTheDelayShowsAtOnce) {
  for (Duration delay : {Duration(150ms), Duration(0ms)}) {
    PlayoutClock c(VIDEO_TICKS_PER_MS);
    c.present_at(0, T0, delay);
    const Instant arrival = at_ms(FRAME_MS + 200);
    EXPECT_EQ(c.present_at(FRAME_TICKS, arrival, delay), arrival);
    EXPECT_EQ(c.late_frames(), delay == 0ms ? 0u : 1u);
  }
}

TEST(PlayoutClock, FollowsAPathThatGotSlowerAtTenMsASecond) {
  PlayoutClock c(VIDEO_TICKS_PER_MS);
  std::uint32_t k = 0;
  for (; k < 60; ++k) c.present_at(k * FRAME_TICKS, at_ms(k * FRAME_MS), 150ms);
  std::vector<double> lateness;
  for (; k < 60 + 6 * 60; ++k) {
    c.present_at(k * FRAME_TICKS, at_ms(k * FRAME_MS + 50), 150ms);
    if ((k - 60) % 60 == 0) lateness.push_back(c.lateness_ms());
  }
  ASSERT_EQ(lateness.size(), 6u);
  EXPECT_NEAR(lateness[0], 50 - 10 * (FRAME_MS + 50) / 1000, 1e-3);
  for (std::size_t s = 1; s < 5; ++s) EXPECT_NEAR(lateness[s], lateness[s - 1] - 10, 1e-3) << s;
  EXPECT_EQ(lateness[5], 0);  // caught up
}

TEST(PlayoutClock, UnwrapsTheRtpTime) {
  PlayoutClock c(VIDEO_TICKS_PER_MS);
  c.present_at(4'294'967'000u, T0, 150ms);
  c.present_at(200, at_ms(496.0 / 90), 150ms);
  EXPECT_EQ(c.media_time(), 4'294'967'000ll + 496);
  EXPECT_NEAR(c.lateness_ms(), 0, 1e-3);
  // A small step back is a step back, not a wrap.
  c.present_at(100, at_ms(10), 150ms);
  EXPECT_EQ(c.media_time(), 4'294'967'000ll + 396);
}

// ---- automatic delay -------------------------------------------------------------------

// Samples every 100 ms from `from` (seconds) for `seconds` seconds.
void feed(RecentMax& r, double from, double seconds, double sample) {
  for (int i = 0; i < static_cast<int>(seconds * 10); ++i)
    r.push(sample, at_ms(from * 1000 + i * 100.0));
}

TEST(RecentMax, OneSpikeInTenSecondsPassesTwoRaiseTheDelay) {
  RecentMax r(T0);
  EXPECT_EQ(r.delay(), 150);
  feed(r, 0, 0.9, 5);
  EXPECT_EQ(r.delay(), 150) << "no second closed yet";
  feed(r, 0.9, 30, 5);  // long enough to fall to the floor
  EXPECT_EQ(r.delay(), 30);
  feed(r, 31, 1, 300);
  EXPECT_EQ(r.delay(), 30);
  feed(r, 32, 0.1, 300);  // the first sample of a second 300 ms second
  EXPECT_EQ(r.delay(), 320);
  feed(r, 32.1, 0.9, 300);
  // Both spikes (seconds 31 and 32) stay among the last ten closed seconds up to 42 s: the
  // delay holds.
  feed(r, 33, 9, 5);
  EXPECT_EQ(r.delay(), 320);
  // Then it falls by about 10 ms a second to the floor.
  feed(r, 42, 10, 5);
  EXPECT_NEAR(r.delay(), 320 - 10 * 10, 1.5);
  feed(r, 52, 30, 5);
  EXPECT_EQ(r.delay(), 30);
}

TEST(RecentMax, StartsAfreshAfterTenSecondsWithoutSamples) {
  RecentMax r(T0);
  feed(r, 0, 5, 300);
  feed(r, 5, 1, 300);
  const double before = r.delay();
  EXPECT_EQ(before, 320);
  r.push(5, at_ms(6100 + 12'000));
  EXPECT_EQ(r.delay(), before) << "the history emptied; nothing recomputed";
  r.push(5, at_ms(6100 + 13'000));
  EXPECT_EQ(r.delay(), 320 - 10) << "one closed second of 5 ms: the target is 30";
}

TEST(RecentMax, IgnoresNonFiniteSamples) {
  RecentMax r(T0);
  r.push(std::numeric_limits<double>::quiet_NaN(), at_ms(500));
  r.push(std::numeric_limits<double>::infinity(), at_ms(700));
  // The first second closes without a sample; a whole second since the previous push.
  r.push(300, at_ms(1000));
  EXPECT_EQ(r.delay(), 140);
}

// ---- across readers --------------------------------------------------------------------

// A second answer starts a new reader whose RTP times begin far below the old ones. On the
// old clock every frame of it would be late; a fresh clock shows them on time.
TEST(Playout, ANewReaderStartsAFreshClockAndDelay) {
  const std::uint32_t old_base = 1'000'000'000u;
  const std::uint32_t new_base = 90'000;
  auto frames = [&](auto&& schedule) {
    int late = 0;
    for (std::uint32_t k = 0; k < 60; ++k)
      if (schedule(1, old_base + k * FRAME_TICKS, at_ms(k * FRAME_MS)) == at_ms(k * FRAME_MS))
        ++late;
    for (std::uint32_t k = 0; k < 60; ++k) {
      const Instant arrival = at_ms(5000 + k * FRAME_MS);
      if (schedule(2, new_base + k * FRAME_TICKS, arrival) == arrival) ++late;
    }
    return late;
  };
  PlayoutClock one(VIDEO_TICKS_PER_MS);
  EXPECT_EQ(frames([&](std::uint64_t, std::uint32_t rtp, Instant arrival) {
              return one.present_at(rtp, arrival, 150ms);
            }),
            60)
      << "one clock for both readers";

  Playout p(VIDEO_TICKS_PER_MS);
  EXPECT_EQ(frames([&](std::uint64_t reader, std::uint32_t rtp, Instant arrival) {
              return *p.schedule(reader, rtp, arrival, Duration(150ms));
            }),
            0);
  EXPECT_EQ(p.reader(), 2u);
}

TEST(Playout, KeepsLateFramesAcrossReadersAndRefusesOlderOnes) {
  Playout p(VIDEO_TICKS_PER_MS);
  p.schedule(1, 0, T0, Duration(100ms));
  p.schedule(1, FRAME_TICKS, at_ms(FRAME_MS + 300), Duration(100ms));
  EXPECT_EQ(p.late_frames(), 1u);
  p.schedule(2, 0, at_ms(1000), Duration(100ms));
  p.schedule(2, FRAME_TICKS, at_ms(1000 + FRAME_MS + 300), Duration(100ms));
  EXPECT_EQ(p.late_frames(), 2u);
  EXPECT_EQ(p.schedule(1, 2 * FRAME_TICKS, at_ms(1400), Duration(100ms)), std::nullopt);
  EXPECT_EQ(p.reader(), 2u);
}

TEST(Playout, TheAutomaticDelayStartsAt150AndEndsWithAFixedDelay) {
  Playout p(VIDEO_TICKS_PER_MS);
  EXPECT_EQ(p.auto_delay_ms(), std::nullopt);
  auto shown = p.schedule(1, 0, T0, std::nullopt);
  EXPECT_EQ(shown, T0 + 150ms);
  for (std::uint32_t k = 1; k < 20 * 60; ++k)
    p.schedule(1, k * FRAME_TICKS, at_ms(k * FRAME_MS), std::nullopt);
  EXPECT_EQ(p.auto_delay_ms(), 30u);
  const Instant arrival = at_ms(20 * 60 * FRAME_MS);
  EXPECT_NEAR(ms(*p.schedule(1, 20 * 60 * FRAME_TICKS, arrival, std::nullopt) - arrival), 30, 1e-3);
  p.schedule(1, 0, arrival, Duration(80ms));
  EXPECT_EQ(p.auto_delay_ms(), std::nullopt);
  // Back to automatic: 150 ms again.
  p.schedule(1, 20 * 60 * FRAME_TICKS + 1, arrival, std::nullopt);
  EXPECT_EQ(p.auto_delay_ms(), 150u);
}

}  // namespace zarnu::viewer::media::playout_tests
