/*
 * Feeds the echo path detector one pair of levels per 10 ms frame, the far level through push_far
 * and then the microphone level through update. Irregular far levels let it find the lag and loss
 * of the echo and lock; steady ones give it nothing to match. Once locked, the tests check how the
 * lock expires, how near-end sound is told from echo, and what the detector reports without a
 * lock.
 */
#include "audio/echo_path.hpp"

#include <algorithm>
#include <deque>
#include <random>

#include <gtest/gtest.h>

namespace zarnu::audio::echo {
namespace {

// Far levels that jump irregularly between -50 and -20 dB; the microphone hears them
// `lag` frames later and `loss` dB quieter.
class Scene {
 public:
  // The queue starts with lag entries of -90 dB and each tick pushes before it pops, so front() is
  // the far level of lag ticks ago, or near silence until then. The fixed seed makes every run
  // repeat the same levels.
  Scene(std::uint32_t lag, float loss, std::uint32_t seed = 42)
      : heard_(lag, -90.0f), loss_(loss), rng_(seed) {}
  // One tick; returns the far level played.
  float tick(EchoPathDetector& d) {
    const float far = rng_() % 2 ? -20.0f : -50.0f;
    d.push_far(far);
    heard_.push_back(far);
    const float mic = heard_.front() - loss_;
    heard_.pop_front();
    d.update(mic);
    return far;
  }

 private:
  std::deque<float> heard_;
  float loss_;
  std::mt19937 rng_;
};

TEST(EchoPathDetector, SteadyFarEndNeverLocks) {
  for (float level : {-10.0f, -30.0f, -60.0f}) {
    EchoPathDetector d;
    for (int t = 0; t < 1000; ++t) {
      d.push_far(level);
      EXPECT_FALSE(d.update(level - 20.0f));
    }
    EXPECT_FALSE(d.locked());
    EXPECT_FALSE(d.last_analysis().candidate);
  }
}

TEST(EchoPathDetector, LocksOnTheThirdAgreeingAnalysis) {
  EchoPathDetector d;
  Scene scene(7, 25.0f);
  int candidates_in_row = 0;
  for (int t = 1; t <= 500 && !d.locked(); ++t) {
    scene.tick(d);
    // Looks at the result once per ten ticks, so that one analysis is not counted several times.
    if (t % 10 != 0) continue;
    if (d.last_analysis().candidate) {
      EXPECT_EQ(d.last_analysis().lag, 7u);
      ++candidates_in_row;
    } else {
      candidates_in_row = 0;
    }
  }
  ASSERT_TRUE(d.locked());
  EXPECT_EQ(candidates_in_row, 3);
  EXPECT_EQ(d.locked_lag(), 7u);
  EXPECT_FLOAT_EQ(d.echo_loss(), 25.0f);
  EXPECT_EQ(d.echo_delay_ms(), 70u);
  EXPECT_TRUE(d.far_only());
}

TEST(EchoPathDetector, UnconfirmedLockIsDroppedAfterOneSecond) {
  EchoPathDetector d;
  Scene scene(12, 10.0f);
  int frame = 0;
  while (!d.locked()) {
    scene.tick(d);
    ++frame;
  }
  // Steady sound from here: analyses keep confirming while the history still holds the
  // varied part, then stop qualifying; the lock ends 100 frames after the last one.
  int last_confirming = frame;
  while (d.locked()) {
    d.push_far(-30.0f);
    d.update(-40.0f);
    ++frame;
    if (frame % 10 == 0 && d.last_analysis().candidate) last_confirming = frame;
    // This also bounds the loop: a detector that never let go would fail here instead of spinning
    // forever.
    ASSERT_LE(frame - last_confirming, 100);
  }
  EXPECT_EQ(frame - last_confirming, 100);
  EXPECT_EQ(d.near_hold(), 0u);
  EXPECT_FALSE(d.far_only());
  // With the lock gone, assuming an echo is enough for far_only, and the lag falls back to 6
  // frames, or 60 ms.
  d.set_assume_echo(true);
  EXPECT_TRUE(d.far_only());
  EXPECT_EQ(d.echo_delay_ms(), 60u);
  EXPECT_EQ(d.canceller_lag(), 6u);
}

TEST(EchoPathDetector, NearEndNeedsMoreThanTenDecibelsOverTheEcho) {
  EchoPathDetector d;
  Scene scene(7, 25.0f);
  while (!d.locked()) scene.tick(d);
  // Far at -20 for a while: the predicted echo is -45, the microphone floor near -60.
  for (int t = 0; t < 15; ++t) {
    d.push_far(-20.0f);
    d.update(-45.0f);
  }
  ASSERT_FLOAT_EQ(d.echo_envelope(), -45.0f);
  ASSERT_LT(d.mic_floor(), -50.0f);
  // Both copies carry the same history, so only the last level differs: -35 is exactly 10 dB over
  // the predicted -45 and still counts as echo, while -34.5 is 10.5 dB over and starts the hold of
  // 20 frames.
  EchoPathDetector exactly = d;
  EchoPathDetector above = d;
  exactly.push_far(-20.0f);
  above.push_far(-20.0f);
  exactly.update(-35.0f);
  above.update(-34.5f);
  EXPECT_EQ(exactly.near_hold(), 0u);
  EXPECT_TRUE(exactly.far_only());
  EXPECT_EQ(above.near_hold(), 20u);
  EXPECT_FALSE(above.far_only());
  for (int t = 0; t < 20; ++t) {
    above.push_far(-20.0f);
    above.update(-45.0f);
  }
  EXPECT_EQ(above.near_hold(), 0u);
}

TEST(EchoPathDetector, AssumeEchoWithoutLock) {
  EchoPathDetector d(true);
  d.push_far(-20.0f);
  EXPECT_TRUE(d.update(-30.0f));
  EXPECT_FALSE(d.locked());
  EXPECT_TRUE(d.far_only());
  EXPECT_EQ(d.echo_delay_ms(), 60u);
}

TEST(EchoPathDetector, NotANumberCountsAsSilence) {
  EchoPathDetector d;
  for (int t = 0; t < 50; ++t) {
    d.push_far(std::nanf(""));
    d.update(std::nanf(""));
  }
  EXPECT_FLOAT_EQ(d.mic_floor(), -60.0f);
  EXPECT_FALSE(d.locked());
}

TEST(EchoPathDetector, CancellerDelayRule) {
  // The delay stays while the lag exceeds it by no more than 25; otherwise it becomes the lag
  // minus 10, kept within 0 and 40. So 41 from 16 differs by 25 and stays, 45 from 16 differs by
  // 29 and gives 35, and 60 from 0 would give 50 but stops at 40. A lag below the current delay
  // also moves it: 7 from 10 gives 0.
  const struct {
    std::uint32_t lag, current, expected;
  } cases[] = {
      {25, 0, 0}, {26, 0, 16},   {60, 0, 40},  {60, 40, 40}, {6, 0, 0},    {7, 10, 0},
      {5, 16, 0}, {100, 40, 40}, {45, 16, 35}, {46, 16, 36}, {41, 16, 16},
  };
  for (const auto& c : cases)
    EXPECT_EQ(delay_for_lag(c.lag, c.current), c.expected) << c.lag << " from " << c.current;
}

}  // namespace
}  // namespace zarnu::audio::echo
