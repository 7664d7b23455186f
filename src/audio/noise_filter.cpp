#include "audio/noise_filter.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <vector>

#include <speex/speex_preprocess.h>

namespace zarnu::audio::pipeline {

namespace {

// Speech band of the voice probability, in bins of the preprocessor's spectrum.
constexpr double BAND_LOW_HZ = 200.0;
constexpr double BAND_HIGH_HZ = 4000.0;
// The probability is a logistic curve over the band's power above the noise estimate (dB):
// one half at MIDPOINT_DB, steady noise (about 0 dB) well below 0.3, speech well above 0.7.
constexpr double MIDPOINT_DB = 4.0;
constexpr double WIDTH_DB = 1.0;

}  // namespace

struct NoiseFilter::State {
  SpeexPreprocessState* speex = nullptr;
  std::array<spx_int16_t, FRAME_SAMPLES> buffer{};
  std::vector<spx_int32_t> power;  // the frame's power spectrum
  std::vector<spx_int32_t> noise;  // the preprocessor's noise estimate
  std::size_t band_low = 0;
  std::size_t band_high = 0;
  ~State() {
    if (speex) speex_preprocess_state_destroy(speex);
  }
};

NoiseFilter::NoiseFilter() : state_(std::make_unique<State>()) {
  state_->speex =
      speex_preprocess_state_init(static_cast<int>(FRAME_SAMPLES), static_cast<int>(SAMPLE_RATE));
  if (!state_->speex) throw std::bad_alloc();
  spx_int32_t on = 1, off = 0;
  speex_preprocess_ctl(state_->speex, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state_->speex, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state_->speex, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  spx_int32_t size = 0, noise_size = 0;
  speex_preprocess_ctl(state_->speex, SPEEX_PREPROCESS_GET_PSD_SIZE, &size);
  speex_preprocess_ctl(state_->speex, SPEEX_PREPROCESS_GET_NOISE_PSD_SIZE, &noise_size);
  const auto n = static_cast<std::size_t>(std::max<spx_int32_t>(std::min(size, noise_size), 1));
  state_->power.assign(n, 0);
  state_->noise.assign(n, 0);
  // The spectrum covers 0 .. 24 kHz in n bins.
  const double hz_per_bin = SAMPLE_RATE / 2.0 / static_cast<double>(n);
  state_->band_low = std::min(n - 1, static_cast<std::size_t>(BAND_LOW_HZ / hz_per_bin));
  state_->band_high =
      std::clamp(static_cast<std::size_t>(BAND_HIGH_HZ / hz_per_bin), state_->band_low + 1, n);
}

NoiseFilter::~NoiseFilter() = default;
NoiseFilter::NoiseFilter(NoiseFilter&&) noexcept = default;
NoiseFilter& NoiseFilter::operator=(NoiseFilter&&) noexcept = default;

void NoiseFilter::warm_up() {
  std::array<float, FRAME_SAMPLES> frame{};
  for (int n = 0; n < WARM_UP_FRAMES; ++n) {
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
      frame[i] = n % 2 == 0 ? static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 220.0 *
                                                                static_cast<double>(i) / 48000.0))
                            : 0.0f;
    }
    denoise_frame(*this, frame);
  }
}

float denoise_frame(NoiseFilter& filter, std::span<float, FRAME_SAMPLES> frame) {
  auto& s = *filter.state_;
  // to_i16 scales by 32768, saturates and maps non-finite samples to 0.
  for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) s.buffer[i] = to_i16(frame[i]);
  speex_preprocess_run(s.speex, s.buffer.data());
  for (std::size_t i = 0; i < FRAME_SAMPLES; ++i)
    frame[i] = std::clamp(static_cast<float>(s.buffer[i]) / 32768.0f, -1.0f, 1.0f);

  // The preprocessor's own probability is smoothed over many frames and reads well above
  // one half on plain noise; this one compares the frame's speech band with the noise
  // estimate.
  speex_preprocess_ctl(s.speex, SPEEX_PREPROCESS_GET_PSD, s.power.data());
  speex_preprocess_ctl(s.speex, SPEEX_PREPROCESS_GET_NOISE_PSD, s.noise.data());
  double power = 0.0, noise = 0.0;
  for (std::size_t k = s.band_low; k < s.band_high; ++k) {
    power += static_cast<double>(s.power[k]);
    noise += static_cast<double>(s.noise[k]);
  }
  const double snr_db = 10.0 * std::log10((power + 1.0) / (noise + 1.0));
  const double p = 1.0 / (1.0 + std::exp(-(snr_db - MIDPOINT_DB) / WIDTH_DB));
  return std::isfinite(p) ? static_cast<float>(p) : 0.0f;
}

}  // namespace zarnu::audio::pipeline
