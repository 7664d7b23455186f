#pragma once
// Shared by the tests of the controls: one message type that says what happened.

#include "toolkit_test_util.hpp"

#include <toolkit/controls.hpp>

#include <string>
#include <vector>

namespace toolkit::testing {

struct Said {
  std::string what;
  float value = 0;
  bool on = false;
  Size size{};
  Point at{};
  std::string text{};
  EditorAction action{};
};
using SEl = Element<Said>;

inline Said said(std::string what) {
  return {.what = std::move(what)};
}

// What each published message said, in order.
inline std::vector<std::string> whats(Simulator<Said>& sim) {
  std::vector<std::string> out;
  for (const Said& s : sim.take_messages()) out.push_back(s.what);
  return out;
}

// An empty box of known size.
inline SEl blank(float w, float h) {
  return space().width(Fixed(w)).height(Fixed(h));
}

// A block filled with `c`.
inline SEl swatch(float w, float h, Color c) {
  return container<Said>(space().width(Fixed(w)).height(Fixed(h))).style({{}, c, {}});
}

// The box holding every pixel of colour `c`; empty when there is none.
inline Rect box_of(const RgbaImage& img, Color c) {
  int x0 = img.width, y0 = img.height, x1 = -1, y1 = -1;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (pixel(img, x, y) == rgb(c)) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  if (x1 < 0) return {};
  return {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 - x0 + 1),
          static_cast<float>(y1 - y0 + 1)};
}

inline std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "{" << r.x << "," << r.y << " " << r.width << "x" << r.height << "}";
}

}  // namespace toolkit::testing
