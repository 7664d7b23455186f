#pragma once

// Asynchronous-ratio rate converter for one channel: fixed-size input chunks, cubic
// (Catmull-Rom) interpolation between input samples, and a ratio that may change between
// chunks; a new ratio is reached gradually across the next chunk, so the output has no step.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zarnu::audio::resample {

class CubicConverter {
 public:
  // ratio = output rate / input rate; the target may later move within
  // [ratio / max_relative, ratio * max_relative].
  static std::expected<CubicConverter, std::string> create(double ratio, double max_relative,
                                                           std::size_t chunk);

  // Converts exactly one chunk of input into `out`; returns the number of samples written.
  std::expected<std::size_t, std::string> process(std::span<const float> chunk,
                                                  std::span<float> out);
  // Reports whether the ratio lies within the bounds and was taken.
  bool set_target(double ratio);

  double ratio() const { return ratio_; }
  double target() const { return target_; }
  std::size_t chunk() const { return chunk_; }
  // The most samples one chunk can give.
  std::size_t max_output() const { return max_output_; }

 private:
  static constexpr std::size_t HISTORY = 3;

  CubicConverter(double ratio, double max_relative, std::size_t chunk);

  double base_;
  double max_relative_;
  double ratio_;
  double target_;
  std::size_t chunk_;
  std::size_t max_output_;
  std::vector<float> buffer_;  // HISTORY samples of the previous chunk, then this chunk
  double position_;            // read position in buffer_, in input samples
};

}  // namespace zarnu::audio::resample
