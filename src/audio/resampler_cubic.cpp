#include "audio/resampler_cubic.hpp"

#include <algorithm>
#include <cmath>

#include "audio/sample.hpp"

namespace zarnu::audio::resample {

namespace {

constexpr double BOUND_TOLERANCE = 1e-9;

float catmull_rom(float y0, float y1, float y2, float y3, float x) {
  const float a = -0.5f * y0 + 1.5f * y1 - 1.5f * y2 + 0.5f * y3;
  const float b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
  const float c = -0.5f * y0 + 0.5f * y2;
  return ((a * x + b) * x + c) * x + y1;
}

}  // namespace

std::expected<CubicConverter, std::string> CubicConverter::create(double ratio, double max_relative,
                                                                  std::size_t chunk) {
  if (!(ratio > 0.0)) return std::unexpected("ratio must be above 0");
  if (!std::isfinite(ratio)) return std::unexpected("ratio must be finite");
  if (!(max_relative >= 1.0) || !std::isfinite(max_relative))
    return std::unexpected("maximum relative ratio must be at least 1");
  if (chunk == 0) return std::unexpected("chunk must not be empty");
  return CubicConverter(ratio, max_relative, chunk);
}

CubicConverter::CubicConverter(double ratio, double max_relative, std::size_t chunk)
    : base_(ratio),
      max_relative_(max_relative),
      ratio_(ratio),
      target_(ratio),
      chunk_(chunk),
      max_output_(static_cast<std::size_t>(static_cast<double>(chunk) * ratio * max_relative) + 10),
      buffer_(HISTORY + chunk, 0.0f),
      position_(static_cast<double>(HISTORY)) {}

bool CubicConverter::set_target(double ratio) {
  if (!std::isfinite(ratio)) return false;
  const double relative = ratio / base_;
  if (relative < 1.0 / max_relative_ - BOUND_TOLERANCE ||
      relative > max_relative_ + BOUND_TOLERANCE)
    return false;
  target_ = ratio;
  return true;
}

std::expected<std::size_t, std::string> CubicConverter::process(std::span<const float> chunk,
                                                                std::span<float> out) {
  if (chunk.size() != chunk_) return std::unexpected("input is not one chunk");
  if (out.size() < max_output_) return std::unexpected("output buffer too small");
  std::transform(chunk.begin(), chunk.end(), buffer_.begin() + HISTORY,
                 [](float x) { return sanitize(x); });

  // Interpolation at i + x needs samples i - 1 .. i + 2.
  const double last = static_cast<double>(buffer_.size() - 3);
  const double start = ratio_;
  const double span = static_cast<double>(chunk_);
  std::size_t written = 0;
  while (position_ < last + 1.0) {
    const auto i = static_cast<std::size_t>(position_);
    if (written == out.size()) return std::unexpected("output buffer too small");
    const auto x = static_cast<float>(position_ - static_cast<double>(i));
    out[written++] = catmull_rom(buffer_[i - 1], buffer_[i], buffer_[i + 1], buffer_[i + 2], x);
    // The ratio moves from its old value to the target across the chunk.
    const double progress = std::clamp((position_ - static_cast<double>(HISTORY)) / span, 0.0, 1.0);
    const double ratio = start + (target_ - start) * progress;
    position_ += 1.0 / ratio;
  }
  ratio_ = target_;

  // Keep the last samples as history for the next chunk.
  const std::size_t keep_from = buffer_.size() - HISTORY;
  std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(keep_from), buffer_.end(),
            buffer_.begin());
  position_ -= static_cast<double>(keep_from);
  return written;
}

}  // namespace zarnu::audio::resample
