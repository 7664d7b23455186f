// Responsive content, size sensor and wrapping row.

#include "hash.hpp"
#include "widget.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace toolkit::core {

namespace {

// Three layout widgets: one builds its content from the width it is offered, one reports the size
// of its content as messages, and one places items in lines that wrap. The first two depend on
// state that outlives a single call. The responsive widget keeps the built content there, and its
// other methods reach it only after a layout has stored it. The sensor records a size in layout
// and publishes it at the next RedrawRequested event. The wrapping row keeps nothing between
// layouts; its hash and its reacts flag are worked out once, in the constructor.
struct ResponsiveState final : WidgetState {
  // Serials start at 1, so the initial 0 matches no widget.
  std::uint64_t built_by = 0;  // the serial of the widget that built `content`
  float width = 0;
  WidgetPtr content;
};

// Gives each widget object its own number, also when widgets are made on several threads. Unlike
// an address, a number is not taken over by a later widget.
std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

class ResponsiveWidget final : public Widget {
 public:
  explicit ResponsiveWidget(BuildFn build) : build_(std::move(build)), serial_(next_serial()) {}

  const std::type_info& tag() const override { return typeid(ResponsiveState); }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<ResponsiveState>();
  }
  bool builds_children() const override { return true; }
  Length width() const override { return Fill; }
  Length height() const override { return Fill; }

  // Calls the build function only when there is no content yet, the widget object is a new one or
  // the offered width has changed. A change in height alone reuses the content and just lays it
  // out again.
  Node layout(StateNode& state, const Limits& limits, const LayoutCtx& ctx) const override {
    auto& st = state.as<ResponsiveState>();
    const float w = limits.max.width;
    if (!st.content || st.built_by != serial_ || st.width != w) {
      // The build function must return a widget, because the result is dereferenced below without
      // a check.
      st.content = build_(w);
      st.built_by = serial_;
      st.width = w;
    }
    // Also without a new build: a rebuild of the window may have taken states of ids out
    // of the content's tree, or may have states for it.
    state.children.resize(1);
    reconcile(state.children[0], *st.content, ctx);
    Node node;
    // The content gets loose limits and may be smaller than the area, while the widget itself asks
    // to fill what it is offered.
    node.children.push_back(layout_child(*st.content, state.children[0], limits.loose(), ctx));
    node.size = limits.resolve(Fill, Fill, node.children[0].size);
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    if (const Widget* c = content(state, layout))
      c->draw(state.children[0], layout.child(0), painter, ctx);
  }
  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    const Widget* c = content(state, layout);
    return c ? c->on_event(state.children[0], layout.child(0), event, shell) : Status::Ignored;
  }
  bool interactive_at(const StateNode& state, LayoutRef layout, Point p) const override {
    const Widget* c = content(state, layout);
    return c && c->interactive_at(state.children[0], layout.child(0), p);
  }
  void collect(StateNode& state, LayoutRef layout, Operands& out) const override {
    if (const Widget* c = content(state, layout))
      c->collect(state.children[0], layout.child(0), out);
  }
  // No layout is passed in here, so content() cannot be used; the same checks on the state are
  // made directly.
  CursorShape cursor(const StateNode& state) const override {
    const auto& st = state.as<ResponsiveState>();
    return st.content && !state.children.empty() ? st.content->cursor(state.children[0])
                                                 : CursorShape::Default;
  }
  void overlays(StateNode& state, LayoutRef layout, const OverlayCtx& ctx,
                OverlayList& out) const override {
    if (const Widget* c = content(state, layout))
      c->overlays(state.children[0], layout.child(0), ctx, out);
  }

 private:
  // The content laid out last, when its layout is at hand.
  static const Widget* content(const StateNode& state, LayoutRef layout) {
    const auto& st = state.as<ResponsiveState>();
    if (!st.content || state.children.empty() || layout.node->children.empty()) return nullptr;
    return st.content.get();
  }

  BuildFn build_;
  std::uint64_t serial_;
};

struct SensorState final : WidgetState {
  Size size;
  // Empty until the first report, which is how on_event tells on_show from on_resize.
  std::optional<Size> reported;
};

class SizeSensorWidget final : public Widget {
 public:
  SizeSensorWidget(SizeSensorProps props, WidgetPtr content)
      : props_(std::move(props)),
        content_{std::move(content)},
        hash_(Hasher(typeid(SizeSensorWidget)).add(props_.key).child(*content_[0]).done()) {}

  const std::type_info& tag() const override { return typeid(SensorState); }
  std::uint64_t content_hash() const override { return hash_; }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<SensorState>();
  }
  // Points into props_, so it is valid only as long as this widget.
  const std::string* id() const override { return props_.key ? &*props_.key : nullptr; }
  std::span<const WidgetPtr> children() const override { return content_; }
  Length width() const override { return content_[0]->width(); }
  Length height() const override { return content_[0]->height(); }

  Node layout(StateNode& state, const Limits& limits, const LayoutCtx& ctx) const override {
    Node node;
    node.children.push_back(layout_child(*content_[0], state.children[0], limits, ctx));
    node.size = node.children[0].size;
    // Only stored here. If several layouts run before the next frame, just the last size is
    // reported.
    state.as<SensorState>().size = node.size;
    return node;
  }

  // Reports come with the frame after layout, when messages can be published.
  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    const Status status = content_[0]->on_event(state.children[0], layout.child(0), event, shell);
    if (!std::holds_alternative<RedrawRequested>(event)) return status;
    auto& st = state.as<SensorState>();
    // An unchanged size is not reported again, so frames without a resize publish nothing.
    if (st.reported && *st.reported == st.size) return status;
    const MakerPtr<Size>& maker = st.reported ? props_.on_resize : props_.on_show;
    // Recorded even when the handler is missing. Without on_show, the first size still counts as
    // shown, and the next different one goes to on_resize.
    st.reported = st.size;
    if (maker) maker->publish(*shell.publisher, st.size);
    return status;
  }

 private:
  SizeSensorProps props_;
  WidgetPtr content_[1];
  std::uint64_t hash_;
};

class WrapRowWidget final : public Widget {
 public:
  WrapRowWidget(WrapRowProps props, std::vector<WidgetPtr> items)
      : props_(props), items_(std::move(items)) {
    hash_ = Hasher(typeid(WrapRowWidget))
                .add(props_.spacing)
                .add(props_.line_spacing)
                .add(props_.width)
                .children(items_)
                .done();
    // Reads items_, not the parameter, which has been moved from. A row without items does not
    // react.
    reacts_ =
        std::any_of(items_.begin(), items_.end(), [](const WidgetPtr& w) { return w->reacts(); });
  }

  std::span<const WidgetPtr> children() const override { return items_; }
  std::uint64_t content_hash() const override { return hash_; }
  bool reacts() const override { return reacts_; }
  Length width() const override { return props_.width; }

  // Places the items left to right and starts a new line when the next one does not fit. With a
  // width of 200, spacing 10 and items 90, 90 and 50 wide, the second ends at 190 and fits; the
  // third would start at 200, so it wraps to x 0.
  Node layout(StateNode& state, const Limits& outer, const LayoutCtx& ctx) const override {
    const Limits limits = outer.width(props_.width);
    const float max_w = limits.max.width;
    Node node;
    node.children.resize(items_.size());
    float x = 0, y = 0, line_h = 0, widest = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      Node& c = node.children[i];
      // Each item is measured against the full row width, not the space left on its line, so its
      // size does not depend on where it lands.
      c = layout_child(*items_[i], state.children[i], {{0, 0}, {max_w, limits.max.height}}, ctx);
      // The test for x > 0 keeps an item wider than the row from leaving an empty line before it;
      // it gets a line of its own.
      if (x > 0 && x + c.size.width > max_w) {
        y += line_h + props_.line_spacing;
        x = 0;
        line_h = 0;
      }
      c.offset = {x, y};
      // Taken before the spacing is added, so the gap after the last item of a line does not widen
      // the row.
      widest = std::max(widest, x + c.size.width);
      line_h = std::max(line_h, c.size.height);
      x += c.size.width + props_.spacing;
    }
    // y is the top of the last line, so that line's height is still to be added. Without items the
    // content size is 0 by 0.
    node.size = limits.resolve(props_.width, Shrink, {widest, y + line_h});
    return node;
  }

 private:
  WrapRowProps props_;
  std::vector<WidgetPtr> items_;
  std::uint64_t hash_ = 0;
  bool reacts_ = true;
};

}  // namespace

WidgetPtr make_responsive(BuildFn build) {
  return std::make_shared<ResponsiveWidget>(std::move(build));
}
WidgetPtr make_size_sensor(SizeSensorProps props, WidgetPtr content) {
  return std::make_shared<SizeSensorWidget>(std::move(props), std::move(content));
}
WidgetPtr make_wrap_row(WrapRowProps props, std::vector<WidgetPtr> items) {
  return std::make_shared<WrapRowWidget>(props, std::move(items));
}

}  // namespace toolkit::core
