#include "audio/noise_filter.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

#include <speex/speex_preprocess.h>

namespace zarnu::audio::pipeline {

struct NoiseFilter::State {
  SpeexPreprocessState* speex = nullptr;
  std::array<spx_int16_t, FRAME_SAMPLES> buffer{};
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
  spx_int32_t percent = 0;
  speex_preprocess_ctl(s.speex, SPEEX_PREPROCESS_GET_PROB, &percent);
  for (std::size_t i = 0; i < FRAME_SAMPLES; ++i)
    frame[i] = std::clamp(static_cast<float>(s.buffer[i]) / 32768.0f, -1.0f, 1.0f);
  return std::clamp(static_cast<float>(percent) / 100.0f, 0.0f, 1.0f);
}

}  // namespace zarnu::audio::pipeline
