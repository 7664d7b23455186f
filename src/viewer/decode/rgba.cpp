/*
 * Converts planar 4:2:0 pictures to four bytes a pixel in two ways: through libyuv, and by a
 * scalar formula that goes through convert_row() and pixel(). Both entry points refuse an output
 * of the wrong size before writing. The libyuv path hands sizes beyond int over to the formula.
 */
#include "viewer/decode/rgba.hpp"

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace zarnu::viewer::decode {

namespace {

// KY stretches luma's 16 to 235 to the full byte range: 219 × 1.1643835 is about 255. The other
// factors weigh chroma's distance from 128.
constexpr float KY = 1.1643835f;
constexpr float KRV = 1.5960267f;
constexpr float KGU = 0.39176223f;
constexpr float KGV = 0.81296754f;
constexpr float KBU = 2.017232f;

bool fits(const I420View& picture, std::span<std::uint8_t> out) {
  return out.size() == static_cast<std::size_t>(picture.width) * picture.height * 4;
}

// Clamped first, because a float outside the byte range has no defined conversion. The fraction is
// cut off, not rounded.
std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

// Y 81, U 90, V 240 gives l ≈ 75.7, cu = -38 and cv = 112, hence 254, 0, 0: red is 254.4 and the
// other two fall just below zero.
inline void pixel(std::uint8_t y, std::uint8_t u, std::uint8_t v, std::uint8_t* out) {
  const float l = KY * (static_cast<float>(y) - 16.0f);
  const float cu = static_cast<float>(u) - 128.0f;
  const float cv = static_cast<float>(v) - 128.0f;
  out[0] = to_byte(std::fmaf(KRV, cv, l));
  out[1] = to_byte(std::fmaf(-KGV, cv, std::fmaf(-KGU, cu, l)));
  out[2] = to_byte(std::fmaf(KBU, cu, l));
  out[3] = 255;
}

void convert_row(const I420View& p, std::uint32_t r, std::uint8_t* out) {
  const std::uint8_t* y = p.y + r * p.y_stride;
  // Two rows share one chroma row, and a last odd row has its own: row 4 of 5 reads chroma row 2.
  const std::uint8_t* u = p.u + (r / 2) * p.uv_stride;
  const std::uint8_t* v = p.v + (r / 2) * p.uv_stride;
  for (std::uint32_t x = 0; x < p.width; ++x) pixel(y[x], u[x / 2], v[x / 2], out + x * 4);
}

}  // namespace

bool i420_to_rgba_reference(const I420View& picture, std::span<std::uint8_t> out) {
  if (!fits(picture, out)) return false;
  for (std::uint32_t r = 0; r < picture.height; ++r)
    convert_row(picture, r, out.data() + static_cast<std::size_t>(r) * picture.width * 4);
  return true;
}

bool i420_to_rgba(const I420View& picture, std::span<std::uint8_t> out) {
  if (!fits(picture, out)) return false;
  constexpr std::size_t INT_LIMIT = INT_MAX;
  if (picture.y_stride > INT_LIMIT || picture.uv_stride > INT_LIMIT ||
      std::size_t{picture.width} * 4 > INT_LIMIT || picture.height > INT_LIMIT)
    return i420_to_rgba_reference(picture, out);
  // libyuv's ABGR is R, G, B, A in memory, by BT.601's limited-range matrix.
  return libyuv::I420ToABGR(picture.y, static_cast<int>(picture.y_stride), picture.u,
                            static_cast<int>(picture.uv_stride), picture.v,
                            static_cast<int>(picture.uv_stride), out.data(),
                            static_cast<int>(picture.width * 4), static_cast<int>(picture.width),
                            static_cast<int>(picture.height)) == 0;
}

}  // namespace zarnu::viewer::decode
