/*
 * Tests each pixel's centre against a rounded square, then against three bars, and writes one of
 * two colours; pixels outside the square keep the zeros the buffer starts with.
 */
#include "tray/icon.hpp"

#include <cmath>
#include <cstddef>

namespace zarnu::tray {

namespace {

constexpr std::uint8_t GREEN[4] = {52, 211, 153, 255};
constexpr std::uint8_t DARK[4] = {14, 16, 19, 255};

}  // namespace

// Every step in float, products in the order written, so that each pixel's decision is
// the same wherever it is drawn.
std::vector<std::uint8_t> draw_icon(std::uint32_t size) {
  std::vector<std::uint8_t> rgba(std::size_t{size} * size * 4, 0);
  const float s = static_cast<float>(size);
  const float c = s * 0.5f;
  const float r = 0.24f * s;
  const float k = c - r;
  const float w = 0.055f * s;
  const float r2 = r * r;

  const float x1 = 0.3f * s;
  const float h1 = (0.34f * s) * 0.5f;
  const float h2 = (0.62f * s) * 0.5f;
  const float x3 = 0.7f * s;
  const float h3 = (s * 0.46f) * 0.5f;

  std::size_t at = 0;
  for (std::uint32_t y = 0; y < size; ++y) {
    const float py = static_cast<float>(y) + 0.5f;
    const float dy = std::fabs(py - c);
    const float ey = dy - k;
    // The offset advances in the loop header, so a skipped pixel still moves it on.
    for (std::uint32_t x = 0; x < size; ++x, at += 4) {
      const float px = static_cast<float>(x) + 0.5f;
      const float dx = std::fabs(px - c);
      const float ex = dx - k;
      // Only where ex and ey are both positive does the corner circle decide. At size 32, k is
      // 8.32, so pixel (0, 0) has ex = ey = 7.18; the squares sum to about 103.1, above r2 at
      // about 59.0, and it stays transparent.
      const bool in_square = ey <= 0.0f || ex <= 0.0f || ex * ex + ey * ey <= r2;
      if (!in_square) continue;
      const bool in_bar = (std::fabs(px - x1) <= w && dy <= h1) || (dx <= w && dy <= h2) ||
                          (std::fabs(px - x3) <= w && dy <= h3);
      const std::uint8_t* colour = in_bar ? DARK : GREEN;
      for (int i = 0; i < 4; ++i) rgba[at + i] = colour[i];
    }
  }
  return rgba;
}

}  // namespace zarnu::tray
