#include "audio/noise_filter.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "test_signals.hpp"

namespace zarnu::audio::pipeline {
namespace {

// A quiet room with a voice-like tone burst (120 ms on, 80 ms off) from frame `start`.
Frame room_frame(test::Noise& noise, int t, int start) {
  Frame f = noise.frame();
  if (t >= start && (t - start) % 20 < 12) {
    const Frame v = test::tone(300.0 + 50 * (t % 5), 0.3f, static_cast<std::size_t>(t));
    for (std::size_t i = 0; i < f.size(); ++i) f[i] += v[i];
  }
  return f;
}

TEST(NoiseFilter, SuppressesSteadyNoiseAndKeepsVoice) {
  NoiseFilter nf;
  nf.warm_up();
  test::Noise noise(3, 0.01f);
  double noise_in = 0.0, noise_out = 0.0, voice_in = 0.0, voice_out = 0.0;
  int noise_judged_speech = 0, voice_judged_speech = 0, voice_frames = 0;
  for (int t = 0; t < 400; ++t) {
    Frame f = room_frame(noise, t, 300);
    const double in = test::energy(f);
    const float p = denoise_frame(nf, f);
    ASSERT_GE(p, 0.0f);
    ASSERT_LE(p, 1.0f);
    if (t >= 200 && t < 300) {
      noise_in += in;
      noise_out += test::energy(f);
      if (p >= 0.5f) ++noise_judged_speech;
    }
    if (t >= 300 && (t - 300) % 20 >= 1 && (t - 300) % 20 < 12) {  // one frame of latency
      voice_in += in;
      voice_out += test::energy(f);
      ++voice_frames;
      if (p >= 0.5f) ++voice_judged_speech;
    }
  }
  EXPECT_GT(10.0 * std::log10(noise_in / noise_out), 10.0);
  EXPECT_LT(10.0 * std::log10(voice_in / voice_out), 1.0);
  EXPECT_EQ(noise_judged_speech, 0);
  EXPECT_EQ(voice_judged_speech, voice_frames);
}

TEST(NoiseFilter, OutputStaysWithinFullScale) {
  NoiseFilter nf;
  float peak = 0.0f;
  for (int t = 0; t < 20; ++t) {
    Frame f = test::tone(440.0, 1.7f, static_cast<std::size_t>(t));
    f[5] = 3.0f;
    f[6] = -3.0f;
    denoise_frame(nf, f);
    for (float x : f) {
      ASSERT_LE(x, 1.0f);
      ASSERT_GE(x, -1.0f);
    }
    peak = std::max(peak, audio::peak(f));
  }
  EXPECT_GT(peak, 0.9f);
}

}  // namespace
}  // namespace zarnu::audio::pipeline
