// A view drawn headless for the page tests: boxes and clicks by child path, hovering, and
// counts of pixels of one colour.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>

#include "app/messages.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::pages::pagetest {

using app::AppMsg;
using Path = std::vector<std::size_t>;

inline Path operator+(Path a, const Path& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

class Drawn {
 public:
  Drawn(toolkit::Element<AppMsg> root, toolkit::Size size) : sim_(root, size, 1, theme::theme()) {}

  void rebuild(toolkit::Element<AppMsg> root) { sim_.rebuild(root); }
  toolkit::Simulator<AppMsg>& sim() { return sim_; }

  // The surface takes a path as an initializer list.
  toolkit::Rect bounds(const Path& p) {
    switch (p.size()) {
      case 0:
        return sim_.bounds_at({});
      case 1:
        return sim_.bounds_at({p[0]});
      case 2:
        return sim_.bounds_at({p[0], p[1]});
      case 3:
        return sim_.bounds_at({p[0], p[1], p[2]});
      case 4:
        return sim_.bounds_at({p[0], p[1], p[2], p[3]});
      case 5:
        return sim_.bounds_at({p[0], p[1], p[2], p[3], p[4]});
      case 6:
        return sim_.bounds_at({p[0], p[1], p[2], p[3], p[4], p[5]});
      case 7:
        return sim_.bounds_at({p[0], p[1], p[2], p[3], p[4], p[5], p[6]});
      case 8:
        return sim_.bounds_at({p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]});
      case 9:
        return sim_.bounds_at({p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]});
      default:
        ADD_FAILURE() << "path too long";
        return {};
    }
  }
  bool exists(const Path& p) {
    const toolkit::Rect r = bounds(p);
    return r.width > 0 && r.height > 0;
  }
  toolkit::Point centre(const Path& p) {
    const toolkit::Rect r = bounds(p);
    return {r.x + r.width / 2, r.y + r.height / 2};
  }
  std::vector<AppMsg> click(const Path& p) {
    const toolkit::Point at = centre(p);
    sim_.press(at);
    sim_.release(at);
    return sim_.take_messages();
  }
  void hover(const Path& p) { sim_.move_to(centre(p)); }

  // Pixels within 2 of `colour` in each channel, inside `r`.
  int count(toolkit::Color colour, toolkit::Rect r) {
    const toolkit::RgbaImage image = sim_.render();
    const int want[3] = {int(std::lround(colour.r * 255)), int(std::lround(colour.g * 255)),
                         int(std::lround(colour.b * 255))};
    int n = 0;
    for (int y = std::max(0, int(r.y)); y < std::min(image.height, int(r.y + r.height)); ++y)
      for (int x = std::max(0, int(r.x)); x < std::min(image.width, int(r.x + r.width)); ++x) {
        const auto p = image.at(x, y);
        n += std::abs(p[0] - want[0]) <= 2 && std::abs(p[1] - want[1]) <= 2 &&
             std::abs(p[2] - want[2]) <= 2;
      }
    return n;
  }
  int count(toolkit::Color colour, const Path& p) { return count(colour, bounds(p)); }

  // Pixels inside the box for which `keep(r, g, b)` holds: small antialiased text rarely
  // reaches its exact colour.
  template <class F>
  int count_where(const Path& path, F keep) {
    const toolkit::Rect r = bounds(path);
    const toolkit::RgbaImage image = sim_.render();
    int n = 0;
    for (int y = std::max(0, int(r.y)); y < std::min(image.height, int(r.y + r.height)); ++y)
      for (int x = std::max(0, int(r.x)); x < std::min(image.width, int(r.x + r.width)); ++x) {
        const auto p = image.at(x, y);
        n += keep(int(p[0]), int(p[1]), int(p[2])) ? 1 : 0;
      }
    return n;
  }

 private:
  toolkit::Simulator<AppMsg> sim_;
};

// Mostly green, as ACCENT text is; mostly red, as AMBER and DANGER text are.
inline bool greenish(int r, int g, int) {
  return g > r + 50;
}
inline bool reddish(int r, int g, int b) {
  return r > g + 20 && r > b + 50;
}

// `over` at `alpha` on `under`, opaque.
inline toolkit::Color blend(toolkit::Color over, float alpha, toolkit::Color under) {
  const auto ch = [&](float o, float u) { return o * alpha + u * (1 - alpha); };
  return toolkit::Color{ch(over.r, under.r), ch(over.g, under.g), ch(over.b, under.b), 1};
}

// The one message when it is a T.
template <class T>
std::optional<T> only(const std::vector<AppMsg>& messages) {
  if (messages.size() != 1 || !messages[0].template holds<T>()) return std::nullopt;
  return messages[0].template get<T>();
}

}  // namespace zarnu::ui::pages::pagetest
