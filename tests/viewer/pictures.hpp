// Pictures for the video renderer's tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "viewer/decoded_frame.hpp"

namespace zarnu::viewer::testing {

using Rgb = std::array<std::uint8_t, 3>;

// Four solid quadrants: top-left, top-right, bottom-left, bottom-right.
inline std::shared_ptr<const DecodedFrame> quadrants(std::uint32_t width, std::uint32_t height,
                                                     std::array<Rgb, 4> colours,
                                                     std::uint64_t generation = 1) {
  Rgba rgba;
  rgba.data.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The lower half adds 2 and the right half adds 1, so the bottom-right quadrant is index 3.
      // Halves round down: at width 5 columns 0 and 1 are left and 2 to 4 are right, and a picture
      // one pixel wide shows only the right-hand colours.
      const Rgb& c = colours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
      // Widened before the multiplication, so the offset is not computed in 32 bits.
      std::uint8_t* px = &rgba.data[(static_cast<std::size_t>(y) * width + x) * 4];
      px[0] = c[0];
      px[1] = c[1];
      px[2] = c[2];
      px[3] = 255;
    }
  }
  return std::make_shared<const DecodedFrame>(
      DecodedFrame{width, height, generation, std::move(rgba)});
}

// One luma value, one chroma pair.
inline std::shared_ptr<const DecodedFrame> nv12_solid(std::uint32_t width, std::uint32_t height,
                                                      std::uint8_t y, std::uint8_t u,
                                                      std::uint8_t v,
                                                      std::uint64_t generation = 1) {
  Nv12 planes;
  planes.y.assign(static_cast<std::size_t>(width) * height, y);
  // Chroma sizes round up so that an odd last column or row still has a sample: 1921 × 1081 gives
  // 961 × 541 pairs.
  const std::size_t cw = (width + 1) / 2;
  const std::size_t ch = (height + 1) / 2;
  planes.uv.resize(cw * ch * 2);
  for (std::size_t i = 0; i < cw * ch; ++i) {
    planes.uv[2 * i] = u;
    planes.uv[2 * i + 1] = v;
  }
  return std::make_shared<const DecodedFrame>(
      DecodedFrame{width, height, generation, std::move(planes)});
}

// Compares red, green and blue only; the alpha in got[3] is ignored. The tolerance is inclusive,
// so 0 demands equal bytes.
inline bool near(const std::array<std::uint8_t, 4>& got, Rgb want, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(static_cast<int>(got[i]) - static_cast<int>(want[i])) > tolerance) return false;
  return true;
}

}  // namespace zarnu::viewer::testing
