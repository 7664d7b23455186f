#include "ui/smooth_scroll.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace zarnu::ui::smooth {

using toolkit::Event;
using toolkit::LayoutRef;
using toolkit::Shell;
using toolkit::StateNode;
using toolkit::Status;
using toolkit::Vector;

bool smoothing_disabled() {
  static std::once_flag once;
  static bool disabled = false;
  std::call_once(once, [] { disabled = std::getenv("ZARNU_NO_SMOOTH_SCROLL") != nullptr; });
  return disabled;
}

void SmoothState::add_lines(float x, float y, std::int64_t now_ns) {
  if (idle()) {
    const bool fits = now_ns >= std::numeric_limits<std::int64_t>::min() + FRAME_NS;
    last_step = fits ? now_ns - FRAME_NS : now_ns;
  }
  pending.x += x * PIXELS_PER_LINE;
  pending.y += y * PIXELS_PER_LINE;
}

Vector SmoothState::step(std::int64_t now_ns) {
  if (idle()) return {0, 0};
  double elapsed = 0;
  if (last_step && *last_step <= now_ns) elapsed = static_cast<double>(now_ns - *last_step) / 1e9;
  last_step = now_ns;
  const double share = 1 - std::exp(-elapsed / TIME_CONSTANT_S);
  Vector s{static_cast<float>(pending.x * share), static_cast<float>(pending.y * share)};
  if (std::abs(pending.x - s.x) < 1 && std::abs(pending.y - s.y) < 1) s = pending;
  pending.x -= s.x;
  pending.y -= s.y;
  return s;
}

SmoothScroll::SmoothScroll(toolkit::core::WidgetPtr content, toolkit::core::MsgPtr on_scroll)
    : Wrapper(std::move(content)), on_scroll_(std::move(on_scroll)) {}

std::unique_ptr<toolkit::WidgetState> SmoothScroll::make_state() const {
  return std::make_unique<SmoothState>();
}

Status SmoothScroll::on_event(StateNode& state, LayoutRef layout, const Event& event,
                              Shell& shell) const {
  auto& st = state.as<SmoothState>();
  if (const auto* mods = std::get_if<toolkit::ModifiersChanged>(&event)) {
    st.shift = mods->modifiers.shift;
  } else if (const auto* wheel = std::get_if<toolkit::WheelScrolled>(&event);
             wheel && wheel->lines && !st.shift && !smoothing_disabled() && shell.cursor &&
             layout.bounds().contains(*shell.cursor)) {
    if (st.idle() && on_scroll_) shell.publish(on_scroll_);
    st.add_lines(wheel->delta.x, wheel->delta.y, shell.now_ns);
    st.cursor = *shell.cursor;
    shell.capture();
    shell.request_redraw();
    return Status::Captured;
  } else if (const auto* frame = std::get_if<toolkit::RedrawRequested>(&event)) {
    glide(state, layout, frame->now_ns, shell);
  }
  return Wrapper::on_event(state, layout, event, shell);
}

void SmoothScroll::glide(StateNode& state, LayoutRef layout, std::int64_t now_ns,
                         Shell& shell) const {
  auto& st = state.as<SmoothState>();
  if (st.idle()) return;
  const Vector step = st.step(now_ns);
  if (!st.idle()) shell.request_redraw();
  if (step.x == 0 && step.y == 0) return;

  StateNode& child_state = state.children[0];
  const LayoutRef child_layout = layout.child(0);
  const auto before = toolkit::core::scroll_offset(child(), child_state, child_layout);
  toolkit::core::ChildShell inner(shell, st.cursor);
  inner.send(child(), child_state, child_layout,
             toolkit::WheelScrolled{step, /*lines=*/false, st.cursor});
  const auto after = toolkit::core::scroll_offset(child(), child_state, child_layout);
  const bool moved = before.has_value() != after.has_value() ||
                     (before && (before->x != after->x || before->y != after->y));
  if (moved && on_scroll_) shell.publish(on_scroll_);
  inner.forward();
}

}  // namespace zarnu::ui::smooth
