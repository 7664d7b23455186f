#pragma once
// Wheel lines turned into a glide: each line adds 60 px to a pending distance and every
// frame passes on a share of what is pending to the wrapped element as a pixel scroll.
// Touchpad (pixel) scrolling, wheel use with Shift held and all other events go to the
// wrapped element unchanged.

#include <toolkit/element.hpp>
#include <toolkit/widget.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace zarnu::ui::smooth {

inline constexpr float PIXELS_PER_LINE = 60;
inline constexpr double TIME_CONSTANT_S = 0.03;
inline constexpr std::int64_t FRAME_NS = 16'667'000;

// Set when ZARNU_NO_SMOOTH_SCROLL is present in the environment (any value, empty
// included); read once, on the first use, and kept for the process.
bool smoothing_disabled();

struct SmoothState final : toolkit::WidgetState {
  toolkit::Point cursor{0, 0};            // pointer at the last accepted wheel event
  toolkit::Vector pending{0, 0};          // distance still to pass on, px
  std::optional<std::int64_t> last_step;  // monotonic ns of the last glide step
  bool shift = false;

  bool idle() const { return pending.x == 0 && pending.y == 0; }
  // Adds wheel lines; a glide that starts now moves by one frame's share at its first frame.
  void add_lines(float x, float y, std::int64_t now_ns);
  // One frame at `now_ns`: the distance to pass on now (pending shrinks by it).
  toolkit::Vector step(std::int64_t now_ns);
};

class SmoothScroll final : public toolkit::Wrapper {
 public:
  // `on_scroll`: published when wheel scrolling starts and after each glide step that
  // moved the wrapped element; none publishes nothing.
  SmoothScroll(toolkit::core::WidgetPtr content, toolkit::core::MsgPtr on_scroll);

  const std::type_info& tag() const override { return typeid(SmoothState); }
  std::unique_ptr<toolkit::WidgetState> make_state() const override;
  // Laid out as the wrapped element is; the glide lives in the state.
  std::uint64_t content_hash() const override { return wrapped_hash(); }
  toolkit::Status on_event(toolkit::StateNode& state, toolkit::LayoutRef layout,
                           const toolkit::Event& event, toolkit::Shell& shell) const override;

 private:
  void glide(toolkit::StateNode& state, toolkit::LayoutRef layout, std::int64_t now_ns,
             toolkit::Shell& shell) const;

  toolkit::core::MsgPtr on_scroll_;
};

template <class Msg>
toolkit::Element<Msg> smooth_scroll(toolkit::Element<Msg> content,
                                    std::optional<Msg> on_scroll = std::nullopt) {
  return toolkit::custom<Msg>(std::make_shared<const SmoothScroll>(
      content.widget(), on_scroll ? toolkit::core::box<Msg>(std::move(*on_scroll)) : nullptr));
}

}  // namespace zarnu::ui::smooth
