/*
 * Puts off building an element until layout, when the room it gets is known. layout() calls the
 * build function, keeps the resulting widget in SizedState and reconciles it with the single child
 * state; drawing, events, hit tests, operands, cursor and overlays are then passed to that kept
 * widget. It is built again when a new SizedArea arrives, told by its serial, or when the size
 * differs. Before the first layout there is no content, and those calls do nothing or return a
 * default.
 */
#include "ui/widgets/sized_area.hpp"

#include <atomic>
#include <memory>

namespace zarnu::ui::widgets {

namespace {

using toolkit::core::LayoutCtx;
using toolkit::core::WidgetPtr;

struct SizedState final : toolkit::WidgetState {
  // 0 matches no widget, since next_serial() hands out 1 first.
  std::uint64_t built_by = 0;  // the serial of the widget that built `content`
  toolkit::Size size{-1, -1};
  WidgetPtr content;
};

// A serial tells widgets apart where an address could not: a later widget may be allocated where a
// destroyed one stood.
std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

class SizedArea final : public toolkit::Widget {
 public:
  explicit SizedArea(BuildFromSize build) : build_(std::move(build)), serial_(next_serial()) {}

  const std::type_info& tag() const override { return typeid(SizedState); }
  std::unique_ptr<toolkit::WidgetState> make_state() const override {
    return std::make_unique<SizedState>();
  }
  bool builds_children() const override { return true; }
  toolkit::Length width() const override { return toolkit::Fill; }
  toolkit::Length height() const override { return toolkit::Fill; }

  toolkit::Node layout(toolkit::StateNode& state, const toolkit::Limits& limits,
                       const LayoutCtx& ctx) const override {
    auto& st = state.as<SizedState>();
    const toolkit::Size size = limits.max;
    // Two layouts of one widget at 300 × 200 build once; a layout at 300 × 180, or by a newly made
    // widget, builds again.
    if (!st.content || st.built_by != serial_ || st.size != size) {
      st.content = build_(size).widget();
      st.built_by = serial_;
      st.size = size;
    }
    // Also without a new build: a rebuild of the window may have moved states by id.
    state.children.resize(1);
    // Must come before layout_child, which works on the child state matched to the content here.
    toolkit::core::reconcile(state.children[0], *st.content, ctx);
    toolkit::Node node;
    node.children.push_back(
        toolkit::core::layout_child(*st.content, state.children[0], limits.loose(), ctx));
    // The area takes the room it can fill even when the content, laid out with loose limits, comes
    // out smaller.
    node.size = limits.resolve(toolkit::Fill, toolkit::Fill, node.children[0].size);
    return node;
  }

  void draw(const toolkit::StateNode& state, toolkit::LayoutRef layout,
            toolkit::core::Painter& painter, const toolkit::core::DrawCtx& ctx) const override {
    if (const Widget* c = content(state, layout))
      c->draw(state.children[0], layout.child(0), painter, ctx);
  }
  toolkit::Status on_event(toolkit::StateNode& state, toolkit::LayoutRef layout,
                           const toolkit::Event& event, toolkit::Shell& shell) const override {
    const Widget* c = content(state, layout);
    return c ? c->on_event(state.children[0], layout.child(0), event, shell)
             : toolkit::Status::Ignored;
  }
  bool interactive_at(const toolkit::StateNode& state, toolkit::LayoutRef layout,
                      toolkit::Point p) const override {
    const Widget* c = content(state, layout);
    return c && c->interactive_at(state.children[0], layout.child(0), p);
  }
  void collect(toolkit::StateNode& state, toolkit::LayoutRef layout,
               toolkit::core::Operands& out) const override {
    if (const Widget* c = content(state, layout))
      c->collect(state.children[0], layout.child(0), out);
  }
  toolkit::CursorShape cursor(const toolkit::StateNode& state) const override {
    const auto& st = state.as<SizedState>();
    // No layout is passed in here, so content() can't be used and its two state checks are
    // repeated.
    return st.content && !state.children.empty() ? st.content->cursor(state.children[0])
                                                 : toolkit::CursorShape::Default;
  }
  void overlays(toolkit::StateNode& state, toolkit::LayoutRef layout,
                const toolkit::core::OverlayCtx& ctx,
                toolkit::core::OverlayList& out) const override {
    if (const Widget* c = content(state, layout))
      c->overlays(state.children[0], layout.child(0), ctx, out);
  }

 private:
  // The content laid out last, when its layout is at hand.
  static const Widget* content(const toolkit::StateNode& state, toolkit::LayoutRef layout) {
    const auto& st = state.as<SizedState>();
    // Callers index the first child state and the first child layout without looking, so a missing
    // one has to end here. The pointer returned below is borrowed from the state and holds until a
    // layout replaces the content.
    if (!st.content || state.children.empty() || layout.node->children.empty()) return nullptr;
    return st.content.get();
  }

  BuildFromSize build_;
  std::uint64_t serial_;
};

}  // namespace

toolkit::Element<app::AppMsg> sized_area(BuildFromSize build) {
  return toolkit::custom<app::AppMsg>(std::make_shared<const SizedArea>(std::move(build)));
}

}  // namespace zarnu::ui::widgets
