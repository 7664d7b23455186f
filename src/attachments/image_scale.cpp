#include "attachments/image_scale.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zarnu::attachments {

namespace {

// The source pixels and weights (summing to 1) behind one target pixel.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> taps(std::uint32_t source, std::uint32_t target, Filter filter) {
  std::vector<Taps> out(target);
  const double scale = static_cast<double>(source) / target;
  for (std::uint32_t t = 0; t < target; ++t) {
    double lo = 0;
    double hi = 0;
    double support = 0;
    double centre = (t + 0.5) * scale;
    if (filter == Filter::Area) {
      lo = t * scale;
      hi = (t + 1) * scale;
    } else {
      support = std::max(1.0, scale);
      lo = centre - support;
      hi = centre + support;
    }
    auto first = static_cast<std::int64_t>(std::floor(lo));
    auto last = static_cast<std::int64_t>(std::ceil(hi));  // exclusive
    first = std::clamp<std::int64_t>(first, 0, source - 1);
    last = std::clamp<std::int64_t>(last, first + 1, source);
    Taps& tap = out[t];
    tap.first = static_cast<std::uint32_t>(first);
    double sum = 0;
    for (std::int64_t i = first; i < last; ++i) {
      double w = 0;
      if (filter == Filter::Area) {
        w = std::min(hi, i + 1.0) - std::max(lo, static_cast<double>(i));
      } else {
        w = 1.0 - std::abs(i + 0.5 - centre) / support;
      }
      w = std::max(w, 0.0);
      tap.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {  // a target pixel between taps: the nearest source pixel
      std::fill(tap.weights.begin(), tap.weights.end(), 0.0f);
      tap.weights.front() = 1.0f;
      sum = 1;
    }
    for (float& w : tap.weights) w = static_cast<float>(w / sum);
  }
  return out;
}

// Premultiplied float pixels, 4 channels each.
struct Plane {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> px;
};

// The horizontal pass straight from the bytes, premultiplying on the way, so that no
// float copy of the whole source is made.
Plane horizontal(const Picture& in, std::uint32_t width, Filter filter) {
  auto columns = taps(in.width, width, filter);
  Plane out{width, in.height, std::vector<float>(std::size_t{width} * in.height * 4)};
  for (std::uint32_t y = 0; y < in.height; ++y) {
    const std::uint8_t* row = in.rgba.data() + std::size_t{y} * in.width * 4;
    float* dst = out.px.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& tap = columns[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const std::uint8_t* s = row + (std::size_t{tap.first} + k) * 4;
        const float wa = tap.weights[k] * (s[3] / 255.0f);
        acc[0] += s[0] * wa;
        acc[1] += s[1] * wa;
        acc[2] += s[2] * wa;
        acc[3] += s[3] * tap.weights[k];
      }
      std::copy_n(acc, 4, dst + std::size_t{x} * 4);
    }
  }
  return out;
}

Plane vertical(const Plane& in, std::uint32_t height, Filter filter) {
  auto rows = taps(in.height, height, filter);
  const std::size_t stride = std::size_t{in.width} * 4;
  Plane out{in.width, height, std::vector<float>(stride * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& tap = rows[y];
    float* dst = out.px.data() + y * stride;
    for (std::size_t k = 0; k < tap.weights.size(); ++k) {
      const float* src = in.px.data() + (tap.first + k) * stride;
      const float w = tap.weights[k];
      for (std::size_t i = 0; i < stride; ++i) dst[i] += src[i] * w;
    }
  }
  return out;
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

Picture resample(const Picture& source, std::uint32_t width, std::uint32_t height, Filter filter) {
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  if (source.width == width && source.height == height) return source;
  if (source.width == 0 || source.height == 0) return {};

  Plane plane = vertical(horizontal(source, width, filter), height, filter);

  Picture out{width, height, std::vector<std::uint8_t>(plane.px.size())};
  for (std::size_t i = 0; i < plane.px.size(); i += 4) {
    float a = plane.px[i + 3];
    std::uint8_t alpha = to_byte(a);
    out.rgba[i + 3] = alpha;
    if (alpha == 0) continue;
    for (int c = 0; c < 3; ++c) out.rgba[i + c] = to_byte(plane.px[i + c] / (a / 255.0f));
  }
  return out;
}

Picture crop_centred_square(const Picture& source) {
  std::uint32_t side = std::min(source.width, source.height);
  if (side == 0 || (source.width == side && source.height == side)) return source;
  std::uint32_t left = (source.width - side) / 2;
  std::uint32_t top = (source.height - side) / 2;
  Picture out{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
  for (std::uint32_t y = 0; y < side; ++y) {
    const std::uint8_t* src =
        source.rgba.data() + ((std::size_t{top} + y) * source.width + left) * 4;
    std::copy_n(src, std::size_t{side} * 4, out.rgba.data() + std::size_t{y} * side * 4);
  }
  return out;
}

}  // namespace zarnu::attachments
