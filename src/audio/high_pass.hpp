// The microphone's first stage: a second-order Butterworth high-pass at 90 Hz for
// 48,000 Hz, direct form I in 32-bit floats.
#pragma once

#include <span>

namespace zarnu::audio::pipeline {

class HighPass {
 public:
  static constexpr float B0 = 0.99170417f;
  static constexpr float B1 = -1.98340833f;
  static constexpr float B2 = 0.99170417f;
  static constexpr float A1 = -1.98333955f;
  static constexpr float A2 = 0.98347718f;

  // Filters in place. Non-finite samples enter as 0; a state that leaves the finite
  // range starts again from zero.
  void process(std::span<float> samples);
  void reset() { x1_ = x2_ = y1_ = y2_ = 0.0f; }

 private:
  float x1_ = 0.0f, x2_ = 0.0f, y1_ = 0.0f, y2_ = 0.0f;
};

}  // namespace zarnu::audio::pipeline
