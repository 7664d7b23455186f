#pragma once
// States of the widgets that operations reach by id.

#include "widget.hpp"
#include "widgets/text_widgets.hpp"

#include <algorithm>
#include <optional>

namespace toolkit::core {

class TextInputState final : public WidgetState {
 public:
  bool focused = false;
  bool hovered = false;
  int cursor = 0;  // UTF-16 offsets into the value
  int anchor = 0;  // the selection runs between anchor and cursor
  bool dragging = false;
  float scroll_x = 0;  // logical px the text is moved left to keep the caret in view
  ParagraphCache text;
  QString preedit;  // an input method's text being composed, shown at the caret
  ParagraphCache composing;

  bool has_selection() const { return cursor != anchor; }
  int selection_start() const { return std::min(cursor, anchor); }
  int selection_end() const { return std::max(cursor, anchor); }
  void clamp(int length) {
    cursor = std::clamp(cursor, 0, length);
    anchor = std::clamp(anchor, 0, length);
  }
  void move_to(int offset) { cursor = anchor = offset; }
  void focus() { focused = true; }
  void unfocus() {
    focused = false;
    dragging = false;
    preedit.clear();
  }
};

class ScrollState final : public WidgetState {
 public:
  // Along one axis, counted from the anchored edge.
  struct Offset {
    bool relative = false;
    float value = 0;
  };
  Offset x, y;
  std::optional<float> grab_x, grab_y;  // a scroller held at this distance from its start
  std::optional<Viewport> reported;
  int hot_bar = 0;  // the rail under the pointer: 1 vertical, 2 horizontal, 0 none
  bool anchor_bottom = false;
  bool anchor_right = false;
  Size bounds, content;

  Vector range() const {
    return {std::max(0.0f, content.width - bounds.width),
            std::max(0.0f, content.height - bounds.height)};
  }
  static float absolute(const Offset& o, float range) {
    return std::clamp(o.relative ? o.value * range : o.value, 0.0f, range);
  }
  // How far the content is moved from its top-left.
  Vector translation() const {
    const Vector r = range();
    const float ax = absolute(x, r.x), ay = absolute(y, r.y);
    return {anchor_right ? r.x - ax : ax, anchor_bottom ? r.y - ay : ay};
  }
  void set_translation(Vector t) {
    const Vector r = range();
    t.x = std::clamp(t.x, 0.0f, r.x);
    t.y = std::clamp(t.y, 0.0f, r.y);
    x = {false, anchor_right ? r.x - t.x : t.x};
    y = {false, anchor_bottom ? r.y - t.y : t.y};
  }
  Viewport viewport() const {
    const Vector r = range();
    const float ax = absolute(x, r.x), ay = absolute(y, r.y);
    return {{ax, ay}, {r.x > 0 ? ax / r.x : 0, r.y > 0 ? ay / r.y : 0}, bounds, content};
  }
};

bool same_viewport(const Viewport& a, const Viewport& b);

}  // namespace toolkit::core
