// Mouse area and hover layer.

#include "hash.hpp"
#include "painter.hpp"
#include "widget.hpp"
#include "widgets/hover.hpp"

namespace toolkit::core {

namespace {

// Two widgets add pointer behaviour around other widgets. The mouse area passes each event to its
// content first, then turns hover changes, moves and button events into messages from its props.
// The hover layer stacks a top widget on a base and shows the top only while the pointer is inside
// the bounds. Both take their size from their first child and keep a hover flag in their state.
// Events find the pointer in shell.cursor, which the hover layer clears for a while to hide it
// from one of its layers.
struct MouseAreaState final : WidgetState {
  bool hovered = false;
};

// Only the widget type and the content go into the hash, so two areas that differ just in handlers
// or cursor shape hash alike.
class MouseAreaWidget final : public Widget {
 public:
  MouseAreaWidget(MouseAreaProps props, WidgetPtr content)
      : props_(std::move(props)),
        content_{std::move(content)},
        hash_(Hasher(typeid(MouseAreaWidget)).child(*content_[0]).done()) {}
  std::uint64_t content_hash() const override { return hash_; }

  const std::type_info& tag() const override { return typeid(MouseAreaState); }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<MouseAreaState>();
  }
  std::span<const WidgetPtr> children() const override { return content_; }
  Length width() const override { return content_[0]->width(); }
  Length height() const override { return content_[0]->height(); }

  Node layout(StateNode& state, const Limits& limits, const LayoutCtx& ctx) const override {
    Node node;
    node.children.push_back(layout_child(*content_[0], state.children[0], limits, ctx));
    node.size = node.children[0].size;
    return node;
  }

  // A Captured result from the content stops the area's own move and button handling. Hover is
  // updated before that check, so enter and exit are published even for events the content
  // captured.
  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    auto& st = state.as<MouseAreaState>();
    const Status inner = content_[0]->on_event(state.children[0], layout.child(0), event, shell);
    const Rect b = layout.bounds();
    const bool over = shell.cursor && b.contains(*shell.cursor);
    // Only a change publishes. A missing shell.cursor counts as outside, so losing the pointer
    // while hovered publishes on_exit.
    if (over != st.hovered) {
      st.hovered = over;
      shell.publish(over ? props_.on_enter : props_.on_exit);
      shell.redraw = true;
    }
    if (inner == Status::Captured || !over) return inner;

    // The position is relative to the area's top left corner: with the area at (40, 20), a pointer
    // at (55, 50) is published as (15, 30). A move is not captured; it ends in the Ignored at the
    // bottom.
    if (const auto* moved = std::get_if<CursorMoved>(&event)) {
      if (props_.on_move)
        props_.on_move->publish(*shell.publisher,
                                Point{moved->position.x - b.x, moved->position.y - b.y});
    } else if (const auto* press = std::get_if<ButtonPressed>(&event)) {
      // A double click publishes on_press and then on_double_click. With only on_double_click set,
      // the first click is captured too.
      if (press->button == MouseButton::Left && (props_.on_press || props_.on_double_click)) {
        shell.publish(props_.on_press);
        if (press->clicks >= 2) shell.publish(props_.on_double_click);
        return Status::Captured;
      }
      if (press->button == MouseButton::Right && props_.on_right_press) {
        shell.publish(props_.on_right_press);
        return Status::Captured;
      }
    } else if (const auto* release = std::get_if<ButtonReleased>(&event)) {
      if (release->button == MouseButton::Left && props_.on_release) {
        shell.publish(props_.on_release);
        return Status::Captured;
      }
    }
    return Status::Ignored;
  }

  bool interactive_at(const StateNode& state, LayoutRef layout, Point p) const override {
    if (!layout.bounds().contains(p)) return false;
    const bool handles = props_.on_press || props_.on_release || props_.on_right_press ||
                         props_.on_double_click || props_.on_enter || props_.on_exit ||
                         props_.on_move || props_.cursor != CursorShape::Default;
    return handles || content_[0]->interactive_at(state.children[0], layout.child(0), p);
  }

  // The content's cursor shape wins; the area's own shape applies only where the content leaves
  // the default.
  CursorShape cursor(const StateNode& state) const override {
    const CursorShape inner = content_[0]->cursor(state.children[0]);
    if (inner != CursorShape::Default) return inner;
    return state.as<MouseAreaState>().hovered ? props_.cursor : CursorShape::Default;
  }

 private:
  MouseAreaProps props_;
  WidgetPtr content_[1];
  // Must stay declared after content_: members are initialised in declaration order, and the hash
  // reads content_[0].
  std::uint64_t hash_;
};

struct HoverLayerState final : WidgetState {
  bool hovered = false;
};

class HoverLayerWidget final : public Widget {
 public:
  HoverLayerWidget(WidgetPtr base, WidgetPtr top)
      : layers_{std::move(base), std::move(top)},
        hash_(Hasher(typeid(HoverLayerWidget)).children(layers_).done()) {}
  std::uint64_t content_hash() const override { return hash_; }

  const std::type_info& tag() const override { return typeid(HoverLayerState); }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<HoverLayerState>();
  }
  std::span<const WidgetPtr> children() const override { return layers_; }
  Length width() const override { return layers_[0]->width(); }
  Length height() const override { return layers_[0]->height(); }

  // The base is laid out first because its size becomes the upper limit for the top layer. The
  // push order fixes the indices used elsewhere: 0 is the base, 1 the top.
  Node layout(StateNode& state, const Limits& limits, const LayoutCtx& ctx) const override {
    Node node;
    node.children.push_back(layout_child(*layers_[0], state.children[0], limits, ctx));
    node.size = node.children[0].size;
    node.children.push_back(layout_child(*layers_[1], state.children[1], {{0, 0}, node.size}, ctx));
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    const bool over = ctx.cursor && layout.bounds().contains(*ctx.cursor);
    DrawCtx base = ctx;
    // Where the top layer is interactive, the base is drawn without a pointer, so it does not look
    // hovered underneath. Testing `over` first guarantees that ctx.cursor holds a value.
    if (over && layers_[1]->interactive_at(state.children[1], layout.child(1), *ctx.cursor))
      base.cursor.reset();
    layers_[0]->draw(state.children[0], layout.child(0), painter, base);
    if (over) layers_[1]->draw(state.children[1], layout.child(1), painter, ctx);
  }

  // Both layers receive the event, the top one first. What changes between the calls is whether
  // shell.cursor is set, so it is saved here and put back after each call; the caller shares the
  // same shell.
  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    const std::optional<Point> cursor = shell.cursor;
    const bool over = cursor && layout.bounds().contains(*cursor);
    track_hover(state.as<HoverLayerState>().hovered, over, shell);
    // The hidden top layer sees no pointer, so it lets go of hover and presses.
    if (!over) shell.cursor.reset();
    Status status = layers_[1]->on_event(state.children[1], layout.child(1), event, shell);
    shell.cursor = cursor;
    // The base loses the pointer when the top layer captured the event or is interactive at that
    // point, matching what draw does. Elsewhere the pointer passes through to the base.
    if (over && (status == Status::Captured ||
                 layers_[1]->interactive_at(state.children[1], layout.child(1), *cursor)))
      shell.cursor.reset();
    status = merge(status, layers_[0]->on_event(state.children[0], layout.child(0), event, shell));
    shell.cursor = cursor;
    return status;
  }

  // The base is asked without a bounds check here, while the top layer counts only inside the
  // bounds, where it is shown.
  bool interactive_at(const StateNode& state, LayoutRef layout, Point p) const override {
    if (layers_[0]->interactive_at(state.children[0], layout.child(0), p)) return true;
    return layout.bounds().contains(p) &&
           layers_[1]->interactive_at(state.children[1], layout.child(1), p);
  }

 private:
  WidgetPtr layers_[2];
  std::uint64_t hash_;
};

}  // namespace

WidgetPtr make_mouse_area(MouseAreaProps props, WidgetPtr content) {
  return std::make_shared<MouseAreaWidget>(std::move(props), std::move(content));
}
WidgetPtr make_hover_layer(WidgetPtr base, WidgetPtr top) {
  return std::make_shared<HoverLayerWidget>(std::move(base), std::move(top));
}

}  // namespace toolkit::core
