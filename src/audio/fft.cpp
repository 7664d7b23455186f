#include "audio/fft.hpp"

#include <new>

#include <kiss_fftr.h>

namespace zarnu::audio::fft {

static_assert(sizeof(Bin) == sizeof(kiss_fft_cpx));

struct RealFft::Plans {
  kiss_fftr_cfg forward = nullptr;
  kiss_fftr_cfg inverse = nullptr;
  ~Plans() {
    if (forward) kiss_fftr_free(forward);
    if (inverse) kiss_fftr_free(inverse);
  }
};

RealFft::RealFft() : plans_(std::make_unique<Plans>()) {
  plans_->forward = kiss_fftr_alloc(static_cast<int>(SIZE), 0, nullptr, nullptr);
  plans_->inverse = kiss_fftr_alloc(static_cast<int>(SIZE), 1, nullptr, nullptr);
  if (!plans_->forward || !plans_->inverse) throw std::bad_alloc();
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::forward(std::span<const float, SIZE> time, std::span<Bin, BINS> bins) {
  kiss_fftr(plans_->forward, time.data(), reinterpret_cast<kiss_fft_cpx*>(bins.data()));
}

void RealFft::inverse(std::span<const Bin, BINS> bins, std::span<float, SIZE> time) {
  kiss_fftri(plans_->inverse, reinterpret_cast<const kiss_fft_cpx*>(bins.data()), time.data());
}

}  // namespace zarnu::audio::fft
