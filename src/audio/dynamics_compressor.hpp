// Feed-forward compressor of the microphone and the per-friend leveller built on the same
// design: power smoothed over 5 ms, one gain decision per 16 samples, gain interpolated
// across the block.
#pragma once

#include <cstdint>
#include <span>

#include "audio/sample.hpp"

namespace zarnu::audio::dynamics {

enum class CompressorMode : std::uint8_t { Off = 0, Light = 1, Strong = 2 };
enum class LevelingMode : std::uint8_t { Off = 0, Gentle = 1, Firm = 2 };

// Gain state shared by both: smoothed power, gain in dB and its linear form.
struct GainState {
  float power = 0.0f;
  float gain_db = 0.0f;
  float gain = 1.0f;
};

class Compressor {
 public:
  static constexpr float THRESHOLD_DB = -24.0f;

  explicit Compressor(CompressorMode mode = CompressorMode::Off) { set_mode(mode); }

  // Light 3:1, strong 6:1; off also returns the gain to 0 dB.
  void set_mode(CompressorMode mode);
  // Nothing when off.
  void process(std::span<float, FRAME_SAMPLES> frame);

  CompressorMode mode() const { return mode_; }
  float slope() const { return slope_; }
  float gain_db() const { return state_.gain_db; }

 private:
  CompressorMode mode_ = CompressorMode::Off;
  float slope_ = 0.0f;
  GainState state_;
};

class Leveler {
 public:
  Leveler(LevelingMode mode, float reference_db);

  // Threshold, slope and makeup of the mode; off also returns the gain to 0 dB. Running
  // gain and power carry over between gentle and firm.
  void set_mode(LevelingMode mode);
  // A new target level: the threshold follows it by the mode's offset.
  void set_reference(float reference_db);
  // Nothing when off.
  void process(std::span<float, FRAME_SAMPLES> frame);

  LevelingMode mode() const { return mode_; }
  float reference() const { return reference_; }
  float threshold() const { return threshold_; }
  float slope() const { return slope_; }
  float makeup() const { return makeup_; }
  float gain_db() const { return state_.gain_db; }

 private:
  LevelingMode mode_ = LevelingMode::Off;
  float reference_ = -20.0f;
  float threshold_ = -20.0f;
  float slope_ = 0.0f;
  float makeup_ = 1.0f;
  GainState state_;
};

}  // namespace zarnu::audio::dynamics
