/*
 * Supplies the limit arithmetic, the default tree walks and the matching of state to widgets that
 * concrete widgets build on. After a rebuild, reconcile first moves keyed states out of the old
 * tree into a pool, then gives each new widget a state by id or by place and type. Layout runs
 * through layout_child, which returns a stored node while its inputs still agree. The default
 * walks pair child widget, state and node by index, so they need a reconciled state tree and a
 * finished layout. ChildShell lets a parent send events to a child and hold the child's messages
 * back until it forwards them.
 */
#include "widget.hpp"

#include "hash.hpp"
#include "layout_pass.hpp"
#include "painter.hpp"
#include "widgets/states.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace toolkit::core {

// A fixed length pins min and max to the same value, held inside the range already there: with 0
// to 300, Fixed 500 gives 300 for both. Other kinds leave the range alone.
Limits Limits::width(Length l) const {
  Limits out = *this;
  if (l.kind == Length::Kind::Fixed) {
    const float w = std::clamp(l.px, min.width, max.width);
    out.min.width = out.max.width = w;
  }
  return out;
}

Limits Limits::height(Length l) const {
  Limits out = *this;
  if (l.kind == Length::Kind::Fixed) {
    const float h = std::clamp(l.px, min.height, max.height);
    out.min.height = out.max.height = h;
  }
  return out;
}

// Lowers the maximum but stops at the minimum, which keeps min <= max for later clamps: with 100
// to 400, a px of 50 gives 100.
Limits Limits::max_width(float px) const {
  Limits out = *this;
  out.max.width = std::max(out.min.width, std::min(out.max.width, px));
  return out;
}

Limits Limits::max_height(float px) const {
  Limits out = *this;
  out.max.height = std::max(out.min.height, std::min(out.max.height, px));
  return out;
}

// The floors at zero stop padding wider than the room from making a negative size. An infinite
// maximum stays infinite.
Limits Limits::shrink(Padding p) const {
  Limits out = *this;
  out.min.width = std::max(0.0f, min.width - p.horizontal());
  out.min.height = std::max(0.0f, min.height - p.vertical());
  out.max.width = std::max(0.0f, max.width - p.horizontal());
  out.max.height = std::max(0.0f, max.height - p.vertical());
  return out;
}

namespace {

float resolve_axis(Length l, float min, float max, float intrinsic) {
  switch (l.kind) {
    case Length::Kind::Fixed:
      return std::clamp(l.px, min, max);
    case Length::Kind::Fill:
      // Filling an unbounded room has no finite answer, so it falls through to the content's size:
      // with an intrinsic 80, a maximum of 300 gives 300 and an infinite one gives 80.
      if (std::isfinite(max)) return max;
      [[fallthrough]];
    case Length::Kind::Shrink:
      break;
  }
  return std::clamp(intrinsic, min, std::max(min, max));
}

}  // namespace

Size Limits::resolve(Length w, Length h, Size intrinsic) const {
  return {resolve_axis(w, min.width, max.width, intrinsic.width),
          resolve_axis(h, min.height, max.height, intrinsic.height)};
}

std::vector<WidgetPtr> children_of(const Widget& widget) {
  const auto kids = widget.children();
  return {kids.begin(), kids.end()};
}

void Widget::draw(const StateNode& state, LayoutRef layout, Painter& painter,
                  const DrawCtx& ctx) const {
  // The index is bounded by the laid-out nodes too, since a widget may have produced fewer nodes
  // than it has children.
  const auto kids = children();
  for (std::size_t i = 0; i < kids.size() && i < layout.node->children.size(); ++i) {
    const LayoutRef child = layout.child(i);
    if (painter.visible(child.bounds())) kids[i]->draw(state.children[i], child, painter, ctx);
  }
}

// Trees that take no events, operations or overlays are passed over.
Status Widget::on_event(StateNode& state, LayoutRef layout, const Event& event,
                        Shell& shell) const {
  // A captured result does not end the walk: later siblings still get the event.
  Status status = Status::Ignored;
  const auto kids = children();
  for (std::size_t i = 0; i < kids.size() && i < layout.node->children.size(); ++i) {
    if (!kids[i]->reacts()) continue;
    status = merge(status, kids[i]->on_event(state.children[i], layout.child(i), event, shell));
  }
  return status;
}

// The widget's own bounds do not count here, so gaps between interactive children stay open to
// whatever lies beneath.
bool Widget::interactive_at(const StateNode& state, LayoutRef layout, Point p) const {
  const auto kids = children();
  for (std::size_t i = 0; i < kids.size() && i < layout.node->children.size(); ++i) {
    if (kids[i]->reacts() && kids[i]->interactive_at(state.children[i], layout.child(i), p))
      return true;
  }
  return false;
}

void Widget::collect(StateNode& state, LayoutRef layout, Operands& out) const {
  const auto kids = children();
  for (std::size_t i = 0; i < kids.size() && i < layout.node->children.size(); ++i) {
    if (kids[i]->reacts()) kids[i]->collect(state.children[i], layout.child(i), out);
  }
}

// Goes from the last child back, so a later sibling's shape wins over an earlier one's. There is
// no layout here, so the states bound the index.
CursorShape Widget::cursor(const StateNode& state) const {
  const auto kids = children();
  for (std::size_t i = kids.size(); i-- > 0;) {
    if (i >= state.children.size() || !kids[i]->reacts()) continue;
    const CursorShape c = kids[i]->cursor(state.children[i]);
    if (c != CursorShape::Default) return c;
  }
  return CursorShape::Default;
}

void Widget::overlays(StateNode& state, LayoutRef layout, const OverlayCtx& ctx,
                      OverlayList& out) const {
  const auto kids = children();
  for (std::size_t i = 0; i < kids.size() && i < layout.node->children.size(); ++i) {
    if (kids[i]->reacts()) kids[i]->overlays(state.children[i], layout.child(i), ctx, out);
  }
}

// Moves keyed states from the old tree into the pool and tells whether this subtree lost any.
// `widget` is the new widget for this place, or null when nothing below can stay where it is. An
// intact subtree is left whole.
bool KeyedStates::take(StateNode& node, const Widget* widget) {
  if (!node.tag || (widget && intact(node, *widget))) return false;
  StateNode* rest = &node;
  std::optional<StateNode> dropped;
  bool taken = false;
  if (node.id) {
    // Its children stay paired with the widget here only when that has the same id and type.
    const std::string* id = widget ? widget->id() : nullptr;
    if (!id || *id != *node.id || widget->tag() != *node.tag) widget = nullptr;
    // The first state found for an id and type is pooled. A duplicate is dropped, but its children
    // are still searched for keyed states.
    auto [it, added] = nodes_.try_emplace(Key{*node.id, node.tag});
    if (added) {
      it->second = std::move(node);
      rest = &it->second;
    } else {
      dropped.emplace(std::move(node));
      rest = &*dropped;
      widget = nullptr;
    }
    node = StateNode{};
    taken = true;
  } else if (widget && (widget->id() || widget->tag() != *node.tag)) {
    widget = nullptr;  // a fresh state goes here: nothing below stays in place
  }
  // Children a widget builds itself are not paired with anything here, so the keyed states below
  // them go to the pool.
  const auto kids =
      widget && !rest->keeps_children ? widget->children() : std::span<const WidgetPtr>{};
  bool below = false;
  for (std::size_t i = 0; i < rest->children.size(); ++i)
    below |= take(rest->children[i], i < kids.size() ? kids[i].get() : nullptr);
  // With descendants gone, the old hash no longer describes this state, and zero keeps
  // layout_child from matching on it.
  if (below) rest->hash = 0;
  return taken || below;
}

// Removes what it returns, so one state cannot end up with two widgets sharing an id.
std::optional<StateNode> KeyedStates::claim(std::string_view id, const std::type_info& tag) {
  const auto it = nodes_.find(View{id, &tag});
  if (it == nodes_.end()) return std::nullopt;
  std::optional<StateNode> out(std::move(it->second));
  nodes_.erase(it);
  return out;
}

namespace {

void fresh(StateNode& state, const Widget& widget) {
  state.tag = &widget.tag();
  state.state = widget.make_state();
  state.id.reset();
  state.hash = 0;
  state.children.clear();
}

// Every id's state not in a kept part is in `pool`; the rest of the old tree is matched by
// place and type.
void assign(StateNode& state, const Widget& widget, KeyedStates& pool) {
  if (const std::string* id = widget.id()) {
    // A keyed widget keeps the state in place when id and type match, otherwise claims one from
    // the pool, and starts fresh when there is none.
    if (!state.tag || !state.id || *state.id != *id || *state.tag != widget.tag()) {
      if (auto kept = pool.claim(*id, widget.tag())) {
        state = std::move(*kept);
      } else {
        fresh(state, widget);
      }
    }
    // Needed after fresh(), which clears the id.
    state.id = *id;
  } else if (!state.tag || *state.tag != widget.tag() || state.id) {
    // A state that carries an id is not handed to a widget without one, even of the same type.
    fresh(state, widget);
  }
  if (intact(state, widget)) return;
  state.hash = widget.content_hash();
  // The content changed, so the stored node must not be returned for it.
  state.memo.valid = false;
  state.keeps_children = widget.builds_children();
  if (state.keeps_children) return;
  const auto kids = widget.children();
  // Surplus states are destroyed; added ones have no tag yet and so become fresh or claimed in the
  // loop.
  state.children.resize(kids.size());
  for (std::size_t i = 0; i < kids.size(); ++i) assign(state.children[i], *kids[i], pool);
}

void reconcile_with(StateNode& state, const Widget& widget, KeyedStates& pool) {
  // Must come before assign, which overwrites states by place and would destroy a keyed state that
  // has moved elsewhere.
  pool.take(state, &widget);
  assign(state, widget, pool);
}

}  // namespace

std::optional<Vector> scroll_offset(const Widget& widget, StateNode& state, LayoutRef layout) {
  Operands found;
  widget.collect(state, layout, found);
  if (found.scrolls.empty()) return std::nullopt;
  return found.scrolls.front().state->translation();
}

// Holds a child's messages as boxes, for publishing after the parent's own.
class ChildShell::Buffer final : public Publisher {
 public:
  explicit Buffer(Publisher& parent) : parent_(parent) {}
  void publish(const void* msg) override {
    // A message the parent cannot keep is published at once, ahead of those held.
    if (MsgPtr kept = parent_.keep(msg)) {
      held_.push_back(std::move(kept));
    } else {
      parent_.publish(msg);
    }
  }
  MsgPtr keep(const void* msg) override { return parent_.keep(msg); }
  void flush() {
    for (const auto& m : std::exchange(held_, {})) m->publish(parent_);
  }

 private:
  Publisher& parent_;
  std::vector<MsgPtr> held_;
};

// The child gets its own cursor and its own flags; these reach the parent through forward(). The
// parent must outlive this object, as the destructor still writes to it.
ChildShell::ChildShell(Shell& parent, std::optional<Point> cursor)
    : parent_(parent),
      buffer_(std::make_unique<Buffer>(*parent.publisher)),
      shell_{buffer_.get(), parent.clipboard, parent.env, cursor, parent.modifiers, parent.now_ns} {
}

ChildShell::~ChildShell() {
  forward();
}

Status ChildShell::send(const Widget& child, StateNode& state, LayoutRef layout,
                        const Event& event) {
  Status status = child.on_event(state, layout, event, shell_);
  // A capture noted on the shell counts even when on_event returned something else.
  if (shell_.captured) status = Status::Captured;
  return status;
}

// Takes effect once, so events must be sent before it. Calling it early sets where the child's
// messages fall among the parent's; otherwise the destructor does it.
void ChildShell::forward() {
  if (forwarded_) return;
  forwarded_ = true;
  buffer_->flush();
  parent_.redraw = parent_.redraw || shell_.redraw;
  parent_.next_frame = parent_.next_frame || shell_.next_frame || shell_.redraw;
  parent_.relayout = parent_.relayout || shell_.relayout;
}

Node Wrapper::layout(StateNode& state, const Limits& limits, const LayoutCtx& ctx) const {
  Node inner = layout_child(*child_[0], state.children[0], limits, ctx);
  inner.offset = {0, 0};
  Node node;
  node.size = inner.size;
  node.children.push_back(std::move(inner));
  return node;
}

// A zero hash from the child stays zero, so the wrapper is not taken for unchanged. The type keeps
// different wrappers around equal content apart.
std::uint64_t Wrapper::wrapped_hash() const {
  const std::uint64_t h = child_[0]->content_hash();
  return h == 0 ? 0 : Hasher(typeid(*this)).add(h).done();
}

Node layout_child(const Widget& child, StateNode& state, const Limits& limits,
                  const LayoutCtx& ctx) {
  const LayoutPass* pass = ctx.pass;
  if (pass == nullptr) return child.layout(state, limits, ctx);
  LayoutMemo& memo = state.memo;
  // Limits and generation must agree, and the node must come from this same pass or from content
  // with an equal, nonzero hash.
  if (memo.valid && memo.limits == limits && memo.generation == pass->generation &&
      (memo.pass == pass->serial || (state.hash != 0 && state.hash == child.content_hash()))) {
    // Returned as a copy, so a parent can set the offset without altering the stored node.
    return memo.node;
  }
  Node node = child.layout(state, limits, ctx);
  memo = {true, pass->serial, pass->generation, limits, node};
  return node;
}

void reconcile(StateNode& state, const Widget& widget) {
  // States left unclaimed are destroyed with this pool when the call ends.
  KeyedStates pool;
  reconcile_with(state, widget, pool);
}

void reconcile(StateNode& state, const Widget& widget, const LayoutCtx& ctx) {
  if (ctx.pass == nullptr) return reconcile(state, widget);
  // The pass's pool outlives this call, so a keyed state taken here can be claimed by a later call
  // in the same pass.
  reconcile_with(state, widget, ctx.pass->keyed);
}

}  // namespace toolkit::core
