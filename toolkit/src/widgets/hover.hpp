#pragma once
// For widgets whose look changes under the pointer: the window repaints after a pointer move
// only when some widget's look changed, so each keeps what it last showed.

#include "widget.hpp"

namespace toolkit::core {

// Records whether the pointer is over the widget; a change asks for a repaint.
inline void track_hover(bool& hovered, bool over, Shell& shell) {
  if (hovered == over) return;
  hovered = over;
  shell.redraw = true;
}

}  // namespace toolkit::core
