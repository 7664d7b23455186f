/*
 * Checks the pixels that draw_icon returns: a square stored row by row, four bytes each, in three
 * colours. At 32 pixels the whole picture is compared with a model built here from corner widths
 * and bar rectangles, and a table of single positions checks the same picture without that model.
 * Other sizes are held to looser rules.
 */
#include "tray/icon.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace zarnu::tray {
namespace {

using Pixel = std::array<std::uint8_t, 4>;
constexpr Pixel CLEAR{0, 0, 0, 0};
constexpr Pixel GREEN{52, 211, 153, 255};
constexpr Pixel DARK{14, 16, 19, 255};

Pixel at(const std::vector<std::uint8_t>& rgba, std::uint32_t size, std::uint32_t x,
         std::uint32_t y) {
  // For size 32, column 5 and row 1 this is (32 + 5) × 4 = 148. The conversion comes first so that
  // the product is computed in size_t.
  const std::size_t i = (std::size_t{y} * size + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

// Transparent pixels at each end of a row of the 32-pixel icon.
int corner_pixels(std::uint32_t row) {
  // The lower half mirrors the upper one: row 31 counts as 0 and row 27 as 4, while row 26 is 5
  // away and has no clear pixels.
  const std::uint32_t from_edge = row < 16 ? row : 31 - row;
  constexpr int BY_DISTANCE[] = {5, 3, 2, 1, 1};
  return from_edge < 5 ? BY_DISTANCE[from_edge] : 0;
}

struct Bar {
  std::uint32_t first_column, last_column, first_row, last_row;
};
// Both ends are inclusive, so the middle bar is four columns wide and the outer ones three.
constexpr Bar BARS[] = {{8, 10, 11, 20}, {14, 17, 6, 25}, {21, 23, 9, 22}};

TEST(DrawIcon, ThirtyTwoPixelsMatchTheCornersAndBars) {
  const auto rgba = draw_icon(32);
  ASSERT_EQ(rgba.size(), 32u * 32u * 4u);
  for (std::uint32_t y = 0; y < 32; ++y) {
    const auto corner = static_cast<std::uint32_t>(corner_pixels(y));
    for (std::uint32_t x = 0; x < 32; ++x) {
      Pixel expected = GREEN;
      if (x < corner || x >= 32 - corner) expected = CLEAR;
      // Bars are laid over the background, so they must be applied after it.
      for (const Bar& bar : BARS)
        if (x >= bar.first_column && x <= bar.last_column && y >= bar.first_row &&
            y <= bar.last_row)
          expected = DARK;
      ASSERT_EQ(at(rgba, 32, x, y), expected) << "column " << x << ", row " << y;
    }
  }
}

TEST(DrawIcon, ThirtyTwoPixelsSampled) {
  const auto rgba = draw_icon(32);
  struct Case {
    std::uint32_t x, y;
    Pixel expected;
  };
  // Most points sit in pairs on either side of an edge, such as columns 4 and 5 in row 0.
  const Case cases[] = {
      {0, 0, CLEAR},   {4, 0, CLEAR},   {5, 0, GREEN},   {26, 0, GREEN},  {27, 0, CLEAR},
      {2, 1, CLEAR},   {3, 1, GREEN},   {0, 3, CLEAR},   {1, 3, GREEN},   {0, 5, GREEN},
      {31, 26, GREEN}, {31, 27, CLEAR}, {16, 16, DARK},  {5, 16, GREEN},  {8, 11, DARK},
      {10, 20, DARK},  {7, 16, GREEN},  {11, 16, GREEN}, {9, 10, GREEN},  {9, 21, GREEN},
      {14, 6, DARK},   {17, 25, DARK},  {15, 5, GREEN},  {15, 26, GREEN}, {13, 16, GREEN},
      {18, 16, GREEN}, {21, 9, DARK},   {23, 22, DARK},  {22, 8, GREEN},  {24, 16, GREEN},
  };
  for (const Case& c : cases)
    EXPECT_EQ(at(rgba, 32, c.x, c.y), c.expected) << "column " << c.x << ", row " << c.y;
}

TEST(DrawIcon, EverySizeGivesSizeSquaredPixelsOfThreeColours) {
  for (std::uint32_t size : {0u, 1u, 2u, 3u, 16u, 31u, 33u, 48u, 64u, 256u}) {
    const auto rgba = draw_icon(size);
    ASSERT_EQ(rgba.size(), std::size_t{size} * size * 4) << "size " << size;
    for (std::uint32_t y = 0; y < size; ++y)
      for (std::uint32_t x = 0; x < size; ++x) {
        const Pixel p = at(rgba, size, x, y);
        ASSERT_TRUE(p == CLEAR || p == GREEN || p == DARK)
            << "size " << size << ", column " << x << ", row " << y;
      }
    // Smaller sizes cannot all keep these rules: at size 1 the only pixel is dark, so it cannot be
    // a clear corner.
    if (size >= 16) {
      EXPECT_EQ(at(rgba, size, 0, 0), CLEAR) << "size " << size;
      EXPECT_EQ(at(rgba, size, size / 2, size / 2), DARK) << "size " << size;
      EXPECT_EQ(at(rgba, size, 0, size / 2), GREEN) << "size " << size;
    }
  }
}

TEST(DrawIcon, OnePixelIsTheMiddleBar) {
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(draw_icon(1), (std::vector<std::uint8_t>{14, 16, 19, 255}));
}

}  // namespace
}  // namespace zarnu::tray
