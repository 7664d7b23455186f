// Deterministic test signals for the signal-stage tests.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <span>

#include "audio/frame.hpp"

namespace zarnu::audio::test {

// Fixed-seed white noise of a given RMS.
class Noise {
 public:
  // The mean is zero, so the standard deviation passed here is also the RMS.
  explicit Noise(std::uint32_t seed, float rms = 0.1f) : rng_(seed), dist_(0.0f, rms) {}
  float next() { return dist_(rng_); }
  Frame frame() {
    Frame f;
    for (float& x : f) x = next();
    return f;
  }

 private:
  std::mt19937 rng_;
  std::normal_distribution<float> dist_;
};

// Noise under a syllable-like envelope: bursts of 100..300 ms with short pauses.
class SpeechLike {
 public:
  // The envelope has its own generator, and the XOR gives it a different seed, so its draws do not
  // repeat the sequence behind the noise.
  explicit SpeechLike(std::uint32_t seed) : noise_(seed, 0.15f), rng_(seed ^ 0x9e3779b9u) {}
  Frame frame() {
    if (left_ == 0) {
      // A pause is followed by a burst; a burst is followed by another, with a new length and
      // gain, three times in four. Lengths are 10 to 29 frames for a burst and 2 to 6 for a pause.
      talking_ = !talking_ || (rng_() % 4 != 0);
      left_ = talking_ ? 10 + rng_() % 20 : 2 + rng_() % 5;
      // Burst gain runs from 0.3 to 1.29. Pauses keep faint noise rather than digital zero.
      gain_ = talking_ ? 0.3f + static_cast<float>(rng_() % 100) / 100.0f : 0.02f;
    }
    --left_;
    Frame f = noise_.frame();
    for (float& x : f) x *= gain_;
    return f;
  }

 private:
  Noise noise_;
  std::mt19937 rng_;
  bool talking_ = false;
  unsigned left_ = 0;
  float gain_ = 0.0f;
};

// Phase is computed from the absolute sample number, so consecutive frame_index values join
// without a jump.
inline Frame tone(double hz, float amplitude, std::size_t frame_index = 0) {
  Frame f;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const double n = static_cast<double>(frame_index * f.size() + i);
    f[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * n / 48000.0));
  }
  return f;
}

inline Frame constant(float value) {
  Frame f;
  f.fill(value);
  return f;
}

inline double energy(std::span<const float> samples) {
  double e = 0.0;
  for (float x : samples) e += static_cast<double>(x) * x;
  return e;
}

inline bool all_finite(std::span<const float> samples) {
  for (float x : samples)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace zarnu::audio::test
