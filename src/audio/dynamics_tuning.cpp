/*
 * Limits tuning values to their working ranges, with one shared helper for the bounds and the
 * fallback. The single-value functions also serve the gain and limiter setters, so those and
 * clamp_tuning apply the same limits.
 */
#include "audio/dynamics_tuning.hpp"

#include <algorithm>
#include <cmath>

namespace zarnu::audio::dynamics {

namespace {

float clamp_or(float value, float lo, float hi, float fallback) {
  // Infinity takes the fallback, not the nearer bound: an infinite target gives -20, while a
  // target of -10 gives -14.
  return std::isfinite(value) ? std::clamp(value, lo, hi) : fallback;
}

}  // namespace

float clamp_target_dbfs(float db) {
  return clamp_or(db, -26.0f, -14.0f, -20.0f);
}
float clamp_max_correction_db(float db) {
  return clamp_or(db, 0.0f, 12.0f, 12.0f);
}
float clamp_slew_db_per_s(float db_per_s) {
  return clamp_or(db_per_s, 2.0f, 12.0f, 6.0f);
}
float clamp_limiter_ceiling_dbfs(float db) {
  return clamp_or(db, -6.0f, -0.5f, -1.0f);
}

Tuning clamp_tuning(const Tuning& t) {
  return Tuning{
      .target_dbfs = clamp_target_dbfs(t.target_dbfs),
      .max_correction_db = clamp_max_correction_db(t.max_correction_db),
      .slew_db_per_s = clamp_slew_db_per_s(t.slew_db_per_s),
      .limiter_ceiling_dbfs = clamp_limiter_ceiling_dbfs(t.limiter_ceiling_dbfs),
      .speak_threshold_dbfs = clamp_or(t.speak_threshold_dbfs, -50.0f, -20.0f, -34.0f),
      .speak_hold_ms = clamp_or(t.speak_hold_ms, 100.0f, 1000.0f, 350.0f),
  };
}

}  // namespace zarnu::audio::dynamics
