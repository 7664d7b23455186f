/*
 * Gives tests a message variant and a way to compare rendered colours as whole channel values. A
 * test reads a pixel as Rgb with pixel(), turns the expected Color into the same form with rgb(),
 * or with blend() for a translucent layer, and compares with == or near(). Functions and constants
 * are inline, so more than one source can include the header.
 */
#pragma once
// Shared by the toolkit tests: a message type, pixel helpers, the Zarnu palette.

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>
#include <toolkit/widgets.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <variant>

namespace toolkit::testing {

struct Pressed {
  int id = 0;
  friend bool operator==(const Pressed&, const Pressed&) = default;
};
struct Edited {
  std::string text;
  friend bool operator==(const Edited&, const Edited&) = default;
};
struct Submitted {
  friend bool operator==(const Submitted&, const Submitted&) = default;
};
// Has no equality operator, so two Msg values cannot be compared with ==; take the alternative out
// first.
struct Scrolled {
  Viewport viewport;
};
using Msg = std::variant<Pressed, Edited, Submitted, Scrolled>;
using El = Element<Msg>;

inline constexpr Color BG = Color::hex(0x0E1013);
inline constexpr Color PANEL = Color::hex(0x14171C);
inline constexpr Color RAISED = Color::hex(0x1B1F26);
inline constexpr Color LINE = Color::hex(0x232830);
inline constexpr Color TEXT = Color::hex(0xE6E8EB);
inline constexpr Color MUTED = Color::hex(0x8B93A1);
inline constexpr Color ACCENT = Color::hex(0x34D399);
inline constexpr Color DANGER = Color::hex(0xF87171);

inline Theme zarnu_theme() {
  return Theme("Zarnu", Palette{BG, TEXT, ACCENT, ACCENT, Color::hex(0xFFC14E), DANGER});
}

struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// GoogleTest prints through this, so a failed comparison shows the channels.
inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// Rounds to nearest, as truncation would turn 51.99 into 51. Alpha is dropped.
inline Rgb rgb(Color c) {
  return {static_cast<int>(std::lround(c.r * 255)), static_cast<int>(std::lround(c.g * 255)),
          static_cast<int>(std::lround(c.b * 255))};
}

inline Rgb pixel(const RgbaImage& img, int x, int y) {
  const auto p = img.at(x, y);
  return {p[0], p[1], p[2]};
}

// `over` at `alpha` composited on `under`.
inline Rgb blend(Color over, float alpha, Color under) {
  // Mixes before scaling, so rounding happens once: 1 over 0 at alpha 0.5 gives 127.5, hence 128.
  auto ch = [&](float o, float u) {
    return static_cast<int>(std::lround((o * alpha + u * (1 - alpha)) * 255));
  };
  return {ch(over.r, under.r), ch(over.g, under.g), ch(over.b, under.b)};
}

// The tolerance applies per channel: by default 100 and 102 match, 100 and 103 do not.
inline bool near(Rgb a, Rgb b, int tolerance = 2) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// A fixed-size box, standing in for content of known size.
inline El block(float w, float h) {
  return space().width(Fixed(w)).height(Fixed(h));
}

}  // namespace toolkit::testing
