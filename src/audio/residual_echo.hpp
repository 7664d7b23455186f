// Residual echo suppressor: per-bin gains on a short-time spectrum (square-root Hann,
// 50 % overlap, one frame of delay) that turn each bin down by the learnt leak of the
// canceller's echo estimate, never below a floor, and fill what they take with comfort
// noise shaped like the room's background, never louder than the bin it fills. While only
// the far end talks the estimate is over-subtracted, the more the less the canceller has
// reduced the echo, and the echo's tail is suppressed until the estimate falls silent.
// Until the canceller has shown that it removes the echo (a young filter, or one whose
// reference has just moved) each bin is also held below the recent far end, scaled down by
// the echo reduction shown so far, so the first words do not come back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/fft.hpp"
#include "audio/sample.hpp"

namespace zarnu::audio::residual {

class ResidualSuppressor {
 public:
  static constexpr std::size_t FRAME = FRAME_SAMPLES;
  static constexpr float FAR_ONLY_FLOOR = 0.1f;            // -20 dB
  static constexpr float DOUBLE_TALK_FLOOR = 0.31622776f;  // -10 dB
  static constexpr std::uint32_t NOISE_SEED = 0x12345678;
  static constexpr float YOUNG_FLOOR = 0.01f;  // -40 dB

  ResidualSuppressor();

  // `mic` is the canceller's output, cleaned in place; `echo` the canceller's estimate
  // (its input minus its output). Non-finite samples count as 0.
  void process(std::span<float, FRAME> mic, std::span<const float, FRAME> echo, bool far_only,
               bool far_active);
  // The far frame the canceller used for this microphone frame, and the share (0..1) of
  // the far envelope the echo may still hold after the canceller (0: no such bound);
  // before `process`.
  void push_far(std::span<const float, FRAME> far, float echo_share);
  // Forgets what was learnt; the comfort-noise generator and the far history carry on.
  void reset();
  // Forgets the leak alone: a canceller that starts or stops cleaning, while this one
  // runs on without a step in its gains.
  void relearn() {
    leak_ = 0.0f;
    leak_frames_ = 0;
  }

  float leak() const { return leak_; }
  std::span<const float, fft::BINS> gains() const { return gains_; }
  std::span<const float, fft::BINS> noise_floor() const { return noise_floor_; }

 private:
  void analyse(std::span<const float, FRAME> input, std::array<float, FRAME>& previous,
               std::array<fft::Bin, fft::BINS>& spectrum);
  std::uint32_t next_noise();

  fft::RealFft fft_;
  std::array<float, fft::SIZE> window_{};
  std::array<float, FRAME> prev_mic_{};
  std::array<float, FRAME> prev_echo_{};
  std::array<float, FRAME> prev_far_{};
  std::array<fft::Bin, fft::BINS> far_spectrum_{};
  std::array<float, fft::BINS> far_envelope_{};  // decaying peak of the far power per bin
  float far_share_ = 0.0f;                       // of the envelope the echo may still hold
  std::array<float, FRAME> overlap_{};
  std::array<float, FRAME> input_{};
  std::array<fft::Bin, fft::BINS> mic_spectrum_{};
  std::array<fft::Bin, fft::BINS> echo_spectrum_{};
  std::array<float, fft::SIZE> work_{};
  std::array<float, fft::BINS> gains_{};
  std::array<float, fft::BINS> smoothed_power_{};
  std::array<float, fft::BINS> noise_floor_{};
  float leak_ = 0.0f;
  std::uint32_t leak_frames_ = 0;  // learning frames since the last reset
  std::uint32_t noise_state_ = NOISE_SEED;
};

}  // namespace zarnu::audio::residual
