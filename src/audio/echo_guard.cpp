/*
 * Moves the caller's gain one step and multiplies the frame by a linear ramp between the two
 * gains, so successive frames join without a jump.
 */
#include "audio/echo_guard.hpp"

#include <algorithm>
#include <cmath>

namespace zarnu::audio::echo {

void echo_guard_ramp(float& gain_db, std::span<float, FRAME_SAMPLES> frame, bool duck) {
  const float g = std::isfinite(gain_db) ? gain_db : 0.0f;
  // From 0 dB two ducked frames reach the floor; eight others climb back.
  const float next = duck ? std::max(g - 10.0f, GUARD_FLOOR_DB) : std::min(g + 2.5f, 0.0f);
  gain_db = next;
  if (g == 0.0f && next == 0.0f) return;
  const float a = std::pow(10.0f, g / 20.0f);
  const float b = std::pow(10.0f, next / 20.0f);
  const float n = static_cast<float>(frame.size());
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // a + (b - a)·t written so that the last sample gets exactly b
    const float t = static_cast<float>(i + 1) / n;
    frame[i] *= a * (1.0f - t) + b * t;
  }
}

}  // namespace zarnu::audio::echo
