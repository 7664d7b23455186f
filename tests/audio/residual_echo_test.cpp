#include "audio/residual_echo.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include "test_signals.hpp"

namespace zarnu::audio::residual {
namespace {

using test::Noise;

TEST(ResidualSuppressor, UntouchedInputComesOutOneFrameLate) {
  ResidualSuppressor rs;
  Noise mic(1, 0.2f), echo(2, 0.1f);
  Frame previous{};
  for (int t = 0; t < 20; ++t) {
    const Frame in = mic.frame();
    Frame out = in;
    rs.process(out, echo.frame(), false, false);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], previous[i], 1e-5f) << t;
    previous = in;
  }
}

// Trains the leak on a microphone that holds nothing but the echo estimate.
void learn_full_leak(ResidualSuppressor& rs, int frames) {
  Noise echo(3, 0.1f);
  for (int t = 0; t < frames; ++t) {
    const Frame e = echo.frame();
    Frame mic = e;
    rs.process(mic, e, true, true);
  }
}

TEST(ResidualSuppressor, LeakLearnsTowardsItsCap) {
  ResidualSuppressor rs;
  learn_full_leak(rs, 200);
  EXPECT_GT(rs.leak(), 0.99f);
  EXPECT_LE(rs.leak(), 1.0f);
}

TEST(ResidualSuppressor, EchoDominatedBinsStopAtTheFloor) {
  const struct {
    bool far_only;
    float floor;
  } cases[] = {{true, ResidualSuppressor::FAR_ONLY_FLOOR},
               {false, ResidualSuppressor::DOUBLE_TALK_FLOOR}};
  for (const auto& c : cases) {
    ResidualSuppressor rs;
    learn_full_leak(rs, 200);  // leak near 1: every bin's target is 0, clamped
    Noise echo(4, 0.1f);
    for (int t = 0; t < 100; ++t) {
      const Frame e = echo.frame();
      Frame mic = e;
      rs.process(mic, e, c.far_only, true);
    }
    const auto gains = rs.gains();
    EXPECT_NEAR(*std::min_element(gains.begin(), gains.end()), c.floor, 1e-4f) << c.far_only;
    EXPECT_NEAR(*std::max_element(gains.begin(), gains.end()), c.floor, 1e-4f) << c.far_only;
  }
}

TEST(ResidualSuppressor, GainsClimbBackWhileTheFarEndIsSilent) {
  ResidualSuppressor rs;
  learn_full_leak(rs, 200);
  std::array<float, fft::BINS> before;
  std::copy(rs.gains().begin(), rs.gains().end(), before.begin());
  Noise mic(5, 0.1f);
  Frame m = mic.frame();
  rs.process(m, Frame{}, false, false);
  for (std::size_t k = 0; k < fft::BINS; ++k)
    EXPECT_NEAR(rs.gains()[k], before[k] + 0.15f * (1.0f - before[k]), 1e-6f) << k;
}

// One frame after the far end fell silent: while only the far end talks and the estimate
// still sounds (at least -60 dB), the echo's tail stays suppressed; otherwise the gains
// climb back by 15 % of the distance.
TEST(ResidualSuppressor, EchoTailStaysSuppressedWhileTheEstimateSounds) {
  const struct {
    bool far_only;
    float estimate_amplitude;
    bool held;
  } cases[] = {{true, 0.1f, true}, {true, 3e-4f, false}, {true, 0.0f, false}, {false, 0.1f, false}};
  for (const auto& c : cases) {
    ResidualSuppressor rs;
    learn_full_leak(rs, 200);
    std::array<float, fft::BINS> before;
    std::copy(rs.gains().begin(), rs.gains().end(), before.begin());
    Noise echo(9, c.estimate_amplitude), room(10, 0.1f);
    const Frame e = echo.frame();
    Frame m = c.estimate_amplitude > 0.0f ? e : room.frame();
    const float leak = rs.leak();
    rs.process(m, e, c.far_only, false);
    EXPECT_EQ(rs.leak(), leak);  // nothing learnt without far-end sound
    for (std::size_t k = 0; k < fft::BINS; ++k) {
      const float climbed = before[k] + 0.15f * (1.0f - before[k]);
      if (c.held)
        ASSERT_LT(rs.gains()[k], climbed - 0.05f) << k;
      else
        ASSERT_NEAR(rs.gains()[k], climbed, 1e-6f) << k << " " << c.far_only;
    }
  }
}

// A background learnt 40 dB above a later quiet echo: the comfort noise in the suppressed
// bins is capped by the bins' own power, so the output stays no louder than its input.
TEST(ResidualSuppressor, ComfortNoiseNeverExceedsTheBinItFills) {
  ResidualSuppressor rs;
  Noise room(11, 0.1f), echo(12, 0.001f);
  for (int t = 0; t < 30; ++t) {
    Frame m = room.frame();
    rs.process(m, Frame{}, false, false);
  }
  double in = 0.0, out = 0.0;
  for (int t = 0; t < 30; ++t) {
    const Frame e = echo.frame();
    Frame m = e;
    rs.process(m, e, true, true);
    if (t >= 10) {
      in += test::energy(e);
      out += test::energy(m);
    }
  }
  EXPECT_LE(out, in);
}

// Learns a background, then suppresses against it: the comfort noise is drawn.
std::vector<Frame> comfort_run(ResidualSuppressor& rs) {
  Noise room(6, 0.01f), echo(7, 0.1f);
  std::vector<Frame> out;
  for (int t = 0; t < 30; ++t) {
    Frame m = room.frame();
    rs.process(m, Frame{}, false, false);
  }
  for (int t = 0; t < 30; ++t) {
    const Frame e = echo.frame();
    Frame m = e;
    for (std::size_t i = 0; i < m.size(); ++i) m[i] += room.next();
    rs.process(m, e, true, true);
    out.push_back(m);
  }
  return out;
}

TEST(ResidualSuppressor, ComfortNoiseFillsSuppressedBins) {
  ResidualSuppressor rs;
  comfort_run(rs);
  const auto floor = rs.noise_floor();
  EXPECT_GT(*std::max_element(floor.begin(), floor.end()), 0.0f);
  // Near silence would be far below the room's own level (-40 dBFS).
  Noise echo(8, 0.1f);
  const Frame e = echo.frame();
  Frame m = e;
  rs.process(m, e, true, true);
  rs.process(m, e, true, true);
  EXPECT_GT(test::energy(m), 0.1 * 480 * 0.01 * 0.01);
}

TEST(ResidualSuppressor, ResetKeepsTheNoiseGeneratorGoing) {
  ResidualSuppressor fresh_a, fresh_b, used;
  EXPECT_EQ(comfort_run(fresh_a), comfort_run(fresh_b));  // deterministic
  comfort_run(used);
  used.reset();
  EXPECT_EQ(used.leak(), 0.0f);
  EXPECT_TRUE(
      std::all_of(used.gains().begin(), used.gains().end(), [](float g) { return g == 1.0f; }));
  EXPECT_NE(comfort_run(used), comfort_run(fresh_a));
}

// The far-end bound while the canceller proves its fit: a microphone holding nothing but
// the far end (the canceller has removed nothing yet) is held near the young floor, unless
// the bound is off; a near talker in other bins passes it.
TEST(ResidualSuppressor, TheFarEndBoundsTheEchoWhileTheCancellerProvesItself) {
  const struct {
    const char* what;
    float share;
    float near;      // amplitude of a 1.5 kHz near talker
    float max_db;    // the 300 Hz echo in the output, against the microphone's
    float near_db;   // the near talker in the output, against its own, at least
  } cases[] = {{"bound on", 1.0f, 0.0f, -35.0f, 0.0f},
               {"bound off", 0.0f, 0.0f, 0.5f, 0.0f},
               {"near talker in other bins", 1.0f, 0.05f, -35.0f, -1.0f}};
  auto bin_db = [](const Frame& x, double hz) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double a = 2.0 * 3.14159265358979 * hz * static_cast<double>(i) / 48000.0;
      re += x[i] * std::cos(a);
      im += x[i] * std::sin(a);
    }
    return 10.0 * std::log10(re * re + im * im + 1e-20);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResidualSuppressor rs;
    const Frame silence{};
    Noise room(5, 1e-4f);
    for (int t = 0; t < 20; ++t) {  // the room's background first
      Frame mic = room.frame();
      rs.push_far(silence, c.share);
      rs.process(mic, silence, false, false);
    }
    double echo_in = 0.0, echo_out = 0.0, near_in = 0.0, near_out = 0.0;
    for (int t = 0; t < 50; ++t) {
      const Frame far = test::tone(300.0, 0.3f, static_cast<std::size_t>(t));
      const Frame own = test::tone(1500.0, c.near, static_cast<std::size_t>(t));
      Frame mic{};
      const Frame bg = room.frame();
      for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = 0.1f * far[i] + own[i] + bg[i];
      rs.push_far(far, c.share);
      rs.process(mic, silence, true, true);
      if (t < 40) continue;
      echo_in = bin_db(test::tone(300.0, 0.03f, static_cast<std::size_t>(t - 1)), 300.0);
      echo_out = bin_db(mic, 300.0);
      near_in = bin_db(test::tone(1500.0, c.near, static_cast<std::size_t>(t - 1)), 1500.0);
      near_out = bin_db(mic, 1500.0);
    }
    EXPECT_LE(echo_out - echo_in, c.max_db);
    if (c.near > 0.0f) EXPECT_GE(near_out - near_in, c.near_db);
  }
}

}  // namespace
}  // namespace zarnu::audio::residual
