// Resampling RGBA pictures (straight alpha, averaged premultiplied) and the centred square.
#pragma once

#include <cstdint>

#include <platform/image_decode.hpp>

namespace zarnu::attachments {

using Picture = platform::image::Picture;

enum class Filter : std::uint8_t {
  Area,      // each target pixel averages the source pixels it covers
  Triangle,  // bilinear, widened to the scale factor when shrinking
};

// `source` resampled to width × height (both at least 1).
Picture resample(const Picture& source, std::uint32_t width, std::uint32_t height, Filter filter);

// The largest centred square of `source`: side min(width, height), offsets halved down.
Picture crop_centred_square(const Picture& source);

}  // namespace zarnu::attachments
