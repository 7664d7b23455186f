#pragma once
// One window's widget tree: state across rebuilds, layout, event routing, operations
// and drawing. Shared by the window runtime and the headless surface.

#include "layout_pass.hpp"
#include "widget.hpp"

#include <toolkit/task.hpp>

#include <cstdint>
#include <functional>
#include <optional>

class QPainter;

namespace toolkit::core {

class Ui {
 public:
  explicit Ui(Env env) : env_(std::move(env)) {}

  // The monotonic clock events are stamped with, in nanoseconds (steady_clock's by
  // default; tests set their own).
  static std::int64_t monotonic_ns();
  void set_clock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

  const Env& env() const { return env_; }
  void set_env(Env env);
  void set_root(WidgetPtr root);
  void resize(Size logical);
  Size size() const { return size_; }

  // Lays out again when the tree or the size changed.
  void ensure_layout();
  const Node& layout();

  Status dispatch(const Event& event, Publisher& publisher, Clipboard& clipboard);
  void operate(const Operation& op, Publisher& publisher);
  // Fills the window with the theme's background and draws the tree.
  void draw(QPainter& painter);
  // Whether the window needs painting: after a pointer move only when a widget's look
  // changed (it set the shell's redraw), after other input always. A paint clears it.
  bool take_redraw() { return std::exchange(redraw_, false); }
  // The caret of the focused text field as last drawn, window-logical; none when no text
  // field has the focus. Input methods place their candidate windows there.
  std::optional<Rect> text_caret() const { return text_caret_; }
  // A widget asked to be sent a RedrawRequested at the next frame.
  bool take_frame_request() { return std::exchange(frame_requested_, false); }
  // The pointer shape the widget under the pointer asks for; the window applies it. Found
  // again only after something changed.
  CursorShape cursor_shape();

 private:
  Env env_;
  Size size_;
  WidgetPtr root_;
  StateNode state_;
  LayoutPass pass_;
  Node layout_;
  bool dirty_ = true;
  bool redraw_ = true;
  bool frame_requested_ = false;
  std::function<std::int64_t()> clock_ = &Ui::monotonic_ns;
  std::optional<Point> cursor_;
  Modifiers modifiers_;
  // Made from the tree when needed, kept until the tree, its layout or a state changes.
  OverlayList overlays_;
  bool overlays_made_ = false;
  CursorShape cursor_shape_ = CursorShape::Default;
  std::optional<Rect> text_caret_;
  bool cursor_shape_found_ = false;

  const OverlayList& overlays();
  void changed();
};

}  // namespace toolkit::core
