/*
 * Wraps one forward and one inverse real FFT plan together with the two buffers they were planned
 * on. Each transform copies the caller's data into its buffer, executes the plan and copies the
 * result out. All planning and plan destruction takes one process-wide lock, while execution does
 * not. Since every call writes the object's own buffers, one RealFft must not run two transforms
 * at once.
 */
#include "audio/fft.hpp"

#include <algorithm>
#include <mutex>
#include <new>

#include <fftw3.h>

namespace zarnu::audio::fft {

static_assert(sizeof(Bin) == sizeof(fftwf_complex));

namespace {

// FFTW's planner is not thread-safe; executing plans is.
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// Plans made once with FFTW_MEASURE on buffers of their own; every transform copies
// through them, so callers' arrays need no particular alignment.
struct RealFft::Plans {
  float* time = nullptr;
  fftwf_complex* bins = nullptr;
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
  ~Plans() {
    std::lock_guard guard(planner_lock());
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
    if (time) fftwf_free(time);
    if (bins) fftwf_free(bins);
  }
};

RealFft::RealFft() : plans_(std::make_unique<Plans>()) {
  std::lock_guard guard(planner_lock());
  auto& p = *plans_;
  p.time = fftwf_alloc_real(SIZE);
  p.bins = fftwf_alloc_complex(BINS);
  // Throwing here is leak-free: the guard unlocks first, then plans_ is destroyed and ~Plans takes
  // the same non-recursive lock to free whatever was made.
  if (!p.time || !p.bins) throw std::bad_alloc();
  p.forward = fftwf_plan_dft_r2c_1d(static_cast<int>(SIZE), p.time, p.bins, FFTW_MEASURE);
  p.inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(SIZE), p.bins, p.time, FFTW_MEASURE);
  if (!p.forward || !p.inverse) throw std::bad_alloc();
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::forward(std::span<const float, SIZE> time, std::span<Bin, BINS> bins) {
  auto& p = *plans_;
  std::copy(time.begin(), time.end(), p.time);
  fftwf_execute(p.forward);
  std::copy_n(reinterpret_cast<const Bin*>(p.bins), BINS, bins.begin());
}

void RealFft::inverse(std::span<const Bin, BINS> bins, std::span<float, SIZE> time) {
  auto& p = *plans_;
  // FFTW's complex-to-real transform may overwrite its input, so it works on this copy and the
  // caller's bins stay intact.
  std::copy(bins.begin(), bins.end(), reinterpret_cast<Bin*>(p.bins));
  fftwf_execute(p.inverse);
  std::copy_n(p.time, SIZE, time.begin());
}

}  // namespace zarnu::audio::fft
