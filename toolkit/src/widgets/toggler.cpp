// Toggler and checkbox.

#include "hash.hpp"
#include "painter.hpp"
#include "widgets/hover.hpp"
#include "widgets/text_widgets.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace toolkit {

namespace {

// Shared by both `for_status` methods: the status picks a pair of looks and `on` picks one of the
// two, so Hovered with `on` false gives `hovered_off`. Checkbox statuses are passed in here as
// well, so the two status types must stay interchangeable. The result refers to one of the
// arguments and nothing is copied.
template <class A>
const A& pick(TogglerStatus status, bool on, const A& active_on, const A& active_off,
              const A& hovered_on, const A& hovered_off, const A& disabled_on,
              const A& disabled_off) {
  switch (status) {
    case TogglerStatus::Active:
      return on ? active_on : active_off;
    case TogglerStatus::Hovered:
      return on ? hovered_on : hovered_off;
    case TogglerStatus::Disabled:
      return on ? disabled_on : disabled_off;
  }
  // Reached when the status holds none of the three listed values; the active look then stands in,
  // so there is a reference to return in every case.
  return on ? active_on : active_off;
}

}  // namespace

// The reference points into this style object. A caller has to keep the style alive while it uses
// the look, which is why `draw` holds its style in a local.
const TogglerAppearance& TogglerStyle::for_status(TogglerStatus status, bool on) const {
  return pick(status, on, active_on, active_off, hovered_on, hovered_off, disabled_on,
              disabled_off);
}

const CheckboxAppearance& CheckboxStyle::for_status(CheckboxStatus status, bool checked) const {
  return pick(status, checked, active_on, active_off, hovered_on, hovered_off, disabled_on,
              disabled_off);
}

// Starts each look from the active colours and changes just what the status alters. The knob keeps
// `background.base` on hover, while Disabled passes both track and knob through
// `with_alpha(0.5f)`.
TogglerStyle default_toggler_style(const Theme& theme) {
  const ExtendedPalette& e = theme.extended();
  return TogglerStyle::from([&](TogglerStatus status, bool on) {
    TogglerAppearance a{on ? e.primary.base : e.background.strong, e.background.base};
    if (status == TogglerStatus::Hovered) a.track = on ? e.primary.strong : e.background.weak;
    if (status == TogglerStatus::Disabled) {
      a.track = a.track.with_alpha(0.5f);
      a.knob = a.knob.with_alpha(0.5f);
    }
    return a;
  });
}

// The border depends on `checked` alone, so a disabled checked box keeps a full `primary.base`
// border around its faded background. Unchecked boxes get the same `background.weak` fill for
// Hovered and Disabled; the border does not tell them apart either.
CheckboxStyle default_checkbox_style(const Theme& theme) {
  const ExtendedPalette& e = theme.extended();
  return CheckboxStyle::from([&](CheckboxStatus status, bool checked) {
    CheckboxAppearance a;
    a.background = checked ? e.primary.base : e.background.base;
    a.border = {1, checked ? e.primary.base : e.background.strong, 2};
    a.icon = e.primary.base_text;
    if (status == CheckboxStatus::Hovered)
      a.background = checked ? e.primary.strong : e.background.weak;
    if (status == CheckboxStatus::Disabled) {
      a.background = checked ? e.primary.base.with_alpha(0.5f) : e.background.weak;
      a.icon = a.icon.with_alpha(0.5f);
    }
    return a;
  });
}

namespace core {

namespace {

// Disabled wins over hover. Callers pass whether `on_toggle` is set, so a widget without a handler
// is drawn disabled.
TogglerStatus status_of(bool enabled, bool over) {
  if (!enabled) return TogglerStatus::Disabled;
  return over ? TogglerStatus::Hovered : TogglerStatus::Active;
}

// Flips on a left press inside the box.
Status flip_on_press(const Event& event, const Rect& b, const MakerPtr<bool>& on_toggle, bool now,
                     Shell& shell) {
  // The order of the tests matters: the event must be a button press before its button is read,
  // and the cursor must be present before it is dereferenced. A press with no handler, with
  // another button or outside the box is left for others to handle.
  const auto* press = std::get_if<ButtonPressed>(&event);
  if (!on_toggle || !press || press->button != MouseButton::Left || !shell.cursor ||
      !b.contains(*shell.cursor))
    return Status::Ignored;
  // Publishes the wanted value, true when `now` is false, and stores nothing. The widgets draw
  // from their props, so the new value shows once a widget is made with changed props.
  on_toggle->publish(*shell.publisher, !now);
  shell.redraw = true;
  return Status::Captured;
}

// Remembers hover between events for `track_hover`. Drawing does not read it; `draw` works out
// hover again from the cursor in its context.
struct TogglerState final : WidgetState {
  bool hovered = false;
};

class TogglerWidget final : public Widget {
 public:
  // Of the toggler's own props, `size` alone goes into the hash, because it is the one the layout
  // reads. `on`, `style` and `on_toggle` affect drawing and events. The hash reads `props_` after
  // the move into it, so `props_` must stay declared before `hash_`.
  explicit TogglerWidget(TogglerProps props)
      : props_(std::move(props)), hash_(Hasher(typeid(TogglerWidget)).add(props_.size).done()) {}
  std::uint64_t content_hash() const override { return hash_; }
  // Must name the same type that `make_state` creates, since `on_event` reads the state as a
  // `TogglerState`.
  const std::type_info& tag() const override { return typeid(TogglerState); }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<TogglerState>();
  }

  // The track is twice as wide as it is high: a size of 20 asks for 40 by 20.
  Length width() const override { return Fixed(2 * props_.size); }
  Length height() const override { return Fixed(props_.size); }

  Node layout(StateNode&, const Limits& outer, const LayoutCtx&) const override {
    const Limits limits = outer.width(width()).height(height());
    Node node;
    node.size = limits.resolve(width(), height(), {2 * props_.size, props_.size});
    return node;
  }

  void draw(const StateNode&, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    const Rect b = layout.bounds();
    const TogglerStyle style = props_.style ? *props_.style : default_toggler_style(ctx.env->theme);
    const bool over = ctx.cursor && b.contains(*ctx.cursor);
    const TogglerAppearance& look =
        style.for_status(status_of(props_.on_toggle != nullptr, over), props_.on);
    // A corner radius of half the height turns the track into a pill; the knob below becomes a
    // circle in the same way.
    painter.fill(b, look.track, {0, TRANSPARENT, b.height / 2});
    // The knob is inset by a tenth of the track's height on every side.
    const float inset = b.height * 0.1f;
    // For a 40 by 20 track at x = 0, the inset is 2 and the knob is 16 across. It starts at 40 - 2
    // - 16 = 22 when on and at 2 when off.
    const float d = b.height - 2 * inset;
    const float x = props_.on ? b.x + b.width - inset - d : b.x + inset;
    painter.fill({x, b.y + inset, d, d}, look.knob, {0, TRANSPARENT, d / 2});
  }

  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    const Rect b = layout.bounds();
    // Without a handler the look is Disabled whether the pointer is over it or not, so there is no
    // hover change to follow.
    if (props_.on_toggle)
      track_hover(state.as<TogglerState>().hovered, shell.cursor && b.contains(*shell.cursor),
                  shell);
    return flip_on_press(event, b, props_.on_toggle, props_.on, shell);
  }

  bool interactive_at(const StateNode&, LayoutRef layout, Point p) const override {
    return layout.bounds().contains(p);
  }

 private:
  TogglerProps props_;
  std::uint64_t hash_;
};

struct CheckboxState final : WidgetState {
  // Kept in the state so that `layout` and `draw` go through the same cache for the label.
  ParagraphCache label;
  bool hovered = false;
};

class CheckboxWidget final : public Widget {
 public:
  // Hashes the props that decide the measured size. `checked`, `style` and `on_toggle` are left
  // out because `layout` does not read them.
  explicit CheckboxWidget(CheckboxProps props)
      : props_(std::move(props)),
        hash_(Hasher(typeid(CheckboxWidget))
                  .add(props_.label)
                  .add(props_.size)
                  .add(props_.spacing)
                  .add(props_.text_size)
                  .add(props_.font)
                  .done()) {}
  std::uint64_t content_hash() const override { return hash_; }

  const std::type_info& tag() const override { return typeid(CheckboxState); }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<CheckboxState>();
  }

  Node layout(StateNode& state, const Limits& limits, const LayoutCtx& ctx) const override {
    Size content{props_.size, props_.size};
    if (!props_.label.empty()) {
      const float s = ctx.env->scale;
      const text::Paragraph& p = paragraph(state.as<CheckboxState>(), s, *ctx.env, ctx.text_color);
      // The paragraph is measured in scaled pixels, so it is rounded up there and then divided
      // back. At scale 2, a width of 100.3 becomes 101 and then 50.5; with a box of 16 and spacing
      // of 8 the content is 74.5 wide. An empty label adds neither text nor spacing.
      content.width += props_.spacing + static_cast<float>(std::ceil(p.size().width())) / s;
      content.height =
          std::max(content.height, static_cast<float>(std::ceil(p.size().height())) / s);
    }
    Node node;
    node.size = limits.resolve(Shrink, Shrink, content);
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    // `draw` gets a const state, but fetching the label may have to refill the cache, for example
    // when the look's text colour differs from the one used in `layout`.
    auto& st = const_cast<CheckboxState&>(state.as<CheckboxState>());
    const Rect b = layout.bounds();
    const CheckboxStyle style =
        props_.style ? *props_.style : default_checkbox_style(ctx.env->theme);
    const bool over = ctx.cursor && b.contains(*ctx.cursor);
    const CheckboxAppearance& look =
        style.for_status(status_of(props_.on_toggle != nullptr, over), props_.checked);
    const float s = props_.size;
    // Centres the box vertically with a whole offset: a height of 21 and a box of 16 give
    // floor(2.5) = 2.
    const Rect box{b.x, b.y + std::floor((b.height - s) / 2), s, s};
    painter.fill(box, look.background, look.border);
    if (props_.checked) check_mark(painter, box, look.icon);
    if (props_.label.empty()) return;
    const float scale = painter.scale();
    const text::Paragraph& p =
        paragraph(st, scale, *ctx.env, look.text_color.value_or(ctx.text_color));
    const float h = static_cast<float>(p.size().height()) / scale;
    painter.draw_paragraph(p, {b.x + s + props_.spacing, b.y + std::floor((b.height - h) / 2)});
  }

  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    const Rect b = layout.bounds();
    if (props_.on_toggle)
      track_hover(state.as<CheckboxState>().hovered, shell.cursor && b.contains(*shell.cursor),
                  shell);
    return flip_on_press(event, b, props_.on_toggle, props_.checked, shell);
  }

  bool interactive_at(const StateNode&, LayoutRef layout, Point p) const override {
    return layout.bounds().contains(p);
  }

 private:
  // The corners are fractions of the box, multiplied by the scale because the path goes straight
  // to the `QPainter`. A 16 unit box at the origin, at scale 1, gives (3.52, 8.32), (6.72, 11.52)
  // and (12.48, 4.8).
  static void check_mark(Painter& painter, const Rect& box, Color color) {
    const float k = painter.scale();
    QPainterPath path;
    path.moveTo((box.x + box.width * 0.22f) * k, (box.y + box.height * 0.52f) * k);
    path.lineTo((box.x + box.width * 0.42f) * k, (box.y + box.height * 0.72f) * k);
    path.lineTo((box.x + box.width * 0.78f) * k, (box.y + box.height * 0.3f) * k);
    QPainter& qp = painter.qpainter();
    // Saved and restored so that the pen, brush and antialiasing hint do not carry over into later
    // drawing.
    qp.save();
    qp.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(to_qcolor(color));
    // The stroke is 14% of the box, 2.24 for a box of 16, but at least 1.5, which takes over for
    // boxes smaller than about 10.7.
    pen.setWidthF(std::max(1.5f, box.width * 0.14f) * k);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    qp.setPen(pen);
    qp.setBrush(Qt::NoBrush);
    qp.drawPath(path);
    qp.restore();
  }

  // Builds the cache key for the label with font sizes already multiplied by `scale`, so callers
  // must divide the measured size by that same scale. The result lives in `st.label` and should
  // not be held across another call.
  const text::Paragraph& paragraph(CheckboxState& st, float scale, const Env& env,
                                   Color color) const {
    text::Style style;
    style.family = family_of(props_.font);
    style.weight = props_.font.bold ? text::Weight::Bold : text::Weight::Regular;
    const float size = text_size(props_.text_size, env);
    style.size_px = size * scale;
    style.line_height_px = std::round(line_height_px(LineHeight{}, size) * scale);
    style.color = to_qcolor(color);
    ParagraphCache::Key key;
    key.runs = {{qstring(props_.label), style}};
    // `max_width` keeps its default of -1 and wrapping is off, so the label is not broken to fit
    // the limits given to `layout`.
    key.wrap = text::Wrap::None;
    return st.label.get(std::move(key));
  }

  CheckboxProps props_;
  std::uint64_t hash_;
};

}  // namespace

WidgetPtr make_toggler(TogglerProps props) {
  return std::make_shared<TogglerWidget>(std::move(props));
}
WidgetPtr make_checkbox(CheckboxProps props) {
  return std::make_shared<CheckboxWidget>(std::move(props));
}

}  // namespace core
}  // namespace toolkit
