/*
 * Keeps a widget tree, its state and its layout together, and routes events, operations and
 * drawing through them. Changes to the environment, root or size only mark the layout dirty;
 * ensure_layout() rebuilds it when it is next needed. Events reach overlays from the topmost down
 * and then the tree, while drawing goes from the tree upwards. Overlays and the cursor shape are
 * cached until changed() drops them.
 */
#include "ui.hpp"

#include "painter.hpp"
#include "widgets/states.hpp"

#include <QPainter>

#include <chrono>

namespace toolkit::core {

std::int64_t Ui::monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

bool same_env(const Env& a, const Env& b) {
  const Palette& p = a.theme.palette();
  const Palette& q = b.theme.palette();
  return a.scale == b.scale && a.default_text_size == b.default_text_size &&
         a.theme.name() == b.theme.name() && p.background == q.background && p.text == q.text &&
         p.primary == q.primary && p.success == q.success && p.warning == q.warning &&
         p.danger == q.danger;
}

}  // namespace

void Ui::set_env(Env env) {
  if (same_env(env, env_)) return;
  env_ = std::move(env);
  ++pass_.generation;  // sizes made for another scale, theme or text size
  dirty_ = true;
}

void Ui::set_root(WidgetPtr root) {
  root_ = std::move(root);
  changed();
  // The state outlives the old tree and is matched to the new one here, before any layout uses it.
  if (root_) reconcile(state_, *root_, LayoutCtx{&env_, env_.theme.palette().text, &pass_});
  dirty_ = true;
}

void Ui::resize(Size logical) {
  if (logical == size_) return;
  size_ = logical;
  dirty_ = true;
}

void Ui::ensure_layout() {
  // Without a root the dirty flag stays set, so the first root to arrive is laid out.
  if (!dirty_ || !root_) return;
  const Limits limits{{0, 0}, size_};
  ++pass_.serial;
  layout_ = layout_child(*root_, state_, limits, {&env_, env_.theme.palette().text, &pass_});
  layout_.offset = {0, 0};
  // States of ids that no widget claimed by the end of the pass are gone.
  pass_.keyed.clear();
  // Overlays and the cursor shape were worked out from the previous layout.
  changed();
  dirty_ = false;
  redraw_ = true;
}

const Node& Ui::layout() {
  ensure_layout();
  return layout_;
}

Status Ui::dispatch(const Event& event, Publisher& publisher, Clipboard& clipboard) {
  ensure_layout();
  // The position is remembered so that events which carry none, such as keys and frames, still
  // reach widgets with the pointer's place. The modifiers are kept for the same reason.
  if (const auto* moved = std::get_if<CursorMoved>(&event)) cursor_ = moved->position;
  if (const auto* press = std::get_if<ButtonPressed>(&event)) cursor_ = press->position;
  if (const auto* release = std::get_if<ButtonReleased>(&event)) cursor_ = release->position;
  if (const auto* wheel = std::get_if<WheelScrolled>(&event)) cursor_ = wheel->position;
  if (const auto* key = std::get_if<KeyPressed>(&event)) modifiers_ = key->modifiers;
  if (const auto* key = std::get_if<KeyReleased>(&event)) modifiers_ = key->modifiers;
  if (const auto* mods = std::get_if<ModifiersChanged>(&event)) modifiers_ = mods->modifiers;
  const bool left = std::holds_alternative<CursorLeft>(event);
  if (!root_) return Status::Ignored;

  const auto* frame = std::get_if<RedrawRequested>(&event);
  // A frame event supplies its own time, so what it drives follows the frame's timestamp rather
  // than the clock at dispatch.
  Shell shell{&publisher, &clipboard,
              &env_,      left ? std::nullopt : cursor_,
              modifiers_, frame ? frame->now_ns : clock_()};
  // Overlays first, the topmost first; what they cover the layers below do not see.
  Status status = Status::Ignored;
  {
    const std::optional<Point> cursor = shell.cursor;
    bool covered = false;
    const OverlayList& list = overlays();
    // The index is unsigned, so it is tested before being lowered: two overlays are visited as 1,
    // 0, and an empty list ends at once.
    for (std::size_t k = list.size(); k-- > 0;) {
      // A covered overlay still gets the event; only the pointer position is withheld.
      shell.cursor = covered ? std::nullopt : cursor;
      status = merge(status, list[k]->on_event(event, shell));
      if (cursor && list[k]->contains(*cursor)) covered = true;
    }
    shell.cursor = covered ? std::nullopt : cursor;
  }
  // A key an overlay took (an open list's arrows, Enter, Escape) goes no further.
  if (!(status == Status::Captured && std::holds_alternative<KeyPressed>(event))) {
    status = merge(status, root_->on_event(state_, {&layout_, {0, 0}}, event, shell));
  }
  if (shell.captured) status = Status::Captured;
  if (shell.next_frame) frame_requested_ = true;
  if (shell.relayout) dirty_ = true;
  if (left) cursor_.reset();
  // A pointer move or a frame changes nothing unless a widget says so: its hover look, a
  // drag, an animation.
  const bool quiet = std::holds_alternative<CursorMoved>(event) || left || frame;
  // A key or button event redraws even when no widget asked for it, while a plain pointer move
  // needs a request.
  if (!quiet || shell.redraw || shell.next_frame || shell.relayout) {
    // Clears the list the overlay loop walked, so it must wait until the handlers have returned.
    changed();
    redraw_ = true;
  }
  return status;
}

void Ui::operate(const Operation& op, Publisher& publisher) {
  ensure_layout();
  if (!root_) return;
  Operands found;
  root_->collect(state_, {&layout_, {0, 0}}, found);
  // Widgets without an id have a null pointer here and match no operation.
  auto matches = [&](const std::string* id) { return id && *id == op.id; };
  using K = Operation::Kind;
  switch (op.kind) {
    case K::Focus:
      // Inputs that do not match lose focus, so an id found nowhere leaves no input focused.
      for (auto& in : found.inputs) {
        if (matches(in.id)) {
          in.state->focus();
        } else {
          in.state->unfocus();
        }
      }
      break;
    case K::MoveCursorToEnd:
      for (auto& in : found.inputs)
        if (matches(in.id)) in.state->move_to(in.length);
      break;
    case K::SelectAll:
      for (auto& in : found.inputs) {
        if (matches(in.id)) {
          in.state->anchor = 0;
          in.state->cursor = in.length;
        }
      }
      break;
    case K::FocusNext:
    case K::FocusPrevious: {
      const int n = static_cast<int>(found.inputs.size());
      if (n == 0) break;
      int current = -1;
      for (int i = 0; i < n; ++i)
        if (found.inputs[static_cast<std::size_t>(i)].state->focused) current = i;
      const bool next = op.kind == K::FocusNext;
      // Adding n - 1 steps back without going negative. With three inputs, previous from 0 gives
      // (0 + 2) % 3 = 2, and next from 2 gives 0. With none focused, next starts at the first and
      // previous at the last.
      const int target = current < 0 ? (next ? 0 : n - 1) : (current + (next ? 1 : n - 1)) % n;
      for (int i = 0; i < n; ++i) {
        auto& in = found.inputs[static_cast<std::size_t>(i)];
        if (i == target) {
          in.state->focus();
        } else {
          in.state->unfocus();
        }
      }
      break;
    }
    case K::ScrollTo:
    case K::SnapTo:
      for (auto& sc : found.scrolls) {
        if (!matches(sc.id)) continue;
        const bool relative = op.kind == K::SnapTo;
        sc.state->x = {relative, op.offset.x};
        sc.state->y = {relative, op.offset.y};
      }
      break;
    case K::QueryScroll: {
      // Stays empty when no scrollable has the id, and is published even then, so the caller gets
      // an answer either way.
      std::optional<Viewport> vp;
      for (auto& sc : found.scrolls)
        if (matches(sc.id)) vp = sc.state->viewport();
      if (op.on_viewport) op.on_viewport->publish(publisher, vp);
      break;
    }
  }
  changed();
  redraw_ = true;
}

void Ui::draw(QPainter& qp) {
  ensure_layout();
  // Comes after ensure_layout(), which sets this flag when it lays out; the other order would ask
  // for another redraw after this one.
  redraw_ = false;
  text_caret_.reset();
  Painter painter(qp, env_.scale);
  painter.fill({0, 0, size_.width, size_.height}, env_.theme.palette().background);
  if (!root_) return;
  // Each overlay, and the tree below them all, sees the pointer only when no overlay
  // above it holds the pointer.
  const OverlayList& list = overlays();
  // With three overlays and the pointer over the middle one only, this becomes true, true, false,
  // false. Overlay k reads entry k + 1, so overlays 1 and 2 see the pointer while overlay 0 and
  // the tree do not. The extra last entry spares the topmost a special case.
  std::vector<bool> above(list.size() + 1, false);  // [k]: an overlay at k or above holds it
  for (std::size_t k = list.size(); k-- > 0;)
    above[k] = above[k + 1] || (cursor_ && list[k]->contains(*cursor_));
  DrawCtx ctx{&env_, env_.theme.palette().text, cursor_};
  if (above[0]) ctx.cursor.reset();
  root_->draw(state_, {&layout_, {0, 0}}, painter, ctx);
  // Bottom to top, the reverse of dispatch(), so that later overlays paint over earlier ones.
  for (std::size_t k = 0; k < list.size(); ++k) {
    DrawCtx over = ctx;
    over.cursor = above[k + 1] ? std::nullopt : cursor_;
    list[k]->draw(painter, over);
  }
  text_caret_ = painter.text_caret();
}

const OverlayList& Ui::overlays() {
  // A flag marks the cache as filled, since an empty list is a valid result. The layout is used as
  // it stands, so dispatch() and draw() bring it up to date first.
  if (!overlays_made_) {
    overlays_.clear();
    if (root_) root_->overlays(state_, {&layout_, {0, 0}}, {&env_, size_}, overlays_);
    overlays_made_ = true;
  }
  return overlays_;
}

CursorShape Ui::cursor_shape() {
  if (!cursor_shape_found_) {
    cursor_shape_ = root_ ? root_->cursor(state_) : CursorShape::Default;
    cursor_shape_found_ = true;
  }
  return cursor_shape_;
}

void Ui::changed() {
  overlays_made_ = false;
  overlays_.clear();
  cursor_shape_found_ = false;
}

}  // namespace toolkit::core
