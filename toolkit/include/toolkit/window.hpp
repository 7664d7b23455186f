#pragma once
// Window operations as tasks. Each acts on the window `id` names and is skipped when no
// such window is open.

#include <toolkit/task.hpp>

#include <optional>
#include <utility>

namespace toolkit::window {

namespace detail {
inline core::WindowOp op(core::WindowOp::Kind kind, WindowId id) {
  core::WindowOp o;
  o.kind = kind;
  o.id = id;
  return o;
}
}  // namespace detail

using Kind = core::WindowOp::Kind;

// `f(newest window or none)` gives the message.
template <class Msg, class F>
requires std::invocable < F&, const std::optional<WindowId>
& > Task<Msg> latest(F f) {
  core::WindowOp o = detail::op(Kind::QueryLatest, {});
  o.on_id = core::maker<Msg, std::optional<WindowId>>(std::move(f));
  return Task<Msg>::from(std::move(o));
}

// Moves the window with the pointer, from a press that is still held.
template <class Msg>
Task<Msg> drag(WindowId id) {
  return Task<Msg>::from(detail::op(Kind::Drag, id));
}

// Resizes the window from an edge or corner with the pointer, from a press still held.
template <class Msg>
Task<Msg> drag_resize(WindowId id, ResizeEdge edge) {
  core::WindowOp o = detail::op(Kind::DragResize, id);
  o.edge = edge;
  return Task<Msg>::from(std::move(o));
}

template <class Msg>
Task<Msg> minimize(WindowId id, bool minimized) {
  core::WindowOp o = detail::op(Kind::Minimize, id);
  o.flag = minimized;
  return Task<Msg>::from(std::move(o));
}

template <class Msg>
Task<Msg> toggle_maximize(WindowId id) {
  return Task<Msg>::from(detail::op(Kind::ToggleMaximize, id));
}

// `f(maximized)` gives the message.
template <class Msg, class F>
requires std::invocable<F&, const bool&> Task<Msg> is_maximized(WindowId id, F f) {
  core::WindowOp o = detail::op(Kind::QueryMaximized, id);
  o.on_bool = core::maker<Msg, bool>(std::move(f));
  return Task<Msg>::from(std::move(o));
}

template <class Msg>
Task<Msg> set_mode(WindowId id, WindowMode mode) {
  core::WindowOp o = detail::op(Kind::SetMode, id);
  o.mode = mode;
  return Task<Msg>::from(std::move(o));
}

// False: no system frame; the program draws its own and drags and resizes through the tasks
// above.
template <class Msg>
Task<Msg> set_decorations(WindowId id, bool decorated) {
  core::WindowOp o = detail::op(Kind::SetDecorations, id);
  o.flag = decorated;
  return Task<Msg>::from(std::move(o));
}

template <class Msg>
Task<Msg> focus(WindowId id) {
  return Task<Msg>::from(detail::op(Kind::Focus, id));
}

// Brings the window to the user: out of minimised, hidden or full-screen, raised above the
// others and made the active window with the keyboard focus, also when the request does not
// come from an input event of this program (another process asking it to show itself). On
// X11 the window manager is asked with a current server time, which focus-stealing
// prevention accepts; a hidden window is activated once it is mapped again.
template <class Msg>
Task<Msg> present(WindowId id) {
  return Task<Msg>::from(detail::op(Kind::Present, id));
}

// Flashes the taskbar entry or the like; the desktop decides.
template <class Msg>
Task<Msg> request_attention(WindowId id) {
  return Task<Msg>::from(detail::op(Kind::RequestAttention, id));
}

// In window-logical pixels.
template <class Msg>
Task<Msg> set_min_size(WindowId id, Size size) {
  core::WindowOp o = detail::op(Kind::MinSize, id);
  o.size = size;
  return Task<Msg>::from(std::move(o));
}

template <class Msg>
Task<Msg> move_to(WindowId id, Point position) {
  core::WindowOp o = detail::op(Kind::Move, id);
  o.position = position;
  return Task<Msg>::from(std::move(o));
}

template <class Msg>
Task<Msg> resize(WindowId id, Size size) {
  core::WindowOp o = detail::op(Kind::Resize, id);
  o.size = size;
  return Task<Msg>::from(std::move(o));
}

// The window menu of the desktop (move, size, close ...); logged and skipped where the
// desktop has none.
template <class Msg>
Task<Msg> show_system_menu(WindowId id) {
  return Task<Msg>::from(detail::op(Kind::SystemMenu, id));
}

// `f(device pixels per window-logical pixel)` gives the message.
template <class Msg, class F>
requires std::invocable<F&, const float&> Task<Msg> scale_factor(WindowId id, F f) {
  core::WindowOp o = detail::op(Kind::QueryScale, id);
  o.on_float = core::maker<Msg, float>(std::move(f));
  return Task<Msg>::from(std::move(o));
}

}  // namespace toolkit::window
