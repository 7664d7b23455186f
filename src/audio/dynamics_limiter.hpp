// Look-ahead peak limiter: 48 samples (1 ms) of delay, so the gain reaches what a peak
// needs before the peak comes out; the gain is held for 48 samples, then released with a
// 100 ms time constant.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "audio/sample.hpp"

namespace zarnu::audio::dynamics {

class Limiter {
 public:
  static constexpr std::size_t LOOKAHEAD = 48;
  static constexpr float RELEASE = 0.00020831823f;  // per sample, 100 ms

  explicit Limiter(float ceiling_db = -1.0f) { set_ceiling(ceiling_db); }

  // Clamped to [-6, -0.5] dB; -1 when not finite.
  void set_ceiling(float ceiling_db);
  void process(std::span<float> samples);

  float ceiling() const { return ceiling_; }
  float gain() const { return gain_; }

 private:
  std::array<float, LOOKAHEAD> delay_{};
  std::array<float, LOOKAHEAD> gains_ = filled(1.0f);
  std::size_t pos_ = 0;
  std::size_t hold_ = 0;
  float gain_ = 1.0f;
  float ceiling_ = 1.0f;

  static constexpr std::array<float, LOOKAHEAD> filled(float v) {
    std::array<float, LOOKAHEAD> a{};
    a.fill(v);
    return a;
  }
};

}  // namespace zarnu::audio::dynamics
