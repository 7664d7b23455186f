// Noise filter: removes steady background noise from the microphone and tells how likely
// the frame holds speech. The suppressor is speexdsp's preprocessor (denoise only, its own
// gain control off) on 480-sample frames at 48 kHz on the 16-bit scale.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/sample.hpp"

namespace zarnu::audio::pipeline {

class NoiseFilter {
 public:
  static constexpr int WARM_UP_FRAMES = 100;

  // A fresh suppressor; throws std::bad_alloc when it cannot be made.
  NoiseFilter();
  ~NoiseFilter();
  NoiseFilter(NoiseFilter&&) noexcept;
  NoiseFilter& operator=(NoiseFilter&&) noexcept;

  // 100 frames, alternately a 220 Hz tone of amplitude 0.2 and silence, output discarded.
  void warm_up();

 private:
  friend float denoise_frame(NoiseFilter& filter, std::span<float, FRAME_SAMPLES> frame);

  struct State;
  std::unique_ptr<State> state_;
};

// Cleans the frame in place (samples clamped to [-1, 1]) and returns the speech
// probability, 0..1.
float denoise_frame(NoiseFilter& filter, std::span<float, FRAME_SAMPLES> frame);

}  // namespace zarnu::audio::pipeline
