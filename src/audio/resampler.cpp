#include "audio/resampler.hpp"

#include <algorithm>
#include <utility>

namespace zarnu::audio::resample {

Resampler::Resampler(CubicConverter converter, double base_ratio)
    : converter_(std::move(converter)),
      base_ratio_(base_ratio),
      // Room for a few chunks before the queues ever grow.
      input_queue_(4 * converter_.chunk()),
      output_queue_(4 * converter_.max_output()),
      chunk_out_(converter_.max_output()) {}

std::expected<Resampler, std::string> Resampler::make(uint32_t input_rate, uint32_t output_rate,
                                                      double max_relative) {
  if (input_rate > MAX_INPUT_RATE) return std::unexpected("input rate above 384000 Hz");
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  const std::size_t chunk = std::max<std::size_t>(input_rate / 100, MIN_CHUNK);
  auto converter = CubicConverter::create(ratio, max_relative, chunk);
  if (!converter) return std::unexpected(converter.error());
  return Resampler(std::move(*converter), ratio);
}

std::expected<Resampler, std::string> Resampler::adjustable(uint32_t input_rate,
                                                            uint32_t output_rate) {
  return make(input_rate, output_rate, MAX_RELATIVE);
}

std::expected<std::optional<Resampler>, std::string> Resampler::fixed(uint32_t input_rate,
                                                                      uint32_t output_rate) {
  if (input_rate == output_rate) return std::optional<Resampler>{};
  auto resampler = make(input_rate, output_rate, 1.0);
  if (!resampler) return std::unexpected(resampler.error());
  return std::optional<Resampler>{std::move(*resampler)};
}

bool Resampler::set_ratio(double relative) {
  const double r = std::clamp(relative, 1.0 / MAX_RELATIVE, MAX_RELATIVE);
  return converter_.set_target(base_ratio_ * r);
}

std::expected<void, std::string> Resampler::process(std::span<const float> samples) {
  input_queue_.append(samples);
  const std::size_t chunk = converter_.chunk();
  while (input_queue_.size() >= chunk) {
    auto written = converter_.process(input_queue_.front(chunk), chunk_out_);
    if (!written) return std::unexpected(written.error());
    input_queue_.consume(chunk);
    output_queue_.append(std::span<const float>(chunk_out_).first(*written));
  }
  return {};
}

bool Resampler::read_exact(std::size_t n, std::span<float> destination) {
  if (output_queue_.size() < n || destination.size() < n) return false;
  output_queue_.take(n, destination);
  return true;
}

std::size_t Resampler::read_up_to(std::size_t n, std::span<float> destination) {
  const std::size_t count = std::min({n, output_queue_.size(), destination.size()});
  output_queue_.take(count, destination);
  return count;
}

}  // namespace zarnu::audio::resample
