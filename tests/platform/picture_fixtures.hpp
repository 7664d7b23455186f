// Pictures that claim large sizes in few bytes, for the tests of decoding memory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <platform/image_decode.hpp>

namespace platform::image::fixtures {

// A real PNG of 4000 × 4000 pixels of (10, 20, 30, 200), about 70 KB; its RGBA picture
// takes 64,000,000 bytes, 1 MiB inside the chat's limit.
inline const std::vector<std::uint8_t>& big_png() {
  static const std::vector<std::uint8_t> bytes = [] {
    Picture p{4000, 4000, std::vector<std::uint8_t>(64'000'000)};
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
      p.rgba[i] = 10, p.rgba[i + 1] = 20, p.rgba[i + 2] = 30, p.rgba[i + 3] = 200;
    }
    auto png = encode(p, Format::Png);
    if (!png) std::abort();
    return *png;
  }();
  return bytes;
}

// 118 bytes of BMP claiming width × height: 8-bit run-length coded with 15 colours, the
// first (90, 0, 0), its data ending the picture at once so that every pixel takes it.
inline std::vector<std::uint8_t> rle_bmp(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> b(118, 0);
  auto le = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  le(2, 118, 4), le(10, 114, 4), le(14, 40, 4), le(18, width, 4), le(22, height, 4);
  le(26, 1, 2), le(28, 8, 2), le(30, 1, 4) /* BI_RLE8 */, le(34, 4, 4), le(46, 15, 4);
  for (int i = 0; i < 15; ++i) b[54 + i * 4] = static_cast<std::uint8_t>(i), b[56 + i * 4] = 90;
  b[117] = 1;  // end of line, end of picture
  return b;
}

}  // namespace platform::image::fixtures
