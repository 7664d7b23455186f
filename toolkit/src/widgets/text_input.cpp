// Single-line text input: caret, selection, clipboard, secure mode.

#include "hash.hpp"
#include "painter.hpp"
#include "widgets/hover.hpp"
#include "widgets/states.hpp"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <vector>

namespace toolkit::core {

namespace {

// One UTF-16 unit, so in secure mode an offset in the drawn text is simply a count of bullets.
const QChar BULLET(0x2022);

// Caret stops: grapheme boundaries, 0 and the length included.
std::vector<int> grapheme_stops(const QString& s) {
  // Offsets are UTF-16 units in rising order, which the binary searches below depend on. The
  // finder returns -1 after the last boundary and that ends the loop. An empty string gives just
  // {0}.
  std::vector<int> stops{0};
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  for (int p = finder.toNextBoundary(); p > 0; p = finder.toNextBoundary()) stops.push_back(p);
  if (stops.back() != s.size()) stops.push_back(static_cast<int>(s.size()));
  return stops;
}

// The first stop after `offset`, or the last one at the end. With stops {0, 1, 3}, 1 gives 3 and 3
// stays 3. An offset inside a cluster, such as 2, also gives 3.
int next_stop(const std::vector<int>& stops, int offset) {
  auto it = std::upper_bound(stops.begin(), stops.end(), offset);
  return it == stops.end() ? stops.back() : *it;
}

// The last stop before `offset`, with 0 as the floor. With stops {0, 1, 3}, 3 and 2 both give 1,
// and 0 stays 0.
int previous_stop(const std::vector<int>& stops, int offset) {
  auto it = std::lower_bound(stops.begin(), stops.end(), offset);
  return it == stops.begin() ? 0 : *(it - 1);
}

bool is_space(QChar c) {
  return c.isSpace();
}

// Ends after the next word, having passed the spaces before it: in "foo bar" 3 gives 7. At the end
// of the text the offset is returned as it is.
int next_word(const QString& s, int offset) {
  int i = offset;
  const int n = static_cast<int>(s.size());
  while (i < n && is_space(s[i])) ++i;
  while (i < n && !is_space(s[i])) ++i;
  return i;
}

// Ends at the start of the word before the offset: in "foo bar" 7 gives 4, and 4 gives 0.
int previous_word(const QString& s, int offset) {
  int i = offset;
  while (i > 0 && is_space(s[i - 1])) --i;
  while (i > 0 && !is_space(s[i - 1])) --i;
  return i;
}

// The widget holds the value, while the state holds the caret, selection, scroll and composed
// text. Caret moves therefore change the state at once, but an edit goes out as a whole new value
// through on_input and is shown when a widget is built with it. State offsets are UTF-16 units
// into the value; only in secure mode does the drawn text use others, which display_offset() and
// value_offset() translate.
class TextInputWidget final : public Widget {
 public:
  explicit TextInputWidget(TextInputProps props)
      : props_(std::move(props)), value_(qstring(props_.value)), stops_(grapheme_stops(value_)) {
    hash_ = Hasher(typeid(TextInputWidget))
                .add(props_.id)
                .add(props_.placeholder)
                .add(props_.value)
                .add(props_.secure)
                .add(props_.size)
                .add(props_.line_height)
                .add(props_.padding)
                .add(props_.width)
                .add(props_.font)
                .done();
  }
  std::uint64_t content_hash() const override { return hash_; }

  const std::type_info& tag() const override { return typeid(TextInputState); }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<TextInputState>();
  }
  const std::string* id() const override { return props_.id ? &*props_.id : nullptr; }
  Length width() const override { return props_.width; }

  Node layout(StateNode& state, const Limits& outer, const LayoutCtx& ctx) const override {
    auto& st = state.as<TextInputState>();
    // The caret outlives the value it was set for. The program may have supplied a shorter one, so
    // the offsets are brought into range before anything uses them.
    st.clamp(length());
    const Limits limits = outer.width(props_.width);
    const float size = text_size(props_.size, *ctx.env);
    const float line = line_height_px(props_.line_height, size);
    const text::Paragraph& p = paragraph(st, ctx.env->scale, *ctx.env, ctx.text_color);
    const float text_w = static_cast<float>(std::ceil(p.size().width())) / ctx.env->scale;
    Node node;
    // The height comes from the line height, not from the measured text, so it stays the same
    // whatever is typed. The extra 1 in the width is room for the caret at the end.
    node.size = limits.resolve(
        props_.width, Shrink,
        {text_w + props_.padding.horizontal() + 1, std::round(line) + props_.padding.vertical()});
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    // Draw also settles the horizontal scroll and fills the paragraph caches, all of which live in
    // the state.
    auto& st = const_cast<TextInputState&>(state.as<TextInputState>());
    const Rect b = layout.bounds();
    const bool over = ctx.cursor && b.contains(*ctx.cursor);
    const TextInputStyle style =
        props_.style ? *props_.style : default_text_input_style(ctx.env->theme);
    const TextInputAppearance& look = style.for_status(status(st, over));
    painter.fill(b, look.background, look.border);

    const float s = painter.scale();
    const Rect area{b.x + props_.padding.left, b.y + props_.padding.top,
                    std::max(0.0f, b.width - props_.padding.horizontal()),
                    std::max(0.0f, b.height - props_.padding.vertical())};
    // While an input method composes, its text shows at the caret, underlined.
    const bool composing = st.focused && !st.preedit.isEmpty() && !props_.secure;
    const bool empty = value_.isEmpty() && !composing;
    // The paragraph is requested with the colour of the present status, so hover and focus can
    // change the text colour without a new layout.
    const text::Paragraph& p =
        composing ? composing_paragraph(st, s, *ctx.env, look.value)
                  : paragraph(st, s, *ctx.env, empty ? look.placeholder : look.value);
    const float text_h = static_cast<float>(p.size().height()) / s;
    // Composing excludes secure mode, so adding the composed length to a value offset is valid
    // here: cursor 2 with 3 composed units gives 5.
    const int caret_at =
        display_offset(st.cursor) + (composing ? static_cast<int>(st.preedit.size()) : 0);

    // Keep the caret in view.
    const float caret_x = static_cast<float>(p.caret_rect(caret_at).x()) / s;
    const float text_w = static_cast<float>(p.size().width()) / s;
    // Text that fits is never left scrolled, for instance after a deletion made it shorter.
    if (empty || text_w <= area.width) {
      st.scroll_x = 0;
    } else {
      st.scroll_x = std::clamp(st.scroll_x, caret_x - area.width + 1, caret_x);
      // Limits the scroll to the text plus 1 px for the caret. Text 300 wide in an area of 100
      // scrolls to 201 at most, and if it shrinks to 150 the limit drops to 51.
      st.scroll_x = std::clamp(st.scroll_x, 0.0f, std::max(0.0f, text_w - area.width + 1));
    }
    // Centres the line in the area, rounded down to a whole logical px: a height of 30 and text of
    // 17 give 6.5 and so 6.
    const Point origin{area.x - st.scroll_x, area.y + std::floor((area.height - text_h) / 2)};

    painter.push_clip(area);
    // While composing, the selection's offsets don't match the drawn text, so it isn't shown.
    if (st.focused && st.has_selection() && !empty && !composing) {
      for (const QRectF& r : p.selection_rects(display_offset(st.selection_start()),
                                               display_offset(st.selection_end()))) {
        painter.fill(
            {origin.x + static_cast<float>(r.x()) / s, origin.y + static_cast<float>(r.y()) / s,
             static_cast<float>(r.width()) / s, static_cast<float>(r.height()) / s},
            look.selection);
      }
    }
    painter.draw_paragraph(p, origin);
    // The clip ends before the caret is drawn, so a caret at the edge of the area isn't cut off.
    painter.pop_clip();
    if (!st.focused) return;
    const QRectF caret = empty ? QRectF(0, 0, 1, p.size().height()) : p.caret_rect(caret_at);
    const Rect box{origin.x + static_cast<float>(caret.x()) / s,
                   origin.y + static_cast<float>(caret.y()) / s, 1 / s,
                   static_cast<float>(caret.height()) / s};
    // The bar is hidden by a selection, but the caret's place is reported for any focused input.
    if (!st.has_selection() || composing) painter.fill(box, look.value);
    painter.set_text_caret(box);
  }

  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    auto& st = state.as<TextInputState>();
    const Rect b = layout.bounds();
    const bool over = shell.cursor && b.contains(*shell.cursor);
    if (editable()) track_hover(st.hovered, over, shell);

    if (const auto* press = std::get_if<ButtonPressed>(&event)) {
      if (!over) {
        st.unfocus();
        return Status::Ignored;
      }
      if (press->button != MouseButton::Left) return Status::Captured;
      st.focus();
      const int hit = hit_offset(st, b, *shell.cursor, shell.env->scale);
      st.cursor = hit;
      // Shift leaves the anchor where it was, so the press extends the selection. Otherwise both
      // ends meet at the hit.
      if (!shell.modifiers.shift) st.anchor = hit;
      st.dragging = true;
      return Status::Captured;
    }
    if (std::holds_alternative<CursorMoved>(event)) {
      // Only the cursor follows the pointer. The anchor stays where the press left it, and the
      // space between them is the selection.
      if (st.dragging && shell.cursor) {
        st.cursor = hit_offset(st, b, *shell.cursor, shell.env->scale);
        shell.redraw = true;
      }
      return Status::Ignored;
    }
    if (std::holds_alternative<ButtonReleased>(event)) {
      st.dragging = false;
      return Status::Ignored;
    }
    if (const auto* key = std::get_if<KeyPressed>(&event)) {
      if (!st.focused) return Status::Ignored;
      return on_key(st, *key, shell);
    }
    if (const auto* im = std::get_if<InputMethod>(&event)) {
      // Input method text needs both focus and on_input, unlike caret keys, which work in a
      // read-only input too.
      if (!st.focused || !editable()) return Status::Ignored;
      st.preedit = qstring(im->preedit);
      shell.redraw = true;
      // A commit may contain line breaks, which this single line can't hold, so it is flattened
      // like pasted text.
      if (!im->commit.empty()) replace_selection(st, one_line(qstring(im->commit)), shell);
      return Status::Captured;
    }
    return Status::Ignored;
  }

  bool interactive_at(const StateNode&, LayoutRef layout, Point p) const override {
    return layout.bounds().contains(p);
  }

  void collect(StateNode& state, LayoutRef, Operands& out) const override {
    // The length goes along with the state, which holds offsets but not the value they point into.
    out.inputs.push_back({&state.as<TextInputState>(), id(), length()});
  }

 private:
  int length() const { return static_cast<int>(value_.size()); }
  // Without on_input the input can still be focused, selected from and copied, but every edit has
  // to check this first.
  bool editable() const { return props_.on_input != nullptr; }

  TextInputStatus status(const TextInputState& st, bool over) const {
    if (!editable()) return TextInputStatus::Disabled;
    if (st.focused) return over ? TextInputStatus::FocusedHovered : TextInputStatus::Focused;
    return over ? TextInputStatus::Hovered : TextInputStatus::Active;
  }

  // What is drawn: the value, bullets in secure mode, or the placeholder.
  QString shown() const {
    if (value_.isEmpty()) return qstring(props_.placeholder);
    // One bullet for each grapheme, not for each unit: stops {0, 1, 3} give two bullets for three
    // units.
    if (props_.secure) return QString(static_cast<qsizetype>(stops_.size() - 1), BULLET);
    return value_;
  }

  // The index of the stop at or before the offset, which is the number of bullets before the
  // caret. With stops {0, 1, 3}, 3 gives 2 and 1 gives 1. An offset of 2, inside a cluster, gives
  // 1.
  int display_offset(int value_offset) const {
    if (!props_.secure) return value_offset;
    auto it = std::upper_bound(stops_.begin(), stops_.end(), value_offset);
    return static_cast<int>(it - stops_.begin()) - 1;
  }
  // The way back from a bullet count to the value: with stops {0, 1, 3}, 2 gives 3. The clamp
  // keeps the index inside the list, which always holds at least the 0.
  int value_offset(int display) const {
    if (!props_.secure) return display;
    return stops_[static_cast<std::size_t>(std::clamp<int>(display, 0, stops_.size() - 1))];
  }

  text::Style style_of(float scale, const Env& env, Color color) const {
    text::Style style;
    style.family = family_of(props_.font);
    style.weight = props_.font.bold ? text::Weight::Bold : text::Weight::Regular;
    const float size = text_size(props_.size, env);
    style.size_px = size * scale;
    style.line_height_px = std::round(line_height_px(props_.line_height, size) * scale);
    style.color = to_qcolor(color);
    return style;
  }

  const text::Paragraph& paragraph(TextInputState& st, float scale, const Env& env,
                                   Color color) const {
    ParagraphCache::Key key;
    key.runs = {{shown(), style_of(scale, env, color)}};
    // Never wrapped. Text wider than the area is reached by scrolling.
    key.wrap = text::Wrap::None;
    return st.text.get(std::move(key));
  }

  // The value with the input method's text at the caret.
  const text::Paragraph& composing_paragraph(TextInputState& st, float scale, const Env& env,
                                             Color color) const {
    const text::Style style = style_of(scale, env, color);
    text::Style marked = style;
    marked.underline = true;
    ParagraphCache::Key key;
    // Splits the raw value at the cursor, which fits what is drawn because draw doesn't compose in
    // secure mode.
    key.runs = {
        {value_.left(st.cursor), style}, {st.preedit, marked}, {value_.mid(st.cursor), style}};
    key.wrap = text::Wrap::None;
    return st.composing.get(std::move(key));
  }

  static QString one_line(QString s) {
    // The pair goes first so that "a\r\nb" becomes "a b" with one space, not two.
    s.replace(QLatin1String("\r\n"), QLatin1String(" "));
    return s.replace(QChar(u'\n'), QChar(u' ')).replace(QChar(u'\r'), QChar(u' '));
  }

  int hit_offset(TextInputState& st, const Rect& b, Point cursor, float scale) const {
    // An empty value shows the placeholder, and a hit on it must not give an offset beyond 0.
    if (value_.isEmpty() || !st.text.paragraph) return 0;
    const text::Paragraph& p = *st.text.paragraph;
    // Undoes padding and scroll, then scales to the paragraph's px: pointer 60, box at 10, padding
    // 5, scroll 20 and scale 2 give 130.
    const float x = (cursor.x - b.x - props_.padding.left + st.scroll_x) * scale;
    // There is only one line, so the middle of it is used and a drag above or below the box still
    // follows x.
    const float y = static_cast<float>(p.size().height()) / 2;
    return std::clamp(value_offset(p.hit_test(QPointF(x, y))), 0, length());
  }

  // Moves the caret for the new value before the program has taken it. If the program keeps a
  // shorter value, layout pulls the caret back. Callers must have checked editable(), since
  // on_input is used here without a test.
  void publish_edit(TextInputState& st, QString next, int caret, Shell& shell) const {
    st.move_to(caret);
    shell.redraw = true;
    props_.on_input->publish(*shell.publisher, utf8(next));
  }

  // Replaces the selection (or nothing) with `insert`.
  void replace_selection(TextInputState& st, const QString& insert, Shell& shell) const {
    QString next = value_;
    // Both ends are read before publish_edit() moves the caret and so ends the selection.
    // Selecting 1 to 4 in "hello" and inserting "i" publishes "hio" with the caret at 2.
    const int from = st.selection_start(), to = st.selection_end();
    next.replace(from, to - from, insert);
    publish_edit(st, std::move(next), from + static_cast<int>(insert.size()), shell);
  }

  Status on_key(TextInputState& st, const KeyPressed& key, Shell& shell) const {
    const Modifiers& m = key.modifiers;
    // AltGr often arrives as Control with Alt, so that pair must be left free for typing.
    const bool command = m.control && !m.alt;
    // Changes only the state, so it works without on_input. Shift keeps the anchor and so extends
    // the selection.
    auto move = [&](int to) {
      st.cursor = to;
      if (!m.shift) st.anchor = to;
      shell.redraw = true;
      return Status::Captured;
    };
    switch (key.key) {
      case Key::Enter:
        shell.publish(props_.on_submit);
        return Status::Captured;
      case Key::Escape:
        st.unfocus();
        shell.redraw = true;
        return Status::Captured;
      // Left uncaptured, since a single line has no use for these keys.
      case Key::Tab:
      case Key::Up:
      case Key::Down:
      case Key::PageUp:
      case Key::PageDown:
        return Status::Ignored;
      case Key::Left:
        if (st.has_selection() && !m.shift) return move(st.selection_start());
        // In secure mode Control moves by one grapheme like a plain arrow, as a jump by words
        // would give away where the spaces are.
        return move(command && !props_.secure ? previous_word(value_, st.cursor)
                                             : previous_stop(stops_, st.cursor));
      case Key::Right:
        if (st.has_selection() && !m.shift) return move(st.selection_end());
        return move(command && !props_.secure ? next_word(value_, st.cursor)
                                             : next_stop(stops_, st.cursor));
      case Key::Home:
        return move(0);
      case Key::End:
        return move(length());
      case Key::Backspace:
      case Key::Delete: {
        // A read-only input still captures the key, but changes nothing.
        if (!editable()) return Status::Captured;
        if (!st.has_selection()) {
          const bool back = key.key == Key::Backspace;
          const int to = back ? (command && !props_.secure ? previous_word(value_, st.cursor)
                                                          : previous_stop(stops_, st.cursor))
                              : (command && !props_.secure ? next_word(value_, st.cursor)
                                                          : next_stop(stops_, st.cursor));
          if (to == st.cursor) return Status::Captured;
          // Turns the part to delete into a selection, so that replace_selection() with empty text
          // handles both cases. At either end of the value nothing is left to delete, and the
          // check above returns first.
          st.anchor = to;
        }
        replace_selection(st, {}, shell);
        return Status::Captured;
      }
      default:
        break;
    }
    if (command && key.key == Key::Character) {
      if (key.character == "a") {
        // The cursor goes to the end and the anchor to the start, so Shift with an arrow then
        // changes the right end.
        st.anchor = 0;
        st.cursor = length();
        shell.redraw = true;
        return Status::Captured;
      }
      // Secure text never reaches the clipboard.
      if ((key.character == "c" || key.character == "x") && !props_.secure) {
        if (st.has_selection()) {
          shell.clipboard->write(
              utf8(value_.mid(st.selection_start(), st.selection_end() - st.selection_start())));
          // Cutting from a read-only input copies the text and leaves the value alone.
          if (key.character == "x" && editable()) replace_selection(st, {}, shell);
        }
        return Status::Captured;
      }
      if (key.character == "v") {
        if (editable()) {
          const QString pasted = one_line(qstring(shell.clipboard->read()));
          // An empty clipboard must not delete the selection, which replacing it with nothing
          // would do.
          if (!pasted.isEmpty()) replace_selection(st, pasted, shell);
        }
        return Status::Captured;
      }
      return Status::Ignored;
    }
    if (!command && types_text(key.text)) {
      // Typed text is captured even when read-only, so it doesn't count as unhandled.
      if (editable()) replace_selection(st, qstring(key.text), shell);
      return Status::Captured;
    }
    return Status::Ignored;
  }

  // The order of these three matters: value_ is made from props_ and stops_ from value_, and
  // members are initialized as declared.
  TextInputProps props_;
  QString value_;
  std::vector<int> stops_;
  std::uint64_t hash_ = 0;
};

}  // namespace

WidgetPtr make_text_input(TextInputProps props) {
  return std::make_shared<TextInputWidget>(std::move(props));
}

}  // namespace toolkit::core
