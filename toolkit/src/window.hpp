#pragma once
// Window operations on a QWindow, the window's icon, whether a display can be opened, and the
// physical key of a Qt key event.

#include <toolkit/event.hpp>
#include <toolkit/render.hpp>
#include <toolkit/task.hpp>

#include <QtGlobal>

#include <string>

class QWindow;

namespace toolkit::core {

// Sizes and positions are window-logical pixels (Qt's device-independent ones).
void apply_window_op(QWindow& window, const WindowOp& op, Publisher& publisher);

// Skipped, with a warning, unless `icon.pixels` holds width x height RGBA pixels.
void set_window_icon(QWindow& window, const RgbaImage& icon);

// Whether the platform Qt is going to use (QT_QPA_PLATFORM, else xcb) has a display to
// connect to: for xcb an X server that accepts a connection, for wayland its socket. Other
// platforms (offscreen, minimal ...) need none. Asked before the application exists.
bool display_available();

// The key's place from its native scan code (an X keycode: evdev + 8, also on Wayland).
Code code_of_scan(quint32 scan_code);

// The key's character with no modifier held, lower case, from the X keymap: `keycode` and
// `state` as an X key event has them. Empty off X11 or for keys that give no character.
std::string x11_unmodified(unsigned keycode, unsigned state);

// Asks an X11 window manager that lists _GTK_SHOW_WINDOW_MENU in _NET_SUPPORTED for its
// menu of `window` (an X window id) at the pointer; false when there is none to ask.
bool x11_show_window_menu(unsigned long window);

// Asks the X11 window manager (_NET_ACTIVE_WINDOW; without one, the server) to make `window`
// active, with a server time taken now, so that it is newer than any input the user gave
// another window. False when there is no X11 display.
bool x11_activate(unsigned long window);

}  // namespace toolkit::core
