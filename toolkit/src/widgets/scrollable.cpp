// Scrollable: vertical, horizontal or both; anchors; scroll bars; scroll reports.

#include "hash.hpp"
#include "painter.hpp"
#include "widgets/states.hpp"

#include <algorithm>
#include <cmath>

namespace toolkit::core {

// Shows one child through a box of limited size, moving it by an offset held in ScrollState and
// painting bars where it overflows. Layout measures the child without a limit along the scrolled
// axes and records box and content size in the state; drawing, events and bars derive their
// geometry from those sizes, so they rely on layout having run. Wheel and bar input change the
// state's translation, and notify then publishes the viewport, using the exact comparison below to
// drop reports that would repeat the last one.
bool same_viewport(const Viewport& a, const Viewport& b) {
  return a.absolute_offset == b.absolute_offset && a.relative_offset == b.relative_offset &&
         a.bounds == b.bounds && a.content == b.content;
}

namespace {

// Converts wheel deltas counted in lines: 2 lines move the content by 120.
constexpr float PIXELS_PER_LINE = 60;
// Keeps a scroller large enough to grab: a 100 px box over 5000 px of content would otherwise get
// a 2 px one.
constexpr float MIN_SCROLLER = 8;

struct Bar {
  Rect rail;
  Rect scroller;
};

class ScrollableWidget final : public Widget {
 public:
  ScrollableWidget(ScrollableProps props, WidgetPtr content)
      : props_(std::move(props)), content_{std::move(content)} {
    // The anchors are hashed because layout copies them into the state. Style, bar sizes and
    // on_scroll are left out: layout reads none of them.
    hash_ = Hasher(typeid(ScrollableWidget))
                .add(props_.id)
                .add(static_cast<int>(props_.direction))
                .add(props_.anchor_bottom)
                .add(props_.anchor_right)
                .add(props_.width)
                .add(props_.height)
                .child(*content_[0])
                .done();
  }
  std::uint64_t content_hash() const override { return hash_; }

  const std::type_info& tag() const override { return typeid(ScrollState); }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<ScrollState>();
  }
  const std::string* id() const override { return props_.id ? &*props_.id : nullptr; }
  std::span<const WidgetPtr> children() const override { return content_; }
  Length width() const override {
    // A child that fills can only do so across an axis that does not scroll, where its width is
    // limited. Along a scrolled axis it is measured without limit, so the prop stands as given.
    return props_.width.kind == Length::Kind::Shrink && content_[0]->width().is_fill() &&
                   !horizontal()
               ? Fill
               : props_.width;
  }
  Length height() const override {
    return props_.height.kind == Length::Kind::Shrink && content_[0]->height().is_fill() &&
                   !vertical()
               ? Fill
               : props_.height;
  }

  Node layout(StateNode& state, const Limits& outer, const LayoutCtx& ctx) const override {
    auto& st = state.as<ScrollState>();
    const Limits limits = outer.width(props_.width).height(props_.height);
    // The minimum is zero so that content smaller than the box keeps its own size.
    Limits content_limits{{0, 0}, limits.max};
    if (vertical()) content_limits.max.height = INFINITE;
    if (horizontal()) content_limits.max.width = INFINITE;
    Node node;
    node.children.push_back(layout_child(*content_[0], state.children[0], content_limits, ctx));
    const Size content = node.children[0].size;
    node.size = limits.resolve(width(), height(), content);
    st.anchor_bottom = props_.anchor_bottom;
    st.anchor_right = props_.anchor_right;
    // range() and translation() work from these two sizes. A stored offset is not corrected here
    // when the content shrinks; it is clamped whenever it is read.
    st.bounds = node.size;
    st.content = content;
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    const auto& st = state.as<ScrollState>();
    const Rect b = layout.bounds();
    DrawCtx inner = ctx;
    // Content that is clipped away or lies under a bar must not look hovered, so it is drawn
    // without a cursor there.
    if (ctx.cursor && (!b.contains(*ctx.cursor) || over_bar(st, b, *ctx.cursor)))
      inner.cursor.reset();
    painter.push_clip(b);
    content_[0]->draw(state.children[0], content_layout(st, layout), painter, inner);
    painter.pop_clip();

    // The bars are painted after the content and outside its clip, so they lie on top of it.
    const ScrollableStyle style =
        props_.style ? *props_.style : default_scrollable_style(ctx.env->theme);
    auto paint = [&](const std::optional<Bar>& bar, bool grabbed) {
      if (!bar) return;
      const bool hot = ctx.cursor && bar->rail.contains(*ctx.cursor);
      const ScrollbarAppearance& look = grabbed ? style.dragged
                                        : hot   ? style.hovered
                                                : style.active;
      painter.fill(bar->rail, look.rail, look.rail_border);
      painter.fill(bar->scroller, look.scroller, look.scroller_border);
    };
    paint(vertical_bar(st, b), st.grab_y.has_value());
    paint(horizontal_bar(st, b), st.grab_x.has_value());
  }

  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    auto& st = state.as<ScrollState>();
    const Rect b = layout.bounds();
    const std::optional<Point> cursor = shell.cursor;
    const bool inside = cursor && b.contains(*cursor);
    const bool on_bar = inside && over_bar(st, b, *cursor);
    // Checked before any return below, so that each event kind can update the highlighted rail.
    if (const int hot = hot_bar(st, b, cursor); hot != st.hot_bar) {
      st.hot_bar = hot;
      shell.redraw = true;
    }

    if (std::holds_alternative<RedrawRequested>(event)) {
      Status s = content_[0]->on_event(state.children[0], content_layout(st, layout), event, shell);
      // Reports a viewport that changed without input here, for example because layout found
      // longer content. The first call reports as well, since nothing has been reported yet.
      notify(st, shell);
      return s;
    }

    // Dragging a scroller.
    if (st.grab_x || st.grab_y) {
      if (const auto* moved = std::get_if<CursorMoved>(&event)) {
        // Takes the position from the event and does not test the box, so a drag goes on when the
        // pointer strays outside it.
        drag_to(st, b, moved->position);
        notify(st, shell);
        return Status::Captured;
      }
      if (std::holds_alternative<ButtonReleased>(event) ||
          std::holds_alternative<CursorLeft>(event)) {
        st.grab_x.reset();
        st.grab_y.reset();
        shell.redraw = true;
        return Status::Captured;
      }
    }
    if (const auto* press = std::get_if<ButtonPressed>(&event);
        press && on_bar && press->button == MouseButton::Left) {
      // Handled before the content gets the event, so a press on a bar never reaches a child
      // beneath it.
      grab(st, b, *cursor);
      notify(st, shell);
      return Status::Captured;
    }

    // The content sees the pointer only inside the visible box.
    if (!inside || on_bar) shell.cursor.reset();
    Status status =
        content_[0]->on_event(state.children[0], content_layout(st, layout), event, shell);
    // The shell outlives this call, so the real position is put back before anyone else reads it.
    shell.cursor = cursor;
    // The content goes first: a nested scrollable under the pointer captures the wheel and this
    // one stays still.
    if (status == Status::Captured) return status;

    if (const auto* wheel = std::get_if<WheelScrolled>(&event); wheel && inside) {
      Vector d = wheel->delta;
      if (wheel->lines) d = {d.x * PIXELS_PER_LINE, d.y * PIXELS_PER_LINE};
      if (!vertical()) {
        // A plain vertical wheel also drives a horizontal-only scrollable: a delta of (0, -60)
        // becomes (-60, 0) and moves the view 60 to the right.
        if (d.x == 0) d.x = d.y;
        d.y = 0;
      }
      if (!horizontal()) d.x = 0;
      const Vector t = st.translation();
      st.set_translation({t.x - d.x, t.y - d.y});
      shell.redraw = true;
      notify(st, shell);
      return Status::Captured;
    }
    return Status::Ignored;
  }

  bool interactive_at(const StateNode&, LayoutRef layout, Point p) const override {
    return layout.bounds().contains(p);
  }

  void collect(StateNode& state, LayoutRef layout, Operands& out) const override {
    auto& st = state.as<ScrollState>();
    // The entry holds a raw pointer to the state, so it is valid only as long as the state lives.
    out.scrolls.push_back({&st, id(), layout.bounds(), st.content});
    content_[0]->collect(state.children[0], content_layout(st, layout), out);
  }

  void overlays(StateNode& state, LayoutRef layout, const OverlayCtx& ctx,
                OverlayList& out) const override {
    content_[0]->overlays(state.children[0], content_layout(state.as<ScrollState>(), layout), ctx,
                          out);
  }

 private:
  bool vertical() const { return props_.direction != Direction::Horizontal; }
  bool horizontal() const { return props_.direction != Direction::Vertical; }

  // Drawing, events, operations and overlays all place the child through this shift, which keeps
  // what is hit in line with what is seen.
  LayoutRef content_layout(const ScrollState& st, LayoutRef layout) const {
    const Vector t = st.translation();
    return layout.child(0, {-t.x, -t.y});
  }

  std::optional<Bar> vertical_bar(const ScrollState& st, const Rect& b) const {
    // Past this test the content is longer than a box of positive height, so the division below is
    // sound.
    if (!vertical() || st.content.height <= b.height || b.height <= 0) return std::nullopt;
    const ScrollbarProps& s = props_.vertical;
    Bar bar;
    bar.rail = {b.x + b.width - s.margin - s.width, b.y, s.width, b.height};
    // The scroller is to the rail as the box is to the content: 200 over 800 gives a length of 50,
    // and a translation of 300 out of 600 puts it at 75 of the 150 left free.
    const float len = std::max(MIN_SCROLLER, b.height * b.height / st.content.height);
    const float range = st.range().y;
    const float pos = range > 0 ? st.translation().y / range * (b.height - len) : 0;
    bar.scroller = {bar.rail.x + (s.width - s.scroller_width) / 2, b.y + pos, s.scroller_width,
                    len};
    return bar;
  }

  std::optional<Bar> horizontal_bar(const ScrollState& st, const Rect& b) const {
    if (!horizontal() || st.content.width <= b.width || b.width <= 0) return std::nullopt;
    const ScrollbarProps& s = props_.horizontal;
    Bar bar;
    // The bar lies on its side, so its width prop is the rail's height here.
    bar.rail = {b.x, b.y + b.height - s.margin - s.width, b.width, s.width};
    const float len = std::max(MIN_SCROLLER, b.width * b.width / st.content.width);
    const float range = st.range().x;
    const float pos = range > 0 ? st.translation().x / range * (b.width - len) : 0;
    bar.scroller = {b.x + pos, bar.rail.y + (s.width - s.scroller_width) / 2, len,
                    s.scroller_width};
    return bar;
  }

  // The rail the pointer is over, as ScrollState::hot_bar counts them.
  int hot_bar(const ScrollState& st, const Rect& b, std::optional<Point> p) const {
    if (!p) return 0;
    // Where the two rails cross at the corner the vertical one wins, as it does in grab.
    if (const auto v = vertical_bar(st, b); v && v->rail.contains(*p)) return 1;
    if (const auto h = horizontal_bar(st, b); h && h->rail.contains(*p)) return 2;
    return 0;
  }

  bool over_bar(const ScrollState& st, const Rect& b, Point p) const {
    const auto v = vertical_bar(st, b);
    const auto h = horizontal_bar(st, b);
    return (v && v->rail.contains(p)) || (h && h->rail.contains(p));
  }

  void grab(ScrollState& st, const Rect& b, Point p) const {
    if (const auto v = vertical_bar(st, b); v && v->rail.contains(p)) {
      // Holding the scroller where it was pressed keeps it from jumping. A press elsewhere on the
      // rail holds it by its middle: with a length of 50 and a press at 150, drag_to moves its
      // start to 125.
      st.grab_y = v->scroller.contains(p) ? p.y - v->scroller.y : v->scroller.height / 2;
    } else if (const auto h = horizontal_bar(st, b); h && h->rail.contains(p)) {
      st.grab_x = h->scroller.contains(p) ? p.x - h->scroller.x : h->scroller.width / 2;
    }
    drag_to(st, b, p);
  }

  // Inverts the position formula of the bars: a start of 125 on a free track of 150 with a range
  // of 600 gives 500. Positions past the ends are clamped by set_translation.
  void drag_to(ScrollState& st, const Rect& b, Point p) const {
    Vector t = st.translation();
    const Vector range = st.range();
    if (const auto v = vertical_bar(st, b); v && st.grab_y) {
      const float track = b.height - v->scroller.height;
      if (track > 0) t.y = (p.y - *st.grab_y - b.y) / track * range.y;
    }
    if (const auto h = horizontal_bar(st, b); h && st.grab_x) {
      const float track = b.width - h->scroller.width;
      if (track > 0) t.x = (p.x - *st.grab_x - b.x) / track * range.x;
    }
    st.set_translation(t);
  }

  void notify(ScrollState& st, Shell& shell) const {
    const Viewport vp = st.viewport();
    if (st.reported && same_viewport(*st.reported, vp)) return;
    // Stored even when there is no on_scroll, because the redraw also depends on the comparison.
    st.reported = vp;
    shell.redraw = true;
    if (props_.on_scroll) props_.on_scroll->publish(*shell.publisher, vp);
  }

  ScrollableProps props_;
  // An array of one, so that children() can return a span over it.
  WidgetPtr content_[1];
  std::uint64_t hash_ = 0;
};

}  // namespace

// `content` must not be null: the constructor dereferences it for the hash.
WidgetPtr make_scrollable(ScrollableProps props, WidgetPtr content) {
  return std::make_shared<ScrollableWidget>(std::move(props), std::move(content));
}

}  // namespace toolkit::core
