#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "audio/dynamics_auto_gain.hpp"
#include "audio/dynamics_compressor.hpp"
#include "audio/dynamics_level.hpp"
#include "audio/dynamics_limiter.hpp"
#include "audio/dynamics_tuning.hpp"
#include "test_signals.hpp"

namespace zarnu::audio::dynamics {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(Dynamics, FrameLevel) {
  Frame square;
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? 1.0f : -1.0f;
  Frame with_nan = test::constant(0.1f);
  with_nan[3] = NaN;
  const struct {
    const char* name;
    Frame frame;
    float clamped, floored;
  } cases[] = {
      {"zeros", Frame{}, -60.0f, -90.0f},
      {"full-scale square", square, 0.0f, 0.0f},
      {"0.1 constant", test::constant(0.1f), -20.0f, -20.0f},
      {"1e-4 constant", test::constant(1e-4f), -60.0f, -80.0f},
      {"above full scale", test::constant(2.0f), 0.0f, 6.0206f},
      {"not a number", with_nan, -60.0f, -90.0f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(frame_level_db(c.frame), c.clamped, 1e-3f) << c.name;
    EXPECT_NEAR(level_db(c.frame), c.floored, 1e-3f) << c.name;
  }
  EXPECT_EQ(frame_level_db({}), -60.0f);
  EXPECT_EQ(level_db({}), -90.0f);
}

TEST(Dynamics, ClampTuning) {
  const struct {
    Tuning in, out;
  } cases[] = {
      {{-30, 20, 1, 0, -10, 50}, {-26, 12, 2, -0.5f, -20, 100}},
      {{NaN, NaN, NaN, NaN, NaN, NaN}, {-20, 12, 6, -1, -34, 350}},
      {{-10, -INF, 20, -7, -60, 2000}, {-14, 12, 12, -6, -50, 1000}},
      {{-18, INF, 3, -3, -40, 500}, {-18, 12, 3, -3, -40, 500}},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_tuning(c.in), c.out);
}

// Levels of a voice that varies by +-4 dB around `level`.
float voice_level(int t, float level) {
  return level + (t % 2 ? 4.0f : -4.0f);
}

TEST(SpeechDetector, SteadyToneBecomesNoise) {
  SpeechDetector d;
  int speaking_frames = 0;
  for (int t = 0; t < 400; ++t) {
    d.update(-30.0f, true);
    if (t >= 300 && d.speaking()) ++speaking_frames;
  }
  EXPECT_NEAR(d.noise_floor(), -30.0f, 0.5f);
  EXPECT_EQ(speaking_frames, 0);
  EXPECT_FALSE(d.speech_level().has_value());
}

TEST(SpeechDetector, SpeechLevelMovesFiftyFramesAfterTenFramesOfSpeech) {
  SpeechDetector d;
  for (int t = 0; t < 100; ++t) d.update(-70.0f, true);
  int first_answer = -1;
  for (int t = 0; t < 120 && first_answer < 0; ++t) {
    if (d.update(voice_level(t, -30.0f), true)) first_answer = t;
  }
  EXPECT_EQ(first_answer, 59);  // confirmed at the 10th frame, taught 50 frames later
  ASSERT_TRUE(d.speech_level().has_value());
  EXPECT_NEAR(*d.speech_level(), voice_level(9, -30.0f), 1e-5f);
}

TEST(SpeechDetector, ClosedGateTeachesNothing) {
  SpeechDetector d;
  for (int t = 0; t < 300; ++t) EXPECT_FALSE(d.update(voice_level(t, -30.0f), false));
  EXPECT_EQ(d.speech_run(), 0u);
}

TEST(AutoGain, FriendGainRisesBySlewUpToTheLimit) {
  AutoGain g;
  float previous = 0.0f;
  int steps = 0;
  for (int i = 0; i < 100; ++i) g.step(test::constant(std::pow(10.0f, -3.5f)));  // quiet room
  for (int t = 0; t < 400; ++t) {
    const float amplitude = std::pow(10.0f, voice_level(t, -35.0f) / 20.0f);
    const float linear = g.step(test::constant(amplitude));
    const float delta = g.gain_db() - previous;
    if (delta != 0.0f) {
      EXPECT_NEAR(delta, 0.06f, 1e-4f) << t;
      ++steps;
    }
    EXPECT_LE(g.gain_db(), 12.0f);
    EXPECT_NEAR(linear, std::pow(10.0f, g.gain_db() / 20.0f), 1e-5f);
    previous = g.gain_db();
  }
  EXPECT_FLOAT_EQ(g.gain_db(), 12.0f);
  EXPECT_GT(steps, 190);
}

TEST(AutoGain, TuningAndSetGain) {
  AutoGain g;
  g.set_gain(10.0f);
  g.set_tuning(-10.0f, 6.0f, 20.0f);
  EXPECT_EQ(g.target(), -14.0f);
  EXPECT_EQ(g.max_correction(), 6.0f);
  EXPECT_FLOAT_EQ(g.slew_per_frame(), 0.12f);
  EXPECT_EQ(g.gain_db(), 6.0f);
  EXPECT_NEAR(g.gain(), std::pow(10.0f, 0.3f), 1e-6f);
  g.set_gain(NaN);
  EXPECT_EQ(g.gain_db(), 6.0f);
  g.set_gain(-20.0f);
  EXPECT_EQ(g.gain_db(), -6.0f);
}

TEST(AutoGain, MicrophoneGateAndSlew) {
  const struct {
    bool noise_filter;
    float probability;
    bool echo;
    bool learns;
  } cases[] = {
      {true, 0.9f, false, true},  {true, 0.5f, false, true}, {true, 0.49f, false, false},
      {false, 0.0f, false, true}, {true, 0.9f, true, false}, {false, 1.0f, true, false},
  };
  for (const auto& c : cases) {
    AutoGain g;
    for (int t = 0; t < 100; ++t)
      g.fixed_step(test::constant(std::pow(10.0f, -3.5f)), c.noise_filter, c.probability, c.echo);
    for (int t = 0; t < 300; ++t) {
      const float amplitude = std::pow(10.0f, voice_level(t, -40.0f) / 20.0f);
      g.fixed_step(test::constant(amplitude), c.noise_filter, c.probability, c.echo);
    }
    if (c.learns) {
      // 300 - 59 frames of at most 0.03 dB.
      EXPECT_NEAR(g.gain_db(), 0.03f * 241, 0.05f) << c.probability;
    } else {
      EXPECT_EQ(g.gain_db(), 0.0f) << c.probability;
    }
  }
}

// Settled gain of a compressor or leveller fed a constant at `level_db`.
template <class Stage>
float settle(Stage& stage, float level_db) {
  for (int t = 0; t < 300; ++t) {
    Frame f = test::constant(std::pow(10.0f, level_db / 20.0f));
    stage.process(f);
  }
  return stage.gain_db();
}

TEST(Compressor, SettledGains) {
  const struct {
    CompressorMode mode;
    float level, gain;
  } cases[] = {
      {CompressorMode::Light, -12.0f, -8.0f},   {CompressorMode::Light, -30.0f, 0.0f},
      {CompressorMode::Strong, -12.0f, -10.0f}, {CompressorMode::Light, -24.0f, 0.0f},
      {CompressorMode::Strong, 0.0f, -20.0f},   {CompressorMode::Off, -6.0f, 0.0f},
  };
  for (const auto& c : cases) {
    Compressor comp(c.mode);
    EXPECT_NEAR(settle(comp, c.level), c.gain, 0.02f) << static_cast<int>(c.mode) << c.level;
  }
}

TEST(Compressor, OutputFollowsTheGainAndOffResets) {
  Compressor comp(CompressorMode::Light);
  settle(comp, -12.0f);
  Frame f = test::constant(std::pow(10.0f, -12.0f / 20.0f));
  comp.process(f);
  EXPECT_NEAR(20.0f * std::log10(f[479]), -20.0f, 0.02f);
  comp.set_mode(CompressorMode::Off);
  EXPECT_EQ(comp.gain_db(), 0.0f);
  Frame g = test::constant(0.5f);
  comp.process(g);
  EXPECT_EQ(g, test::constant(0.5f));
}

TEST(Leveler, ModesAndSettledGains) {
  const struct {
    LevelingMode mode;
    float threshold, slope, makeup, level, gain;
  } cases[] = {
      {LevelingMode::Off, -20.0f, 0.0f, 1.0f, -4.0f, 0.0f},
      {LevelingMode::Gentle, -12.0f, 2.0f / 3.0f, 1.0f, -3.0f, -6.0f},
      {LevelingMode::Firm, -16.0f, 5.0f / 6.0f, 1.188502f, -4.0f, -10.0f},
      {LevelingMode::Gentle, -12.0f, 2.0f / 3.0f, 1.0f, -20.0f, 0.0f},
  };
  for (const auto& c : cases) {
    Leveler l(c.mode, -20.0f);
    EXPECT_EQ(l.threshold(), c.threshold);
    EXPECT_EQ(l.slope(), c.slope);
    EXPECT_EQ(l.makeup(), c.makeup);
    EXPECT_NEAR(settle(l, c.level), c.gain, 0.02f) << static_cast<int>(c.mode);
  }
}

TEST(Leveler, FirmAddsMakeupAndFollowsTheReference) {
  Leveler l(LevelingMode::Firm, -20.0f);
  Frame f = test::constant(0.01f);  // -40 dB: below the threshold
  for (int t = 0; t < 10; ++t) l.process(f = test::constant(0.01f));
  EXPECT_NEAR(f[479], 0.01f * 1.188502f, 1e-6f);
  l.set_reference(-18.0f);
  EXPECT_EQ(l.threshold(), -14.0f);
  settle(l, 0.0f);
  l.set_mode(LevelingMode::Gentle);  // running gain kept
  EXPECT_LT(l.gain_db(), -10.0f);
  EXPECT_EQ(l.threshold(), -10.0f);
  l.set_mode(LevelingMode::Off);
  EXPECT_EQ(l.gain_db(), 0.0f);
}

TEST(Limiter, SinglePeakComesOutLateAndLimited) {
  Limiter lim(-1.0f);
  std::vector<float> signal(4800, 0.0f);
  signal[0] = 1.0f;
  signal[1000] = 0.0f;
  lim.process(signal);
  for (std::size_t i = 0; i < 48; ++i) EXPECT_EQ(signal[i], 0.0f);
  EXPECT_LE(signal[48], 0.8912509f + 1e-6f);
  EXPECT_GT(signal[48], 0.89f);
  // Held for 48 samples, then released with a 100 ms time constant.
  Limiter probe(-1.0f);
  std::vector<float> one(1, 1.0f);
  probe.process(one);
  const float g0 = probe.gain();
  std::vector<float> quiet(48 + 4800, 0.0f);
  probe.process(std::span<float>(quiet).first(48));
  EXPECT_EQ(probe.gain(), g0);
  probe.process(std::span<float>(quiet).subspan(48, 4800));
  const float expected = 1.0f - (1.0f - g0) * std::pow(1.0f - Limiter::RELEASE, 4800.0f);
  EXPECT_NEAR(probe.gain(), expected, 1e-4f);
  EXPECT_NEAR(1.0f - probe.gain(), (1.0f - g0) * std::exp(-1.0f), 2e-3f);
}

TEST(Limiter, LoudSineStaysUnderTheCeiling) {
  for (float ceiling_db : {-1.0f, -6.0f, -0.5f}) {
    Limiter lim(ceiling_db);
    float peak = 0.0f;
    for (std::size_t t = 0; t < 100; ++t) {
      Frame f = test::tone(440.0, 2.0f, t);
      lim.process(f);
      peak = std::max(peak, audio::peak(f));
    }
    EXPECT_LE(peak, std::pow(10.0f, ceiling_db / 20.0f) + 1e-5f) << ceiling_db;
    EXPECT_GT(peak, std::pow(10.0f, ceiling_db / 20.0f) - 0.05f) << ceiling_db;
  }
}

TEST(Limiter, CeilingIsClamped) {
  const struct {
    float db, linear_db;
  } cases[] = {{-1.0f, -1.0f}, {0.0f, -0.5f}, {-10.0f, -6.0f}, {NaN, -1.0f}, {INF, -1.0f}};
  for (const auto& c : cases) {
    Limiter lim;
    lim.set_ceiling(c.db);
    EXPECT_NEAR(lim.ceiling(), std::pow(10.0f, c.linear_db / 20.0f), 1e-6f) << c.db;
  }
}

}  // namespace
}  // namespace zarnu::audio::dynamics
