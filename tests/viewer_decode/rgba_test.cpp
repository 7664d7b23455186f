#include "viewer/decode/rgba.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zarnu::viewer::decode {
namespace {

struct Planes {
  std::vector<std::uint8_t> y, u, v;
  I420View view;
};

// Planes with strides wider than the picture, filled by `sample(plane, x, y)`.
template <class Sample>
Planes planes(std::uint32_t w, std::uint32_t h, std::size_t pad, Sample sample) {
  Planes p;
  const std::uint32_t cw = (w + 1) / 2;
  const std::uint32_t ch = (h + 1) / 2;
  const std::size_t ys = w + pad;
  const std::size_t cs = cw + pad;
  p.y.assign(ys * h, 0xee);
  p.u.assign(cs * ch, 0xee);
  p.v.assign(cs * ch, 0xee);
  for (std::uint32_t r = 0; r < h; ++r)
    for (std::uint32_t c = 0; c < w; ++c) p.y[r * ys + c] = sample(0, c, r);
  for (std::uint32_t r = 0; r < ch; ++r)
    for (std::uint32_t c = 0; c < cw; ++c) {
      p.u[r * cs + c] = sample(1, c, r);
      p.v[r * cs + c] = sample(2, c, r);
    }
  p.view = {p.y.data(), p.u.data(), p.v.data(), ys, cs, w, h};
  return p;
}

std::vector<std::uint8_t> convert(const I420View& view, bool reference) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(view.width) * view.height * 4, 1);
  EXPECT_TRUE(reference ? i420_to_rgba_reference(view, out) : i420_to_rgba(view, out));
  return out;
}

TEST(Rgba, KnownColours) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 4> rgba;
  };
  // Limited-range black and white, a clipped red, mid grey.
  const Case cases[] = {{16, 128, 128, {0, 0, 0, 255}},
                        {235, 128, 128, {255, 255, 255, 255}},
                        {81, 90, 240, {254, 0, 0, 255}},
                        {126, 128, 128, {128, 128, 128, 255}},
                        {0, 0, 0, {0, 135, 0, 255}}};
  for (const Case& c : cases) {
    const std::uint8_t y[1] = {c.y}, u[1] = {c.u}, v[1] = {c.v};
    const I420View view{y, u, v, 1, 1, 1, 1};
    std::array<std::uint8_t, 4> out{};
    ASSERT_TRUE(i420_to_rgba_reference(view, out));
    EXPECT_EQ(out, c.rgba) << int(c.y) << " " << int(c.u) << " " << int(c.v);
  }
}

struct Difference {
  int most = 0;
  double mean = 0;
};

// How far apart two conversions of the same size are, byte for byte.
Difference difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  Difference d;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int one = std::abs(int{a[i]} - int{b[i]});
    d.most = std::max(d.most, one);
    d.mean += one;
  }
  if (n > 0) d.mean /= static_cast<double>(n);
  return d;
}

// libyuv's fixed point is off by up to 3 in blue for strong blue-difference chroma, 1 in red
// and green; a swapped R and B, full range or another matrix is off by far more.
constexpr int MOST = 3;
constexpr double MEAN = 0.5;

// Every (U, V) pair against a sweep of Y: libyuv's bytes are the reference's within MOST, in
// the same order and range.
TEST(Rgba, ConversionIsTheReferenceWithinAFewForEveryChromaPair) {
  for (int shift = 0; shift < 4; ++shift) {
    const Planes p = planes(512, 512, 0, [&](int plane, std::uint32_t x, std::uint32_t y) {
      if (plane == 0) return static_cast<std::uint8_t>((x * 7 + y * 13 + shift * 64) & 0xff);
      return static_cast<std::uint8_t>(plane == 1 ? x : y);
    });
    const Difference d = difference(convert(p.view, false), convert(p.view, true));
    EXPECT_LE(d.most, MOST) << "shift " << shift;
    EXPECT_LE(d.mean, MEAN) << "shift " << shift;
  }
}

// Odd sizes, padded strides and row tails shorter than a vector.
TEST(Rgba, ConversionIsTheReferenceWithinAFewAtOddSizes) {
  const std::array<std::array<std::uint32_t, 2>, 6> sizes{
      {{1, 1}, {7, 3}, {9, 5}, {17, 2}, {65, 49}, {1921, 3}}};
  for (const auto& [w, h] : sizes) {
    const Planes p = planes(w, h, 5, [](int plane, std::uint32_t x, std::uint32_t y) {
      return static_cast<std::uint8_t>((x * 31 + y * 17 + plane * 91) % 256);
    });
    const auto fast = convert(p.view, false);
    EXPECT_LE(difference(fast, convert(p.view, true)).most, MOST) << w << "x" << h;
    for (std::size_t i = 3; i < fast.size(); i += 4) ASSERT_EQ(fast[i], 255);
  }
}

TEST(Rgba, RefusesABufferOfTheWrongSize) {
  const Planes p = planes(4, 2, 0, [](int, std::uint32_t, std::uint32_t) { return 100; });
  for (std::size_t size : {std::size_t{31}, std::size_t{33}, std::size_t{0}}) {
    std::vector<std::uint8_t> out(size, 7);
    EXPECT_FALSE(i420_to_rgba(p.view, out));
    EXPECT_FALSE(i420_to_rgba_reference(p.view, out));
    EXPECT_EQ(out, std::vector<std::uint8_t>(size, 7));
  }
}

}  // namespace
}  // namespace zarnu::viewer::decode
