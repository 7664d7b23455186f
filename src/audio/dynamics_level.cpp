/*
 * Turns samples into a level in dB from their mean square, summed in double; 10·log10 of it equals
 * 20·log10 of the RMS.
 */
#include "audio/dynamics_level.hpp"

#include <algorithm>
#include <cmath>

namespace zarnu::audio::dynamics {

namespace {

double mean_square(std::span<const float> samples) {
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
}

}  // namespace

float frame_level_db(std::span<const float> samples) {
  const double ms = mean_square(samples);
  const float db = ms == 0.0 ? SILENCE_DB : static_cast<float>(10.0 * std::log10(ms));
  return std::isnan(db) ? -60.0f : std::clamp(db, -60.0f, 0.0f);
}

float level_db(std::span<const float> samples) {
  const double ms = mean_square(samples);
  // The negated test also catches NaN; an infinite energy gives silence here, while frame_level_db
  // clamps it to 0.
  if (!(ms > 0.0) || !std::isfinite(ms)) return SILENCE_DB;
  return std::max(static_cast<float>(10.0 * std::log10(ms)), SILENCE_DB);
}

}  // namespace zarnu::audio::dynamics
