/*
 * Keeps peaks under a ceiling by delaying the samples and scaling them with the average of the
 * last 48 gains. The state carries over between calls, so a stream may be cut into blocks
 * anywhere.
 */
#include "audio/dynamics_limiter.hpp"

#include <algorithm>
#include <cmath>

#include "audio/dynamics_tuning.hpp"

namespace zarnu::audio::dynamics {

void Limiter::set_ceiling(float ceiling_db) {
  ceiling_ = std::pow(10.0f, clamp_limiter_ceiling_dbfs(ceiling_db) / 20.0f);
}

void Limiter::process(std::span<float> samples) {
  // The running sum is summed afresh every call so rounding cannot drift.
  double sum = 0.0;
  for (float g : gains_) sum += g;
  for (float& s : samples) {
    const float x = sanitize(s);
    const float magnitude = std::abs(x);
    if (magnitude > ceiling_) {
      gain_ = std::min(gain_, ceiling_ / magnitude);
      // A peak leaves 48 samples later; the hold makes all 48 averaged gains low enough by then.
      hold_ = LOOKAHEAD;
    } else if (hold_ > 0) {
      --hold_;
    } else {
      gain_ += (1.0f - gain_) * RELEASE;
    }
    sum += static_cast<double>(gain_) - gains_[pos_];
    gains_[pos_] = gain_;
    const float delayed = delay_[pos_];
    delay_[pos_] = x;
    pos_ = (pos_ + 1) % LOOKAHEAD;
    s = std::clamp(delayed * static_cast<float>(sum / LOOKAHEAD), -1.0f, 1.0f);
  }
}

}  // namespace zarnu::audio::dynamics
