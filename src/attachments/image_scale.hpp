// Resampling RGBA pictures (straight alpha, averaged premultiplied) and the centred square.
#pragma once

#include <cstdint>
#include <functional>

#include <platform/image_decode.hpp>

namespace zarnu::attachments {

using Picture = platform::image::Picture;

enum class Filter : std::uint8_t {
  Area,      // each target pixel averages the source pixels it covers
  Triangle,  // bilinear, widened to the scale factor when shrinking
};

// `source` resampled to width × height (both at least 1).
Picture resample(const Picture& source, std::uint32_t width, std::uint32_t height, Filter filter);

// The RGBA row `y` (width × 4 bytes) of a picture read on demand, valid until the next
// call; each row is asked for at most once, in rising order.
using RowSource = std::function<const std::uint8_t*(std::uint32_t y)>;

// How much of a source maps onto the target, in source pixels, when its last column and
// row stand for less than a whole pixel; 0 for the whole source.
struct Extent {
  double width = 0;
  double height = 0;
};

// A picture of source_width × source_height given row by row, resampled as above; holds
// the result and a few rows, never the whole source.
Picture resample_rows(std::uint32_t source_width, std::uint32_t source_height, const RowSource& row,
                      std::uint32_t width, std::uint32_t height, Filter filter, Extent extent = {});

// The largest centred square of `source`: side min(width, height), offsets halved down.
Picture crop_centred_square(const Picture& source);

}  // namespace zarnu::attachments
