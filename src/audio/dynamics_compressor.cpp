/*
 * Turns down sound above a threshold, in place. Compressor and Leveler each keep their own
 * GainState and hand it with a Curve to apply, which turns smoothed power into a gain for each
 * block. The state carries over from frame to frame, so one object serves one continuous stream.
 */
#include "audio/dynamics_compressor.hpp"

#include <algorithm>
#include <cmath>

namespace zarnu::audio::dynamics {

namespace {

// The frame length must be a multiple of this, since apply touches 16 samples per pass.
constexpr std::size_t BLOCK = 16;
constexpr float POWER_RATE = 0.0041579986f;           // 5 ms
// Attack and release act once per block, unlike the per-sample power rate: 1 - exp(-16/240) =
// 0.0645 for 5 ms at 48 kHz.
constexpr float COMPRESSOR_ATTACK = 0.0644938275f;    // 5 ms
constexpr float COMPRESSOR_RELEASE = 0.00332778413f;  // 100 ms
constexpr float LEVELER_ATTACK = 0.10516689f;         // 3 ms
constexpr float LEVELER_RELEASE = 0.00221975474f;     // 150 ms

struct Curve {
  float threshold_db;
  float slope;
  float attack;
  float release;
  float makeup;
};

void apply(GainState& s, std::span<float, FRAME_SAMPLES> frame, const Curve& c) {
  for (std::size_t start = 0; start < frame.size(); start += BLOCK) {
    float* block = frame.data() + start;
    for (std::size_t i = 0; i < BLOCK; ++i) {
      block[i] = sanitize(block[i]);
      s.power += POWER_RATE * (block[i] * block[i] - s.power);
    }
    // A non-finite power would stay in this recursion for good, so it restarts from zero.
    if (s.power < 1e-15f || !std::isfinite(s.power)) s.power = 0.0f;
    if (!std::isfinite(s.gain_db) || !std::isfinite(s.gain)) {
      s.gain_db = 0.0f;
      s.gain = 1.0f;
    }

    const float level = 10.0f * std::log10(std::max(s.power, 1e-12f));
    const float over = level - c.threshold_db;
    // With threshold -24 and slope 2/3, a level of -12 dB is 12 over and gets -8 dB, which leaves
    // 4 over: 3:1.
    const float target = over > 0.0f ? -c.slope * over : 0.0f;
    s.gain_db += (target - s.gain_db) * (s.gain_db > target ? c.attack : c.release);

    float next = std::pow(10.0f, s.gain_db / 20.0f);
    if (!std::isfinite(next)) {  // a non-finite threshold or an overflowing gain
      s.gain_db = 0.0f;
      next = 1.0f;
    }
    // k ends at 16, so the last sample gets exactly next and the following block starts from there
    // without a jump.
    for (std::size_t k = 1; k <= BLOCK; ++k)
      block[k - 1] = sanitize(
          block[k - 1] * (s.gain + (next - s.gain) * static_cast<float>(k) / BLOCK) * c.makeup);
    s.gain = next;
  }
}

struct LevelingShape {
  float offset_db;
  float slope;
  float makeup;
};

LevelingShape shape_of(LevelingMode mode) {
  switch (mode) {
    case LevelingMode::Gentle:
      return {8.0f, 2.0f / 3.0f, 1.0f};
    case LevelingMode::Firm:
      return {4.0f, 5.0f / 6.0f, 1.188502f};
    case LevelingMode::Off:
      break;
  }
  return {0.0f, 0.0f, 1.0f};
}

}  // namespace

void Compressor::set_mode(CompressorMode mode) {
  mode_ = mode;
  switch (mode) {
    case CompressorMode::Light:
      slope_ = 1.0f - 1.0f / 3.0f;
      break;
    case CompressorMode::Strong:
      slope_ = 1.0f - 1.0f / 6.0f;
      break;
    case CompressorMode::Off:
    default:
      mode_ = CompressorMode::Off;
      slope_ = 0.0f;
      state_.gain_db = 0.0f;
      state_.gain = 1.0f;
      break;
  }
}

void Compressor::process(std::span<float, FRAME_SAMPLES> frame) {
  if (mode_ == CompressorMode::Off) return;
  apply(state_, frame, {THRESHOLD_DB, slope_, COMPRESSOR_ATTACK, COMPRESSOR_RELEASE, 1.0f});
}

// The reference must be set before set_mode runs, which derives the threshold from it.
Leveler::Leveler(LevelingMode mode, float reference_db) : reference_(reference_db) {
  set_mode(mode);
}

void Leveler::set_mode(LevelingMode mode) {
  const auto shape = shape_of(mode);
  // A zero slope marks off, so a value outside the enum also ends up as Off.
  mode_ = shape.slope == 0.0f ? LevelingMode::Off : mode;
  threshold_ = reference_ + shape.offset_db;
  slope_ = shape.slope;
  makeup_ = shape.makeup;
  if (mode_ == LevelingMode::Off) {
    state_.gain_db = 0.0f;
    state_.gain = 1.0f;
  }
}

void Leveler::set_reference(float reference_db) {
  reference_ = reference_db;
  threshold_ = reference_ + shape_of(mode_).offset_db;
}

void Leveler::process(std::span<float, FRAME_SAMPLES> frame) {
  if (mode_ == LevelingMode::Off) return;
  apply(state_, frame, {threshold_, slope_, LEVELER_ATTACK, LEVELER_RELEASE, makeup_});
}

}  // namespace zarnu::audio::dynamics
