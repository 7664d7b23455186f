/*
 * Small value types for layout and drawing: positions, extents, colours, paddings and length
 * requests. They hold no shared state, and the methods return new values instead of changing the
 * object, so values can be copied and compared freely. Equality is memberwise and exact on floats,
 * with no tolerance for rounding.
 */
#pragma once
// Plain geometry and colour values in logical pixels.

#include <algorithm>
#include <cstdint>
#include <limits>

namespace toolkit {

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(Point, Point) = default;
};

struct Vector {
  float x = 0;
  float y = 0;
  friend bool operator==(Vector, Vector) = default;
};

struct Size {
  float width = 0;
  float height = 0;
  friend bool operator==(Size, Size) = default;
};

inline constexpr float INFINITE = std::numeric_limits<float>::infinity();

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;

  // Half-open: the left and top edges count, the right and bottom do not, so of two boxes sharing
  // an edge only one claims a point on it. With x 0 and width 10, 0 is inside and 10 is not; a
  // zero-sized box contains nothing.
  constexpr bool contains(Point p) const {
    return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height;
  }
  constexpr Point position() const { return {x, y}; }
  constexpr Size size() const { return {width, height}; }
  constexpr Point center() const { return {x + width / 2, y + height / 2}; }
  // Boxes that do not overlap give a zero extent, never a negative one: spans 0..10 and 20..25
  // give x0 = 20, x1 = 10 and width 0.
  Rect intersection(const Rect& o) const {
    float x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    float x1 = std::min(x + width, o.x + o.width), y1 = std::min(y + height, o.y + o.height);
    return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// RGBA, each component 0..1, not premultiplied.
struct Color {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 1;

  // #RRGGBB
  static constexpr Color hex(std::uint32_t rgb, float alpha = 1) {
    // The masks drop bits above the low 24, so alpha comes only from the argument. 0xFF8000 gives
    // r = 1, g = 128/255 and b = 0.
    return {static_cast<float>((rgb >> 16) & 0xff) / 255.0f,
            static_cast<float>((rgb >> 8) & 0xff) / 255.0f, static_cast<float>(rgb & 0xff) / 255.0f,
            alpha};
  }
  static constexpr Color rgb8(std::uint8_t r, std::uint8_t g, std::uint8_t b, float alpha = 1) {
    return {r / 255.0f, g / 255.0f, b / 255.0f, alpha};
  }
  constexpr Color with_alpha(float alpha) const { return {r, g, b, alpha}; }
  friend bool operator==(const Color&, const Color&) = default;
};

// Differs from a default Color, which is opaque black.
inline constexpr Color TRANSPARENT{0, 0, 0, 0};
inline constexpr Color BLACK{0, 0, 0, 1};
inline constexpr Color WHITE{1, 1, 1, 1};

// One value: all sides; two: top and bottom, left and right; four: top, right, bottom, left.
struct Padding {
  float top = 0;
  float right = 0;
  float bottom = 0;
  float left = 0;

  constexpr Padding() = default;
  // Not explicit, so a bare number converts to equal padding on all sides.
  constexpr Padding(float all) : top(all), right(all), bottom(all), left(all) {}
  constexpr Padding(float vertical, float horizontal)
      : top(vertical), right(horizontal), bottom(vertical), left(horizontal) {}
  constexpr Padding(float t, float r, float b, float l) : top(t), right(r), bottom(b), left(l) {}

  constexpr float horizontal() const { return left + right; }
  constexpr float vertical() const { return top + bottom; }
  friend bool operator==(const Padding&, const Padding&) = default;
};

enum class Align : std::uint8_t { Start, Center, End };

// How much room an element asks for along one axis.
struct Length {
  enum class Kind : std::uint8_t { Fill, Shrink, Fixed };
  Kind kind = Kind::Shrink;
  std::uint16_t portion = 1;  // Fill: share of the free room
  float px = 0;               // Fixed

  constexpr Length() = default;
  // Not explicit, so a plain number can stand where a Length is expected.
  constexpr Length(float fixed) : kind(Kind::Fixed), px(fixed) {}
  constexpr Length(Kind k, std::uint16_t p, float v) : kind(k), portion(p), px(v) {}

  constexpr bool is_fill() const { return kind == Kind::Fill; }
  // Zero for Shrink and Fixed, so a sum over siblings counts only those that fill.
  constexpr std::uint16_t fill_factor() const { return kind == Kind::Fill ? portion : 0; }
  friend bool operator==(const Length&, const Length&) = default;
};

inline constexpr Length Fill{Length::Kind::Fill, 1, 0};
inline constexpr Length Shrink{Length::Kind::Shrink, 0, 0};
// With n = 0 the result still reports is_fill(), but its fill_factor() is 0.
constexpr Length FillPortion(std::uint16_t n) {
  return {Length::Kind::Fill, n, 0};
}
constexpr Length Fixed(float px) {
  return {Length::Kind::Fixed, 0, px};
}

}  // namespace toolkit
