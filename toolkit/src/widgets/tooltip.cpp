// Tooltip: the tip drawn as an overlay beside the hovered content, kept in the window.

#include "hash.hpp"
#include "painter.hpp"
#include "widget.hpp"

#include <algorithm>

namespace toolkit::core {

namespace {

struct TooltipState final : WidgetState {
  bool hovered = false;
  Rect at;  // where the content lay when the pointer was last seen over it
};

// Draws the tip at a fixed place. It owns its node but refers to the tip widget and its state, so
// both must outlive the overlay.
class TipOverlay final : public Overlay {
 public:
  TipOverlay(const Widget& tip, StateNode& state, Node node, Point origin)
      : tip_(tip), state_(state), node_(std::move(node)), origin_(origin) {}

  void draw(Painter& painter, const DrawCtx& ctx) const override {
    // The tip is drawn with the theme's own text colour, the same one `overlays` lays it out with,
    // instead of a colour inherited from around the content.
    DrawCtx inner = ctx;
    inner.text_color = ctx.env->theme.palette().text;
    tip_.draw(state_, {&node_, origin_}, painter, inner);
  }
  // Takes no input: the content below keeps the pointer.
  bool contains(Point) const override { return false; }

 private:
  const Widget& tip_;
  StateNode& state_;
  Node node_;
  Point origin_;
};

// Start of a box of `size` placed at `at`, moved to lie inside [0, room) when it fits.
float keep_inside(float at, float size, float room) {
  // The lower bound is applied last, so an oversized box starts at 0 and runs past the far end.
  // With a room of 1000, a box of 100 at 950 moves to 900, and a box of 1200 goes to 0.
  return std::max(0.0f, std::min(at, room - size));
}

class TooltipWidget final : public Widget {
 public:
  // Index 0 is the content and index 1 the tip, here and in `state.children`. The hash is taken in
  // the body, once both parts are in place.
  TooltipWidget(TooltipProps props, WidgetPtr content, WidgetPtr tip)
      : props_(props), parts_{std::move(content), std::move(tip)} {
    hash_ = Hasher(typeid(TooltipWidget))
                .add(static_cast<int>(props_.side))
                .add(props_.gap)
                .add(props_.padding)
                .children(parts_)
                .done();
  }
  std::uint64_t content_hash() const override { return hash_; }

  const std::type_info& tag() const override { return typeid(TooltipState); }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<TooltipState>();
  }
  std::span<const WidgetPtr> children() const override { return parts_; }
  // Size comes from the content alone, so adding a tooltip does not change how its surroundings
  // are laid out.
  Length width() const override { return parts_[0]->width(); }
  Length height() const override { return parts_[0]->height(); }

  Node layout(StateNode& state, const Limits& limits, const LayoutCtx& ctx) const override {
    Node node;
    // The node gets one child, the content. The tip is laid out later in `overlays`, so there is
    // no `layout.child(1)` to ask for.
    node.children.push_back(layout_child(*parts_[0], state.children[0], limits, ctx));
    node.size = node.children[0].size;
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    parts_[0]->draw(state.children[0], layout.child(0), painter, ctx);
  }

  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    // The content sees the event first and its status is passed on unchanged; watching for hover
    // captures nothing.
    const Status status = parts_[0]->on_event(state.children[0], layout.child(0), event, shell);
    auto& st = state.as<TooltipState>();
    const bool over = shell.cursor && layout.bounds().contains(*shell.cursor);
    if (over != st.hovered) shell.redraw = true;
    st.hovered = over;
    // Stored on each event, and compared in `overlays` with the bounds at that time to notice
    // content that has moved.
    st.at = layout.bounds();
    return status;
  }

  bool interactive_at(const StateNode& state, LayoutRef layout, Point p) const override {
    return parts_[0]->interactive_at(state.children[0], layout.child(0), p);
  }
  void collect(StateNode& state, LayoutRef layout, Operands& out) const override {
    parts_[0]->collect(state.children[0], layout.child(0), out);
  }
  CursorShape cursor(const StateNode& state) const override {
    return parts_[0]->cursor(state.children[0]);
  }

  void overlays(StateNode& state, LayoutRef layout, const OverlayCtx& ctx,
                OverlayList& out) const override {
    // The content's own overlays go into the list first, ahead of this tip.
    parts_[0]->overlays(state.children[0], layout.child(0), ctx, out);
    auto& st = state.as<TooltipState>();
    // Content that moved since (a scroll, a new layout) is no longer known to be under the
    // pointer: the tip waits for the pointer's next move.
    if (st.hovered && st.at != layout.bounds()) st.hovered = false;
    if (!st.hovered) return;
    // Padding is taken off both sides before the tip is laid out and added back to the box: a
    // window 800 wide with padding 8 leaves 784 for the tip. The limits stop at 0 in a window
    // smaller than its padding.
    const float pad = props_.padding;
    // The tip wraps to the window's width.
    const Limits limits{
        {0, 0},
        {std::max(0.0f, ctx.window.width - 2 * pad), std::max(0.0f, ctx.window.height - 2 * pad)}};
    Node tip =
        parts_[1]->layout(state.children[1], limits, {ctx.env, ctx.env->theme.palette().text});
    // `TipOverlay` places the node through its origin, so the node itself must not add an offset.
    tip.offset = {0, 0};
    const Size box{tip.size.width + 2 * pad, tip.size.height + 2 * pad};
    const Rect b = layout.bounds();
    Point at;
    // The box sits a gap away from the chosen side and is centred along it. With Top, content of
    // 40 by 20 at (100, 50), a box of 60 by 30 and a gap of 5 give x = 90 and y = 15.
    switch (props_.side) {
      case TooltipSide::Top:
        at = {b.x + (b.width - box.width) / 2, b.y - props_.gap - box.height};
        break;
      case TooltipSide::Bottom:
        at = {b.x + (b.width - box.width) / 2, b.y + b.height + props_.gap};
        break;
      case TooltipSide::Left:
        at = {b.x - props_.gap - box.width, b.y + (b.height - box.height) / 2};
        break;
      case TooltipSide::Right:
        at = {b.x + b.width + props_.gap, b.y + (b.height - box.height) / 2};
        break;
    }
    // The box is shifted, not flipped to the opposite side, so near a window edge it can cover the
    // content.
    at = {keep_inside(at.x, box.width, ctx.window.width),
          keep_inside(at.y, box.height, ctx.window.height)};
    // The origin is moved in by the padding because the overlay draws the tip widget, not the box
    // around it.
    out.push_back(std::make_unique<TipOverlay>(*parts_[1], state.children[1], std::move(tip),
                                               Point{at.x + pad, at.y + pad}));
  }

 private:
  TooltipProps props_;
  WidgetPtr parts_[2];
  std::uint64_t hash_ = 0;
};

}  // namespace

WidgetPtr make_tooltip(TooltipProps props, WidgetPtr content, WidgetPtr tip) {
  return std::make_shared<TooltipWidget>(props, std::move(content), std::move(tip));
}

}  // namespace toolkit::core
