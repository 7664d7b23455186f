#pragma once
// Window operations on a QWindow, and the physical key of a Qt key event.

#include <toolkit/event.hpp>
#include <toolkit/task.hpp>

#include <QtGlobal>

#include <string>

class QWindow;

namespace toolkit::core {

// Sizes and positions are window-logical pixels (Qt's device-independent ones).
void apply_window_op(QWindow& window, const WindowOp& op, Publisher& publisher);

// The key's place from its native scan code (an X keycode: evdev + 8, also on Wayland).
Code code_of_scan(quint32 scan_code);

// The key's character with no modifier held, lower case, from the X keymap: `keycode` and
// `state` as an X key event has them. Empty off X11 or for keys that give no character.
std::string x11_unmodified(unsigned keycode, unsigned state);

// Asks an X11 window manager that lists _GTK_SHOW_WINDOW_MENU in _NET_SUPPORTED for its
// menu of `window` (an X window id) at the pointer; false when there is none to ask.
bool x11_show_window_menu(unsigned long window);

}  // namespace toolkit::core
