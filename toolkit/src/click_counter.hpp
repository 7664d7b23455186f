#pragma once
// Tells a double click's second press from a single press. The window system delivers
// the second press and then a separate double-click event; widgets want one press that
// says how many clicks it ends.

#include <toolkit/event.hpp>

#include <cmath>
#include <cstdint>
#include <optional>

namespace toolkit::core {

class ClickCounter {
 public:
  ClickCounter(std::int64_t interval_ms, float distance)
      : interval_ms_(interval_ms), distance_(distance) {}

  // 2 when this press follows a single press of the same button, close in time and
  // place; otherwise 1. A third quick press starts over.
  std::uint8_t press(MouseButton button, Point p, std::int64_t now_ms) {
    const bool second = last_ && last_->button == button && last_->clicks == 1 &&
                        now_ms - last_->at_ms >= 0 && now_ms - last_->at_ms <= interval_ms_ &&
                        std::abs(p.x - last_->where.x) <= distance_ &&
                        std::abs(p.y - last_->where.y) <= distance_;
    const std::uint8_t clicks = second ? 2 : 1;
    last_ = Last{button, p, now_ms, clicks};
    return clicks;
  }

 private:
  struct Last {
    MouseButton button;
    Point where;
    std::int64_t at_ms;
    std::uint8_t clicks;
  };
  std::int64_t interval_ms_;
  float distance_;
  std::optional<Last> last_;
};

}  // namespace toolkit::core
