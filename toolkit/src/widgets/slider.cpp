// Slider and progress bar.

#include "hash.hpp"
#include "painter.hpp"
#include "widget.hpp"
#include "widgets/hover.hpp"

#include <algorithm>
#include <cmath>

namespace toolkit {

// Draws a slider that lets the pointer pick a value between two bounds, and a progress bar that
// only shows one. Both place the value with fraction; the slider's value_at goes the other way,
// from a pointer position to a stepped value. The slider draws the value in its props, not the one
// it published, so the handle moves only once new props carry it. Its state holds the drag and the
// last value, which change uses to publish each new value once.
const SliderAppearance& SliderStyle::for_status(SliderStatus status) const {
  switch (status) {
    case SliderStatus::Active:
      return active;
    case SliderStatus::Hovered:
      return hovered;
    case SliderStatus::Dragged:
      return dragged;
  }
  return active;
}

SliderStyle default_slider_style(const Theme& theme) {
  const ExtendedPalette& e = theme.extended();
  SliderAppearance active{e.primary.base, e.background.strong, 4, e.primary.base, {}};
  SliderAppearance hovered = active;
  hovered.handle = e.primary.strong;
  // Dragging shares the hovered look, which differs from the active one only in the handle colour.
  return {active, hovered, hovered};
}

ProgressBarStyle default_progress_bar_style(const Theme& theme) {
  const ExtendedPalette& e = theme.extended();
  return {e.background.strong, e.primary.base, {0, TRANSPARENT, 2}};
}

namespace core {

namespace {

// Where `value` lies between `min` and `max`, 0..1; 0 when the range is empty.
float fraction(float value, float min, float max) {
  // Written as a negation so that a NaN bound also ends here; the division below then has a
  // positive divisor.
  if (!(max > min)) return 0;
  return std::clamp((value - min) / (max - min), 0.0f, 1.0f);
}

struct SliderState final : WidgetState {
  bool dragging = false;
  bool hovered = false;
  float last = 0;  // the value last shown or published
};

class SliderWidget final : public Widget {
 public:
  // Only the size is hashed, because layout reads nothing else; a new value or style leaves the
  // hash as it was.
  explicit SliderWidget(SliderProps props)
      : props_(std::move(props)),
        hash_(Hasher(typeid(SliderWidget)).add(props_.width).add(props_.height).done()) {}
  std::uint64_t content_hash() const override { return hash_; }

  const std::type_info& tag() const override { return typeid(SliderState); }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<SliderState>();
  }
  Length width() const override { return props_.width; }
  Length height() const override { return Fixed(props_.height); }

  Node layout(StateNode&, const Limits& outer, const LayoutCtx&) const override {
    const Limits limits = outer.width(props_.width).height(height());
    Node node;
    node.size = limits.resolve(props_.width, height(), {props_.height * 2, props_.height});
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    const auto& st = state.as<SliderState>();
    const Rect b = layout.bounds();
    const SliderStyle style = props_.style ? *props_.style : default_slider_style(ctx.env->theme);
    const bool over = ctx.cursor && b.contains(*ctx.cursor);
    // Dragging is tested first, so the look holds while the pointer is outside the slider.
    const SliderAppearance& look = style.for_status(st.dragging ? SliderStatus::Dragged
                                                    : over      ? SliderStatus::Hovered
                                                                : SliderStatus::Active);
    const float r = radius(b);
    // The centre stays one radius away from both ends, which keeps the disc inside the bounds: 200
    // wide and 20 tall at half way gives 10 + 0.5 * 180 = 100.
    const float cx = b.x + r + fraction(props_.value, props_.min, props_.max) * (b.width - 2 * r);
    const float rail_y = b.y + (b.height - look.rail_width) / 2;
    const Border rail_border{0, TRANSPARENT, look.rail_width / 2};
    // The two rail parts meet at the handle's centre, and the handle is painted last to cover the
    // joint.
    painter.fill({cx, rail_y, b.x + b.width - cx, look.rail_width}, look.rail_empty, rail_border);
    painter.fill({b.x, rail_y, cx - b.x, look.rail_width}, look.rail_filled, rail_border);
    Border handle_border = look.handle_border;
    // The style's own radius is replaced, since the handle has to be round at whatever size the
    // slider gets.
    handle_border.radius = r;
    painter.fill({cx - r, b.y + b.height / 2 - r, 2 * r, 2 * r}, look.handle, handle_border);
  }

  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    auto& st = state.as<SliderState>();
    const Rect b = layout.bounds();
    // Comes before the on_change test, so hover is followed on a slider without a handler too.
    track_hover(st.hovered, shell.cursor && b.contains(*shell.cursor), shell);
    if (!props_.on_change) return Status::Ignored;
    if (const auto* press = std::get_if<ButtonPressed>(&event)) {
      if (press->button != MouseButton::Left || !shell.cursor || !b.contains(*shell.cursor))
        return Status::Ignored;
      st.dragging = true;
      // Starts from the value in the props, so a press that lands on the current value publishes
      // nothing. Written with max and min because std::clamp is undefined when min exceeds max;
      // this gives min then.
      st.last = std::max(props_.min, std::min(props_.value, props_.max));
      change(st, value_at(b, shell.cursor->x), shell);
      return Status::Captured;
    }
    if (!st.dragging) return Status::Ignored;
    if (const auto* moved = std::get_if<CursorMoved>(&event)) {
      // No bounds test: once begun, a drag follows the pointer anywhere, and value_at pins it to
      // the ends.
      change(st, value_at(b, moved->position.x), shell);
      return Status::Captured;
    }
    if (const auto* release = std::get_if<ButtonReleased>(&event);
        release && release->button == MouseButton::Left) {
      st.dragging = false;
      shell.redraw = true;
      // Sent at the end of each drag, even one that never changed the value.
      shell.publish(props_.on_release);
      return Status::Captured;
    }
    return Status::Ignored;
  }

  bool interactive_at(const StateNode&, LayoutRef layout, Point p) const override {
    return layout.bounds().contains(p);
  }

 private:
  // The handle is a disc as tall as the slider.
  static float radius(const Rect& b) { return std::min(b.height, b.width) / 2; }

  float value_at(const Rect& b, float x) const {
    const float r = radius(b);
    const float track = b.width - 2 * r;
    // A slider no wider than its handle has no track, and each position then counts as the start.
    const float t = track > 0 ? std::clamp((x - b.x - r) / track, 0.0f, 1.0f) : 0;
    float v = props_.min + t * (props_.max - props_.min);
    // Steps are counted from min, not from zero: with min 1 and step 2, 3.8 becomes 3.
    if (props_.step > 0) v = props_.min + std::round((v - props_.min) / props_.step) * props_.step;
    // Rounding can pass the end: from 0 to 10 in steps of 4, 10 rounds to 12 and is brought back
    // to 10.
    return std::max(props_.min, std::min(v, props_.max));
  }

  // Callers must have checked on_change, which is dereferenced here. Many moves fall on the same
  // step, and the comparison lets only the first through.
  void change(SliderState& st, float v, Shell& shell) const {
    if (v == st.last) return;
    st.last = v;
    shell.redraw = true;
    props_.on_change->publish(*shell.publisher, v);
  }

  SliderProps props_;
  std::uint64_t hash_;
};

class ProgressBarWidget final : public Widget {
 public:
  explicit ProgressBarWidget(ProgressBarProps props)
      : props_(std::move(props)),
        hash_(Hasher(typeid(ProgressBarWidget)).add(props_.width).add(props_.height).done()) {}
  std::uint64_t content_hash() const override { return hash_; }
  bool reacts() const override { return false; }

  Length width() const override { return props_.width; }
  Length height() const override { return Fixed(props_.height); }

  Node layout(StateNode&, const Limits& outer, const LayoutCtx&) const override {
    const Limits limits = outer.width(props_.width).height(height());
    Node node;
    // Offers a natural width of 0, so the bar's width has to come from its prop or the limits.
    node.size = limits.resolve(props_.width, height(), {0, props_.height});
    return node;
  }

  void draw(const StateNode&, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    const ProgressBarStyle style =
        props_.style ? *props_.style : default_progress_bar_style(ctx.env->theme);
    const Rect b = layout.bounds();
    painter.fill(b, style.background, style.border);
    // A value beyond the range fills the bar exactly instead of running past it; 40 of 0 to 100 on
    // a width of 300 gives 120.
    const float w = fraction(props_.value, props_.min, props_.max) * b.width;
    if (w > 0)
      painter.fill({b.x, b.y, w, b.height}, style.bar, {0, TRANSPARENT, style.border.radius});
  }

 private:
  ProgressBarProps props_;
  std::uint64_t hash_;
};

}  // namespace

WidgetPtr make_slider(SliderProps props) {
  return std::make_shared<SliderWidget>(std::move(props));
}
WidgetPtr make_progress_bar(ProgressBarProps props) {
  return std::make_shared<ProgressBarWidget>(std::move(props));
}

}  // namespace core
}  // namespace toolkit
