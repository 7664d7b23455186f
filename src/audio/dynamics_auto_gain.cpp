/*
 * Measures the level of a frame, decides whether it is speech, and moves a gain towards the value
 * that brings the learnt speech level to a target. Both step functions feed one detector and share
 * one gain through walk, so a call advances the whole state by one frame and calls must follow the
 * frame order.
 */
#include "audio/dynamics_auto_gain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/dynamics_level.hpp"
#include "audio/dynamics_tuning.hpp"

namespace zarnu::audio::dynamics {

namespace {

constexpr float FLOOR_RISE = 0.02f;
constexpr float DEVIATION_RATE = 0.05f;
constexpr float SMOOTHING = 0.3f;
constexpr float STEADY_DEVIATION = 1.5f;
constexpr float ABOVE_FLOOR = 9.0f;
constexpr float LOWEST_THRESHOLD = -45.0f;
constexpr float SPEAKING_HYSTERESIS = 3.0f;
constexpr std::uint32_t CONFIRM_RUN = 10;
constexpr float LEVEL_RATE = 0.025f;

float to_linear(float db) {
  return std::pow(10.0f, db / 20.0f);
}

}  // namespace

std::optional<float> SpeechDetector::update(float level, bool gate) {
  const float x = std::isfinite(level) ? level : SILENCE_DB;
  const float e = std::max(x, SILENCE_DB);

  // The floor drops at once to a quieter frame but climbs at most 0.02 dB per frame, so short
  // speech hardly lifts it.
  noise_floor_ = e < noise_floor_ ? e : std::min(noise_floor_ + FLOOR_RISE, e);
  deviation_ += DEVIATION_RATE * (std::abs(e - smoothed_level_) - deviation_);
  smoothed_level_ += SMOOTHING * (e - smoothed_level_);
  // A sound whose level barely varies is taken as noise, however loud, by lifting the floor to its
  // smoothed level.
  if (deviation_ < STEADY_DEVIATION) noise_floor_ = std::max(noise_floor_, smoothed_level_);

  // With the floor at -60 dB the threshold is max(-51, -45) = -45 dB, and -48 dB once speaking, so
  // a level near it does not flicker.
  const float threshold = std::max(noise_floor_ + ABOVE_FLOOR, LOWEST_THRESHOLD) -
                          (speaking_ ? SPEAKING_HYSTERESIS : 0);
  speaking_ = e > threshold;

  const bool counts = speaking_ && gate;
  bool confirmed = false;
  if (counts) {
    if (speech_run_ < std::numeric_limits<std::uint32_t>::max()) ++speech_run_;
    confirmed = speech_run_ >= CONFIRM_RUN;
  } else {
    speech_run_ = 0;
  }

  // Read before it is overwritten, the slot holds the level from 50 updates ago, which teaches
  // only if that frame was confirmed and this one counts too.
  const Entry taken = delay_[delay_pos_];
  delay_[delay_pos_] = Entry{confirmed, x};
  delay_pos_ = (delay_pos_ + 1) % DELAY;

  if (!counts || !taken.confirmed) return std::nullopt;
  speech_level_ =
      speech_level_ ? *speech_level_ + LEVEL_RATE * (taken.level - *speech_level_) : taken.level;
  return speech_level_;
}

void AutoGain::set_tuning(float target_db, float max_correction_db, float slew_db_per_s) {
  target_ = clamp_target_dbfs(target_db);
  max_correction_ = clamp_max_correction_db(max_correction_db);
  // Slew per 10 ms frame: 6 dB/s gives 0.06 dB.
  slew_per_frame_ = clamp_slew_db_per_s(slew_db_per_s) * 10.0f / 1000.0f;
  const float clamped = std::clamp(gain_db_, -max_correction_, max_correction_);
  if (clamped != gain_db_) {
    gain_db_ = clamped;
    gain_ = to_linear(gain_db_);
  }
}

void AutoGain::set_gain(float gain_db) {
  if (!std::isfinite(gain_db)) return;
  gain_db_ = std::clamp(gain_db, -max_correction_, max_correction_);
  gain_ = to_linear(gain_db_);
}

float AutoGain::walk(std::optional<float> speech_level, float target, float max_correction,
                     float slew) {
  // Without a fresh speech level the gain holds, so pauses and noise do not move it.
  if (!speech_level) return gain_;
  const float wanted = std::clamp(target - *speech_level, -max_correction, max_correction);
  const float step = std::clamp(wanted - gain_db_, -slew, slew);
  if (step != 0.0f) {
    gain_db_ += step;
    gain_ = to_linear(gain_db_);
  }
  return gain_;
}

float AutoGain::step(std::span<const float, FRAME_SAMPLES> frame) {
  return walk(detector_.update(level_db(frame), true), target_, max_correction_, slew_per_frame_);
}

float AutoGain::fixed_step(std::span<const float, FRAME_SAMPLES> frame, bool noise_filter_on,
                           float speech_probability, bool echo_held) {
  // A closed gate only stops speech from counting; the noise floor is still tracked.
  const bool gate = (speech_probability >= 0.5f || !noise_filter_on) && !echo_held;
  return walk(detector_.update(level_db(frame), gate), FIXED_TARGET_DB, FIXED_MAX_CORRECTION_DB,
              FIXED_SLEW_PER_FRAME_DB);
}

}  // namespace zarnu::audio::dynamics
