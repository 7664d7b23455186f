// Frame levels in dB relative to full scale.
#pragma once

#include <span>

namespace zarnu::audio::dynamics {

inline constexpr float SILENCE_DB = -90.0f;

// 20·log10(RMS): -90 for silence or no samples, then clamped to [-60, 0] (a level that is
// not a number gives -60).
float frame_level_db(std::span<const float> samples);

// 20·log10(RMS) with a floor of -90 (silence, no samples or a non-finite energy), not
// clamped above: the level the speech detector's users hand it.
float level_db(std::span<const float> samples);

}  // namespace zarnu::audio::dynamics
