/*
 * Checks the echo guard's gain ramp: the caller keeps the gain in decibels between calls, and each
 * call moves it one step and scales the frame to match.
 */
#include "audio/echo_guard.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "test_signals.hpp"

namespace zarnu::audio::echo {
namespace {

TEST(EchoGuard, DucksInTwoFramesAndReleasesInEight) {
  float g = 0.0f;
  std::vector<float> seen;
  Frame f = test::constant(1.0f);
  for (int t = 0; t < 3; ++t) {
    echo_guard_ramp(g, f, true);
    seen.push_back(g);
  }
  for (int t = 0; t < 9; ++t) {
    echo_guard_ramp(g, f, false);
    seen.push_back(g);
  }
  // Ducking steps by 10 dB down to -20, release by 2.5 dB up to 0, and the repeated values show
  // that both ends hold.
  const std::vector<float> expected = {-10, -20, -20, -17.5, -15, -12.5, -10, -7.5, -5, -2.5, 0, 0};
  EXPECT_EQ(seen, expected);
}

TEST(EchoGuard, RampsFromOldToNewGain) {
  float g = 0.0f;
  Frame f = test::constant(1.0f);
  echo_guard_ramp(g, f, true);
  const float b = std::pow(10.0f, -0.5f);
  // The first sample has already moved 1/480 of the way, so the last lands exactly on b.
  EXPECT_NEAR(f[0], 1.0f + (b - 1.0f) / 480.0f, 1e-6f);
  EXPECT_EQ(f[479], b);
  EXPECT_GT(f[100], f[200]);
}

TEST(EchoGuard, UnityLeavesTheFrameUntouched) {
  float g = 0.0f;
  test::Noise n(1);
  Frame f = n.frame();
  const Frame before = f;
  echo_guard_ramp(g, f, false);
  EXPECT_EQ(f, before);
}

TEST(EchoGuard, NonFiniteGainStartsFromZero) {
  float g = std::nanf("");
  Frame f = test::constant(0.5f);
  echo_guard_ramp(g, f, true);
  EXPECT_EQ(g, -10.0f);
  EXPECT_TRUE(test::all_finite(f));
  EXPECT_NEAR(f[0], 0.5f, 0.01f);
}

}  // namespace
}  // namespace zarnu::audio::echo
