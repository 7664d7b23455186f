// Real 960-point transforms (481 bins) over FFTW (single precision), planned once.
//
// forward: 960 samples -> 481 complex bins (bins 0 and 480 real).
// inverse: 481 bins -> 960 samples, unnormalised (a round trip scales by 960).
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace zarnu::audio::fft {

inline constexpr std::size_t SIZE = 960;
inline constexpr std::size_t BINS = SIZE / 2 + 1;

using Bin = std::complex<float>;

class RealFft {
 public:
  // Plans both directions; throws std::bad_alloc when the plans cannot be made.
  RealFft();
  ~RealFft();
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;

  void forward(std::span<const float, SIZE> time, std::span<Bin, BINS> bins);
  // Only reads `bins`; the caller zeroes the imaginary parts of bins 0 and 480.
  void inverse(std::span<const Bin, BINS> bins, std::span<float, SIZE> time);

 private:
  struct Plans;
  std::unique_ptr<Plans> plans_;
};

}  // namespace zarnu::audio::fft
