/*
 * Applies the recursive filter sample by sample, carrying its history across calls.
 */
#include "audio/high_pass.hpp"

#include <cmath>

#include "audio/sample.hpp"

namespace zarnu::audio::pipeline {

void HighPass::process(std::span<float> samples) {
  for (float& s : samples) {
    const float x = sanitize(s);
    float y = B0 * x + B1 * x1_ + B2 * x2_ - A1 * y1_ - A2 * y2_;
    // Zeroing tiny outputs keeps a decaying tail out of slow subnormal arithmetic.
    if (std::abs(y) < 1e-20f) y = 0.0f;
    if (!std::isfinite(y)) {
      reset();
      y = 0.0f;
    } else {
      x2_ = x1_;
      x1_ = x;
      y2_ = y1_;
      y1_ = y;
    }
    s = y;
  }
}

}  // namespace zarnu::audio::pipeline
