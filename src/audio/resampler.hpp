#pragma once

// One channel of float samples from one rate to another. Input is converted in chunks of
// 10 ms (at least 32 samples); leftover input waits for the next call, converted output
// waits in a queue until it is read. The adjustable kind lets its ratio be trimmed by up
// to 1 % either way while it runs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/resampler_cubic.hpp"
#include "audio/resampler_queue.hpp"

namespace zarnu::audio::resample {

class Resampler {
 public:
  static constexpr double MAX_RELATIVE = 1.01;
  static constexpr std::size_t MIN_CHUNK = 32;
  // Higher input rates are refused: their chunks and queues would be out of proportion.
  static constexpr uint32_t MAX_INPUT_RATE = 384000;

  // Fails with the converter's text when the ratio is not a positive finite number.
  static std::expected<Resampler, std::string> adjustable(uint32_t input_rate,
                                                          uint32_t output_rate);
  // Nothing when the rates are equal.
  static std::expected<std::optional<Resampler>, std::string> fixed(uint32_t input_rate,
                                                                    uint32_t output_rate);

  // Trims the ratio to base × clamp(relative, 1/1.01, 1.01) from the next chunk on;
  // reports whether the converter took it.
  bool set_ratio(double relative);
  std::expected<void, std::string> process(std::span<const float> samples);
  // Moves exactly n samples when at least n are queued; otherwise moves nothing.
  bool read_exact(std::size_t n, std::span<float> destination);
  // Moves min(n, queued) samples, oldest first.
  std::size_t read_up_to(std::size_t n, std::span<float> destination);

  double base_ratio() const { return base_ratio_; }
  double target_ratio() const { return converter_.target(); }
  std::size_t chunk() const { return converter_.chunk(); }
  std::size_t queued_input() const { return input_queue_.size(); }
  std::size_t queued_output() const { return output_queue_.size(); }

 private:
  Resampler(CubicConverter converter, double base_ratio);
  static std::expected<Resampler, std::string> make(uint32_t input_rate, uint32_t output_rate,
                                                    double max_relative);

  CubicConverter converter_;
  double base_ratio_;
  SampleQueue input_queue_;
  SampleQueue output_queue_;
  std::vector<float> chunk_out_;
};

}  // namespace zarnu::audio::resample
