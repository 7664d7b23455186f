#include "attachments/image_scale.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

namespace zarnu::attachments {

namespace {

// Where target pixel t of `target` takes its source pixels, out of `source`.
struct Reach {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  double lo = 0, hi = 0, centre = 0, support = 0;
};

// `extent`: the source pixels that map onto the target, at most `source`.
Reach reach(std::uint32_t source, double extent, std::uint32_t target, std::uint32_t t,
            Filter filter) {
  Reach r;
  const double scale = extent / target;
  r.centre = (t + 0.5) * scale;
  if (filter == Filter::Area) {
    r.lo = t * scale;
    r.hi = (t + 1) * scale;
  } else {
    r.support = std::max(1.0, scale);
    r.lo = r.centre - r.support;
    r.hi = r.centre + r.support;
  }
  auto first = static_cast<std::int64_t>(std::floor(r.lo));
  auto last = static_cast<std::int64_t>(std::ceil(r.hi));  // exclusive
  first = std::clamp<std::int64_t>(first, 0, source - 1);
  last = std::clamp<std::int64_t>(last, first + 1, source);
  r.first = static_cast<std::uint32_t>(first);
  r.count = static_cast<std::uint32_t>(last - first);
  return r;
}

// Appends the weights (summing to 1) of the source pixels behind one target pixel.
void add_weights(const Reach& r, Filter filter, std::vector<float>& out) {
  const std::size_t start = out.size();
  double sum = 0;
  for (std::uint32_t k = 0; k < r.count; ++k) {
    const double i = static_cast<double>(r.first) + k;
    double w = 0;
    if (filter == Filter::Area) {
      w = std::min(r.hi, i + 1.0) - std::max(r.lo, i);
    } else {
      w = 1.0 - std::abs(i + 0.5 - r.centre) / r.support;
    }
    w = std::max(w, 0.0);
    out.push_back(static_cast<float>(w));
    sum += w;
  }
  if (sum <= 0) {  // a target pixel between taps: the nearest source pixel
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), 0.0f);
    out[start] = 1.0f;
    sum = 1;
  }
  for (std::size_t k = start; k < out.size(); ++k) out[k] = static_cast<float>(out[k] / sum);
}

// The taps of every target column, in one array.
struct Columns {
  struct Span {
    std::uint32_t first = 0;   // source column of the first weight
    std::uint32_t count = 0;   // weights
    std::uint32_t offset = 0;  // of the first weight in `weights`
  };
  std::vector<Span> spans;
  std::vector<float> weights;
};

Columns columns(std::uint32_t source, double extent, std::uint32_t target, Filter filter) {
  Columns c;
  c.spans.reserve(target);
  std::uint32_t total = 0;
  for (std::uint32_t t = 0; t < target; ++t) {
    const Reach r = reach(source, extent, target, t, filter);
    c.spans.push_back({r.first, r.count, total});
    total += r.count;
  }
  c.weights.reserve(total);
  for (std::uint32_t t = 0; t < target; ++t)
    add_weights(reach(source, extent, target, t, filter), filter, c.weights);
  return c;
}

// One source row scaled to the target width: premultiplied float pixels, 4 channels each.
void horizontal(const std::uint8_t* row, const Columns& columns, float* dst) {
  for (std::size_t x = 0; x < columns.spans.size(); ++x) {
    const Columns::Span& span = columns.spans[x];
    const float* weights = columns.weights.data() + span.offset;
    float acc[4] = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < span.count; ++k) {
      const std::uint8_t* s = row + (std::size_t{span.first} + k) * 4;
      const float wa = weights[k] * (s[3] / 255.0f);
      acc[0] += s[0] * wa;
      acc[1] += s[1] * wa;
      acc[2] += s[2] * wa;
      acc[3] += s[3] * weights[k];
    }
    std::copy_n(acc, 4, dst + x * 4);
  }
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Straight-alpha bytes of one finished row of premultiplied sums.
void finish(const float* px, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; i += 4) {
    float a = px[i + 3];
    std::uint8_t alpha = to_byte(a);
    out[i + 3] = alpha;
    if (alpha == 0) continue;
    for (int c = 0; c < 3; ++c) out[i + c] = to_byte(px[i + c] / (a / 255.0f));
  }
}

}  // namespace

Picture resample(const Picture& source, std::uint32_t width, std::uint32_t height, Filter filter) {
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  if (source.width == width && source.height == height) return source;
  const std::size_t stride = std::size_t{source.width} * 4;
  return resample_rows(
      source.width, source.height, [&](std::uint32_t y) { return source.rgba.data() + y * stride; },
      width, height, filter);
}

// Each source row is scaled to the target width once and added, with its weight, to the
// sums of the target rows it falls into; a target row is written once its last source row
// is in. Adding in rising source order keeps the sums exactly those of a whole-plane pass.
Picture resample_rows(std::uint32_t source_width, std::uint32_t source_height, const RowSource& row,
                      std::uint32_t width, std::uint32_t height, Filter filter, Extent extent) {
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  if (source_width == 0 || source_height == 0) return {};
  auto within = [](double e, std::uint32_t side) {
    return e > 0 && e < side ? e : static_cast<double>(side);
  };
  const double extent_w = within(extent.width, source_width);
  const double extent_h = within(extent.height, source_height);

  const Columns across = columns(source_width, extent_w, width, filter);
  const std::size_t stride = std::size_t{width} * 4;
  Picture out{width, height, std::vector<std::uint8_t>(stride * height)};
  std::vector<float> line(stride);
  // The target rows begun and not yet written, from the first of them on.
  struct Open {
    Reach reach;
    std::vector<float> weights;
    std::vector<float> sums;
  };
  std::deque<Open> open;
  std::uint32_t first_open = 0;
  std::uint32_t next_target = 0;
  Reach next = reach(source_height, extent_h, height, 0, filter);
  for (std::uint32_t y = 0; y < source_height && first_open < height; ++y) {
    while (next_target < height && next.first <= y) {
      Open& o = open.emplace_back(Open{next, {}, std::vector<float>(stride, 0.0f)});
      add_weights(o.reach, filter, o.weights);
      if (++next_target < height)
        next = reach(source_height, extent_h, height, next_target, filter);
    }
    if (open.empty()) continue;  // no target row takes this source row
    horizontal(row(y), across, line.data());
    for (Open& o : open) {
      if (y < o.reach.first || y >= o.reach.first + o.reach.count) continue;
      const float w = o.weights[y - o.reach.first];
      for (std::size_t k = 0; k < stride; ++k) o.sums[k] += line[k] * w;
    }
    while (!open.empty() && open.front().reach.first + open.front().reach.count <= y + 1) {
      finish(open.front().sums.data(), stride, out.rgba.data() + first_open * stride);
      open.pop_front();
      ++first_open;
    }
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
