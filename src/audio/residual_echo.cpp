#include "audio/residual_echo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <numbers>
#include "audio/sample.hpp"

namespace zarnu::audio::residual {

namespace {

constexpr std::size_t N = fft::SIZE;
constexpr std::size_t K = fft::BINS;
constexpr float INV_N = 1.0f / static_cast<float>(N);

constexpr float LEAK_RATE = 0.05f;
constexpr float FALL_RATE = 0.6f;
constexpr float RISE_RATE = 0.15f;
constexpr float NOISE_CREEP = 1.002f;
constexpr float COMFORT_SCALE = 1.5f;
// While only the far end talks the echo estimate is subtracted twice over, more while the
// canceller's echo reduction (10·log10(1 + 1 / leak)) is below REDUCTION_GOAL: the factor
// grows with the amplitude ratio still missing, up to MAX_OVER_SUBTRACTION.
constexpr float OVER_SUBTRACTION = 2.0f;
constexpr float MAX_OVER_SUBTRACTION = 12.0f;
constexpr float REDUCTION_GOAL = 1000.0f;  // 30 dB

// The far envelope falls by 0.5 dB a frame (15 dB over the canceller's 300 ms reach), so
// an echo arriving late or ringing on stays under it; the echo is taken to be at most as
// loud as the far end (0 dB coupling) and is subtracted twice over.
constexpr float ENVELOPE_DECAY = 0.89125094f;
constexpr float YOUNG_OVER_SUBTRACTION = 2.0f;

// The echo estimate's mean square from which its frame counts as sounding (-60 dB).
constexpr double SOUNDING_ESTIMATE = 1e-6;

float far_only_over_subtraction(float leak) {
  const float missing = std::sqrt(REDUCTION_GOAL * leak / (1.0f + leak));
  return OVER_SUBTRACTION * std::clamp(missing, 1.0f, MAX_OVER_SUBTRACTION / OVER_SUBTRACTION);
}

float norm(fft::Bin b) {
  return b.real() * b.real() + b.imag() * b.imag();
}

}  // namespace

ResidualSuppressor::ResidualSuppressor() {
  for (std::size_t n = 0; n < N; ++n) {
    const double c = std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / N);
    window_[n] = static_cast<float>(std::sqrt(0.5 - 0.5 * c));
  }
  gains_.fill(1.0f);
}

void ResidualSuppressor::push_far(std::span<const float, FRAME> far, float echo_share) {
  analyse(far, prev_far_, far_spectrum_);
  for (std::size_t k = 0; k < K; ++k)
    far_envelope_[k] = std::max(norm(far_spectrum_[k]), far_envelope_[k] * ENVELOPE_DECAY);
  far_share_ = std::isfinite(echo_share) ? std::clamp(echo_share, 0.0f, 1.0f) : 1.0f;
}

void ResidualSuppressor::reset() {
  prev_mic_.fill(0.0f);
  prev_echo_.fill(0.0f);
  overlap_.fill(0.0f);
  smoothed_power_.fill(0.0f);
  noise_floor_.fill(0.0f);
  gains_.fill(1.0f);
  leak_ = 0.0f;
  leak_frames_ = 0;
}

std::uint32_t ResidualSuppressor::next_noise() {
  std::uint32_t x = noise_state_;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  noise_state_ = x;
  return x;
}

void ResidualSuppressor::analyse(std::span<const float, FRAME> input,
                                 std::array<float, FRAME>& previous,
                                 std::array<fft::Bin, K>& spectrum) {
  for (std::size_t i = 0; i < FRAME; ++i) {
    work_[i] = previous[i] * window_[i];
    previous[i] = sanitize(input[i]);
    work_[FRAME + i] = previous[i] * window_[FRAME + i];
  }
  fft_.forward(work_, spectrum);
}

void ResidualSuppressor::process(std::span<float, FRAME> mic, std::span<const float, FRAME> echo,
                                 bool far_only, bool far_active) {
  for (std::size_t i = 0; i < FRAME; ++i) input_[i] = sanitize(mic[i]);
  analyse(input_, prev_mic_, mic_spectrum_);
  analyse(echo, prev_echo_, echo_spectrum_);

  double sm = 0.0, se = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    sm += norm(mic_spectrum_[k]);
    se += norm(echo_spectrum_[k]);
  }
  if (far_only && far_active && se > 1e-9) {
    // A running mean over the first learning frames, so a fresh leak is not held near 0.
    if (leak_frames_ < UINT32_MAX) ++leak_frames_;
    const float rate = std::max(LEAK_RATE, 1.0f / static_cast<float>(leak_frames_));
    leak_ += rate * (static_cast<float>(std::min(sm / se, 1.0)) - leak_);
  }

  // The echo reaches the microphone after the far end has fallen silent: while only the far
  // end talks, a frame whose estimate still sounds is suppressed as well (nothing is learnt).
  bool suppressing = far_active;
  if (far_only && !far_active) {
    double estimate = 0.0;
    for (float x : prev_echo_) estimate += static_cast<double>(x) * x;
    suppressing = estimate / FRAME >= SOUNDING_ESTIMATE;
  }

  const float floor = far_only ? FAR_ONLY_FLOOR : DOUBLE_TALK_FLOOR;
  const float echo_weight = (far_only ? far_only_over_subtraction(leak_) : 1.0f) * leak_;
  float state_check = 0.0f;
  for (std::size_t k = 0; k < K; ++k) {
    const float power = norm(mic_spectrum_[k]);
    float target = 1.0f;
    if (suppressing)
      target =
          std::clamp(1.0f - norm(echo_spectrum_[k]) * echo_weight / (power + 1e-12f), floor, 1.0f);
    if (far_share_ > 0.0f) {
      const float bound = YOUNG_OVER_SUBTRACTION * far_share_ * far_envelope_[k];
      target = std::min(target, std::clamp(1.0f - bound / (power + 1e-12f), YOUNG_FLOOR, 1.0f));
    }
    // The background is the minimum of the smoothed power over every frame: frames without
    // far sound still carry the echo's delayed tail, and a floor learnt from them made the
    // comfort noise louder than the echo it replaced.
    float& smoothed = smoothed_power_[k];
    smoothed = smoothed == 0.0f ? power : 0.9f * smoothed + 0.1f * power;
    float& noise = noise_floor_[k];
    noise = (smoothed < noise || noise == 0.0f) ? smoothed : noise * NOISE_CREEP;
    float& gain = gains_[k];
    gain += (target - gain) * (gain > target ? FALL_RATE : RISE_RATE);

    const float u1 = 2.0f * static_cast<float>(next_noise()) / 4294967296.0f - 1.0f;
    const float u2 = 2.0f * static_cast<float>(next_noise()) / 4294967296.0f - 1.0f;
    const float length = std::max(std::sqrt(u1 * u1 + u2 * u2), 1e-6f);
    // Never more noise than the bin itself holds, so a floor learnt above a quiet moment
    // does not make the output louder than its input.
    const float comfort = std::min(noise_floor_[k] * COMFORT_SCALE, power);
    const float amplitude = std::sqrt(std::max((1.0f - gain * gain) * comfort, 0.0f));
    mic_spectrum_[k] =
        gain * mic_spectrum_[k] + fft::Bin(amplitude * u1 / length, amplitude * u2 / length);
    state_check += gain + smoothed_power_[k] + noise_floor_[k] + far_envelope_[k];
  }
  mic_spectrum_[0].imag(0.0f);
  mic_spectrum_[K - 1].imag(0.0f);
  fft_.inverse(mic_spectrum_, work_);

  bool finite = std::isfinite(state_check) && std::isfinite(leak_);
  for (std::size_t i = 0; i < FRAME; ++i) {
    mic[i] = work_[i] * window_[i] * INV_N + overlap_[i];
    overlap_[i] = work_[FRAME + i] * window_[FRAME + i] * INV_N;
    finite = finite && std::isfinite(mic[i]) && std::isfinite(overlap_[i]);
  }
  // A state that left the finite range (overflowing input) starts over; the frame
  // passes as it came in.
  if (!finite) {
    reset();
    far_envelope_.fill(0.0f);
    prev_far_.fill(0.0f);
    std::copy(input_.begin(), input_.end(), mic.begin());
  }
}

}  // namespace zarnu::audio::residual
