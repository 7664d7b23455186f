/*
 * Measures the high-pass filter, which works on frames in place and carries its state from one
 * frame to the next.
 */
#include "audio/high_pass.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "test_signals.hpp"

namespace zarnu::audio::pipeline {
namespace {

// Gain in dB of a settled tone through the filter.
double tone_gain_db(double hz) {
  HighPass hp;
  double in = 0.0, out = 0.0;
  for (std::size_t t = 0; t < 100; ++t) {
    Frame f = test::tone(hz, 0.5f, t);
    const double e = test::energy(f);
    hp.process(f);
    // The first 50 frames let the start-up transient die away.
    if (t >= 50) {
      in += e;
      out += test::energy(f);
    }
  }
  return 10.0 * std::log10(out / in);
}

TEST(HighPass, ButterworthAtNinetyHertz) {
  // The figures follow 1 / (1 + (90 / f)^4) in power: 45 Hz gives 1/17, about -12.3 dB.
  const struct {
    double hz, db, tolerance;
  } cases[] = {{90.0, -3.01, 0.1}, {1000.0, 0.0, 0.01}, {45.0, -12.3, 0.3}, {20.0, -26.1, 0.4}};
  for (const auto& c : cases) EXPECT_NEAR(tone_gain_db(c.hz), c.db, c.tolerance) << c.hz;
}

TEST(HighPass, RemovesDirectCurrentAndFlushesTinyValues) {
  HighPass hp;
  Frame f;
  for (int t = 0; t < 200; ++t) {
    f = test::constant(0.5f);
    hp.process(f);
  }
  EXPECT_LT(std::abs(f[479]), 1e-6f);
  HighPass tiny;
  Frame g = test::constant(0.0f);
  // 1e-21 is an ordinary float, so an exact zero needs a deliberate flush.
  g[0] = 1e-21f;
  tiny.process(g);
  EXPECT_EQ(g[0], 0.0f);
}

}  // namespace
}  // namespace zarnu::audio::pipeline
