// The dynamics tuning the pipeline receives, and its clamping.
#pragma once

namespace zarnu::audio::dynamics {

struct Tuning {
  float target_dbfs = -20.0f;           // -26 .. -14
  float max_correction_db = 12.0f;      // 0 .. 12
  float slew_db_per_s = 6.0f;           // 2 .. 12
  float limiter_ceiling_dbfs = -1.0f;   // -6 .. -0.5
  float speak_threshold_dbfs = -34.0f;  // -50 .. -20
  float speak_hold_ms = 350.0f;         // 100 .. 1000

  bool operator==(const Tuning&) const = default;
};

// Each value clamped to its range; a value that is not finite takes its default.
Tuning clamp_tuning(const Tuning& tuning);

float clamp_target_dbfs(float db);
float clamp_max_correction_db(float db);
float clamp_slew_db_per_s(float db_per_s);
float clamp_limiter_ceiling_dbfs(float db);

}  // namespace zarnu::audio::dynamics
