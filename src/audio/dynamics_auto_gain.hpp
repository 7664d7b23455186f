// Speech detector that learns the speaking level of a voice while ignoring noise, and
// the automatic gain that walks the voice towards a target level with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "audio/sample.hpp"

namespace zarnu::audio::dynamics {

class SpeechDetector {
 public:
  static constexpr std::size_t DELAY = 50;  // frames between a level and its teaching

  // `level_db` as `level_db()` gives it (a non-finite level counts as -90); `gate` lets
  // speech count. The speech level when this frame taught it, else nothing.
  std::optional<float> update(float level_db, bool gate);

  float noise_floor() const { return noise_floor_; }
  float smoothed_level() const { return smoothed_level_; }
  float deviation() const { return deviation_; }
  bool speaking() const { return speaking_; }
  std::uint32_t speech_run() const { return speech_run_; }
  std::optional<float> speech_level() const { return speech_level_; }

 private:
  struct Entry {
    bool confirmed = false;
    float level = 0.0f;
  };

  float noise_floor_ = 0.0f;
  float smoothed_level_ = -90.0f;
  float deviation_ = 20.0f;
  bool speaking_ = false;
  std::array<Entry, DELAY> delay_{};
  std::size_t delay_pos_ = 0;
  std::uint32_t speech_run_ = 0;
  std::optional<float> speech_level_;
};

class AutoGain {
 public:
  // Target, correction limits and slew of the microphone's fixed form.
  static constexpr float FIXED_TARGET_DB = -20.0f;
  static constexpr float FIXED_MAX_CORRECTION_DB = 12.0f;
  static constexpr float FIXED_SLEW_PER_FRAME_DB = 0.03f;

  // Clamped as the tuning is; the gain level is kept within the new correction limit.
  void set_tuning(float target_db, float max_correction_db, float slew_db_per_s);
  // Ignored when not finite.
  void set_gain(float gain_db);

  // Per friend: the linear gain to apply to this frame.
  float step(std::span<const float, FRAME_SAMPLES> frame);
  // Microphone: as `step` with the fixed target, limits and slew; speech counts when the
  // noise filter is off or calls it speech (probability >= 0.5), and no echo is held.
  float fixed_step(std::span<const float, FRAME_SAMPLES> frame, bool noise_filter_on,
                   float speech_probability, bool echo_held);

  float gain_db() const { return gain_db_; }
  float gain() const { return gain_; }
  float target() const { return target_; }
  float max_correction() const { return max_correction_; }
  float slew_per_frame() const { return slew_per_frame_; }
  const SpeechDetector& detector() const { return detector_; }

 private:
  float walk(std::optional<float> speech_level, float target, float max_correction, float slew);

  SpeechDetector detector_;
  float gain_db_ = 0.0f;
  float gain_ = 1.0f;
  float target_ = -20.0f;
  float max_correction_ = 12.0f;
  float slew_per_frame_ = 0.06f;
};

}  // namespace zarnu::audio::dynamics
