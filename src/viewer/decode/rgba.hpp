// Planar 4:2:0 to RGBA, limited-range BT.601: libyuv's conversion for the pictures, and the
// formula in 32-bit floating point, one pixel at a time, as the reference it is held to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zarnu::viewer::decode {

// A picture in three planes; chroma at half the resolution in both directions.
struct I420View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t y_stride = 0;
  std::size_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Fills `out` with R, G, B, 255 per pixel; false (nothing written) unless it holds exactly
// width × height × 4 bytes. libyuv's fixed-point conversion: each colour within 3 of
// `i420_to_rgba_reference`'s.
bool i420_to_rgba(const I420View& picture, std::span<std::uint8_t> out);

// The formula with fused multiply-adds for the chroma terms, one pixel at a time.
bool i420_to_rgba_reference(const I420View& picture, std::span<std::uint8_t> out);

}  // namespace zarnu::viewer::decode
