// Multi-line text editor. The program owns the content; the editor turns input into
// actions on it (caret moves, selections, edits) and draws it.

#include "hash.hpp"
#include "painter.hpp"
#include "widgets/hover.hpp"
#include "widgets/text_widgets.hpp"

#include <algorithm>
#include <cmath>

namespace toolkit {

namespace {

// UTF-8 marks every byte after the first of a character with the top bits 10, so 0x80 to 0xBF
// match here, while ASCII and lead bytes do not.
bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

EditorContent::EditorContent(std::string text) : text_(std::move(text)) {}

// Moves a byte offset to where a character starts, so an edit can't cut one in half. Offsets past
// the end become the size, and others step back over continuation bytes. In "aé", which is 3
// bytes, 2 becomes 1, and 3 or 99 become 3.
std::size_t EditorContent::boundary(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  while (offset > 0 && offset < text_.size() && continuation(text_[offset])) --offset;
  return offset;
}

// The anchor may lie on either side of the cursor, so the ends are ordered first. With both equal
// the result is an empty string.
std::string EditorContent::selection() const {
  const std::size_t a = std::min(cursor_, anchor_), b = std::max(cursor_, anchor_);
  return text_.substr(a, b - a);
}

// Applies one action to the content. Offsets are bytes and go through boundary(), so stale or
// oversized ones are pulled into the text instead of reaching std::string out of range.
void EditorContent::perform(const EditorAction& action) {
  switch (action.kind) {
    case EditorAction::Kind::Move:
      cursor_ = anchor_ = boundary(action.to);
      break;
    case EditorAction::Kind::Select:
      // The two ends are kept in the order given, since the cursor is the end that moves when a
      // selection is extended.
      anchor_ = boundary(action.from);
      cursor_ = boundary(action.to);
      break;
    case EditorAction::Kind::Edit: {
      std::size_t a = boundary(action.from), b = boundary(action.to);
      // An edit takes its range in either order. Replacing 4 to 1 of "hello" with "i" swaps the
      // ends, gives "hio" and leaves the caret at 2, just after the inserted text.
      if (a > b) std::swap(a, b);
      text_.replace(a, b - a, action.text);
      cursor_ = anchor_ = a + action.text.size();
      break;
    }
  }
}

namespace core {

namespace {

// UTF-16 units before byte `offset` of UTF-8 `s`.
int utf16_at(const std::string& s, std::size_t offset) {
  // Bytes are counted by character: a lead byte of 0xF0 or more starts a 4-byte character, which
  // takes a surrogate pair in UTF-16, and any other counts as one unit. In "a😀b" byte 5 gives 1 +
  // 2 = 3.
  int units = 0;
  for (std::size_t i = 0; i < s.size() && i < offset; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (continuation(s[i])) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The byte offset of UTF-16 offset `units` in UTF-8 `s`.
std::size_t byte_at(const std::string& s, int units) {
  // Walks whole characters until enough units are seen. An offset inside a surrogate pair
  // therefore lands after the character: in "a😀b" both 2 and 3 give byte 5. Offsets past the end
  // give the size.
  std::size_t i = 0;
  int seen = 0;
  while (i < s.size() && seen < units) {
    const auto c = static_cast<unsigned char>(s[i]);
    seen += c >= 0xF0 ? 2 : 1;
    ++i;
    while (i < s.size() && continuation(s[i])) ++i;
  }
  return i;
}

// Skips spaces first and then the word, so the result is the end of a word or of the text. In "foo
// bar" 0 gives 3, and 3 gives 7. Newlines count as spaces, so a jump can cross lines.
int next_word(const QString& s, int offset) {
  int i = offset;
  const int n = static_cast<int>(s.size());
  while (i < n && s[i].isSpace()) ++i;
  while (i < n && !s[i].isSpace()) ++i;
  return i;
}

// The mirror of next_word(): it stops at the start of a word. In "foo bar" 7 gives 4, and 4 steps
// over the space and gives 0. The test reads s[i - 1], hence the check for i > 0 before it.
int previous_word(const QString& s, int offset) {
  int i = offset;
  while (i > 0 && s[i - 1].isSpace()) --i;
  while (i > 0 && !s[i - 1].isSpace()) --i;
  return i;
}

// What has to outlast a single widget. The cursor and the anchor are not here, because they belong
// to the content and come in with each new widget.
struct EditorState final : WidgetState {
  bool focused = false;
  bool hovered = false;
  bool dragging = false;
  float scroll_y = 0;  // logical px the text is moved up
  float text_height = 0;
  float area_height = 0;
  // No real offset or length is -1, so the first layout always counts as a caret move.
  int last_cursor = -1;  // to keep the caret in view when it moves
  int last_length = -1;
  // In the paragraph's physical px, not logical px like the scroll.
  std::optional<qreal> goal_x;  // kept across Up and Down moves
  // The last offset a drag reported, so that pointer moves within the same caret position publish
  // nothing.
  int drag_cursor = -1;
  // Filled by layout, then read by draw, by hit testing and by the caret keys.
  ParagraphCache text;
  QString preedit;  // an input method's text being composed, shown at the caret
  // Kept apart from `text` so that the plain layout stays available for hit testing and caret
  // moves while composing.
  ParagraphCache composing;
};

// Shows the content it was built with and never changes it. Input becomes an EditorAction sent
// through publish(), and a new caret or text is seen only once a widget is built from the changed
// content. Content offsets are UTF-8 bytes while the paragraph works in UTF-16 units, so the
// constructor converts one way and byte() converts back. Layout makes the paragraph that the other
// methods take from the state.
class TextEditorWidget final : public Widget {
 public:
  explicit TextEditorWidget(TextEditorProps props)
      : props_(std::move(props)),
        value_(qstring(props_.content.text())),
        cursor_(utf16_at(props_.content.text(), props_.content.cursor())),
        anchor_(utf16_at(props_.content.text(), props_.content.anchor())) {
    // Covers the text, the caret and the values that shape the paragraph. For on_action only its
    // presence counts, since that is what picks the active or the disabled colours in paragraph().
    Hasher h(typeid(TextEditorWidget));
    h.add(props_.content.text())
        .add(cursor_)
        .add(anchor_)
        .add(props_.placeholder)
        .add(props_.size)
        .add(props_.line_height)
        .add(props_.padding)
        .add(props_.width)
        .add(props_.height)
        .add(props_.font)
        .add(props_.on_action != nullptr)
        .add(props_.style.has_value());
    // The paragraph made at layout is drawn with these.
    if (props_.style) {
      // Only these two appearances matter here, as paragraph() asks for no other status. Draw
      // looks up backgrounds, borders and selection colours afresh.
      for (const TextInputAppearance* a : {&props_.style->active, &props_.style->disabled})
        h.add(a->placeholder).add(a->value);
    }
    hash_ = h.done();
  }

  const std::type_info& tag() const override { return typeid(EditorState); }
  std::uint64_t content_hash() const override { return hash_; }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<EditorState>();
  }
  Length width() const override { return props_.width; }
  Length height() const override { return props_.height; }

  Node layout(StateNode& state, const Limits& outer, const LayoutCtx& ctx) const override {
    auto& st = state.as<EditorState>();
    const Limits limits = outer.width(props_.width).height(props_.height);
    const float s = ctx.env->scale;
    const float area_w = limits.max.width - props_.padding.horizontal();
    // The wrap width is in whole physical px: 100.5 at scale 1.5 is 150.75 and becomes 150. An
    // unbounded width is passed as -1, because infinity can't be floored to a usable number.
    const qreal max_w = std::isfinite(area_w) ? std::floor(std::max(0.0f, area_w) * s) : -1;
    const text::Paragraph& p = paragraph(st, max_w, s, *ctx.env);
    const float line = std::round(line_height_px(props_.line_height, size(*ctx.env)));
    const float text_w = static_cast<float>(std::ceil(p.size().width())) / s;
    // At least one line high, so that short or empty content still leaves room for a caret.
    const float text_h = std::max(line, static_cast<float>(std::ceil(p.size().height())) / s);
    Node node;
    // The extra 1 leaves room for the caret after the end of the widest line.
    node.size = limits.resolve(
        props_.width, props_.height,
        {text_w + props_.padding.horizontal() + 1, text_h + props_.padding.vertical()});
    // Kept for the wheel handler, which needs the scroll range but does not lay out text itself.
    st.text_height = text_h;
    st.area_height = std::max(0.0f, node.size.height - props_.padding.vertical());
    // Only a change of caret or length brings the caret back into view. Doing it on every layout
    // would undo a wheel scroll that had moved the caret out of sight.
    if (st.last_cursor != cursor_ || st.last_length != length()) {
      st.last_cursor = cursor_;
      st.last_length = length();
      if (!value_.isEmpty()) {
        const QRectF caret = p.caret_rect(cursor_);
        const float top = static_cast<float>(caret.top()) / s;
        const float bottom = static_cast<float>(caret.bottom()) / s;
        st.scroll_y = std::clamp(st.scroll_y, bottom - st.area_height, top);
      }
    }
    // Runs on every layout, because the text may have shrunk or the area grown. With an area of
    // 100, a scroll of 200 fits text 300 high, but once the text is 150 high it is pulled back to
    // 50.
    st.scroll_y = std::clamp(st.scroll_y, 0.0f, std::max(0.0f, text_h - st.area_height));
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    // Draw gets the state as const, yet composing_paragraph() has to fill its cache there.
    auto& st = const_cast<EditorState&>(state.as<EditorState>());
    const Rect b = layout.bounds();
    const bool over = ctx.cursor && b.contains(*ctx.cursor);
    const TextInputStyle st_style = style(*ctx.env);
    const TextInputAppearance& look = st_style.for_status(status(st, over));
    painter.fill(b, look.background, look.border);
    // Without a layout there is no text to place, so only the box is drawn.
    if (!st.text.paragraph) return;
    // While an input method composes, its text shows at the caret, underlined.
    const bool composing = st.focused && !st.preedit.isEmpty();
    const text::Paragraph& p = composing ? composing_paragraph(st, look.value) : *st.text.paragraph;
    // The composed text sits between the two halves of the value, so the caret goes after it:
    // cursor 5 with 3 composed units gives 8.
    const int caret_at = cursor_ + (composing ? static_cast<int>(st.preedit.size()) : 0);
    // When this is true the paragraph holds the placeholder, and offsets into the value mean
    // nothing in it.
    const bool empty = value_.isEmpty() && !composing;
    const float s = painter.scale();
    const Rect area = content_area(b);
    const Point origin{area.x, area.y - st.scroll_y};
    painter.push_clip(area);
    // The selection is hidden while composing, because its offsets belong to the value without the
    // composed text.
    if (st.focused && cursor_ != anchor_ && !empty && !composing) {
      for (const QRectF& r :
           p.selection_rects(std::min(cursor_, anchor_), std::max(cursor_, anchor_)))
        painter.fill(
            {origin.x + static_cast<float>(r.x()) / s, origin.y + static_cast<float>(r.y()) / s,
             static_cast<float>(r.width()) / s, static_cast<float>(r.height()) / s},
            look.selection);
    }
    painter.draw_paragraph(p, origin);
    if (st.focused) {
      // For a placeholder the caret is put at the left edge instead of being looked up by offset.
      const QRectF caret = empty ? QRectF(0, 0, 1, p.size().height()) : p.caret_rect(caret_at);
      const Rect box{origin.x + static_cast<float>(caret.x()) / s,
                     origin.y + static_cast<float>(caret.y()) / s, 1 / s,
                     static_cast<float>(caret.height()) / s};
      // A selection hides the caret bar, but the painter is still told where the caret is.
      if (cursor_ == anchor_ || composing) painter.fill(box, look.value);
      painter.set_text_caret(box);
    }
    painter.pop_clip();
  }

  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    auto& st = state.as<EditorState>();
    const Rect b = layout.bounds();
    const bool over = shell.cursor && b.contains(*shell.cursor);
    // Without on_action the editor is drawn as disabled whatever the pointer does, so hover needs
    // no tracking.
    if (props_.on_action) track_hover(st.hovered, over, shell);
    if (const auto* press = std::get_if<ButtonPressed>(&event)) {
      // A press elsewhere ends focus, composing and dragging, and is still reported as ignored.
      if (!over) {
        if (st.focused) shell.redraw = true;
        st.focused = false;
        st.preedit.clear();
        st.dragging = false;
        return Status::Ignored;
      }
      // Other buttons are captured over the editor but change neither focus nor caret.
      if (press->button != MouseButton::Left) return Status::Captured;
      st.focused = true;
      st.goal_x.reset();
      shell.redraw = true;
      const int hit = hit_offset(st, b, *shell.cursor, shell.env->scale);
      if (press->clicks >= 2) {
        publish(shell, EditorAction::select(byte(previous_word(value_, hit)),
                                            byte(next_word(value_, hit))));
        return Status::Captured;
      }
      // Set only for a single click, so moving the pointer after a double click doesn't replace
      // the word selection.
      st.dragging = true;
      st.drag_cursor = hit;
      // Shift keeps the old anchor and extends to the hit. Otherwise both ends move there, which
      // gives a following drag its fixed end.
      publish(shell, shell.modifiers.shift ? EditorAction::select(byte(anchor_), byte(hit))
                                           : EditorAction::move_to(byte(hit)));
      return Status::Captured;
    }
    if (std::holds_alternative<CursorMoved>(event)) {
      // A drag goes on outside the bounds, since only the flag is checked and not `over`.
      if (!st.dragging || !shell.cursor) return Status::Ignored;
      const int hit = hit_offset(st, b, *shell.cursor, shell.env->scale);
      if (hit != st.drag_cursor) {
        st.drag_cursor = hit;
        publish(shell, EditorAction::select(byte(anchor_), byte(hit)));
      }
      return Status::Captured;
    }
    if (std::holds_alternative<ButtonReleased>(event)) {
      st.dragging = false;
      return Status::Ignored;
    }
    if (const auto* wheel = std::get_if<WheelScrolled>(&event); wheel && over) {
      const float line = std::round(line_height_px(props_.line_height, size(*shell.env)));
      // Wheel deltas come in lines or in px. A line step counts as three text lines, so 1 step at
      // a line height of 20 moves 60 px. A positive delta lowers scroll_y and goes towards the
      // top.
      const float dy = wheel->lines ? wheel->delta.y * 3 * line : wheel->delta.y;
      const float range = std::max(0.0f, st.text_height - st.area_height);
      const float next = std::clamp(st.scroll_y - dy, 0.0f, range);
      // At either end of the range, or when all the text fits, the wheel is left uncaptured.
      if (next == st.scroll_y) return Status::Ignored;
      st.scroll_y = next;
      shell.redraw = true;
      return Status::Captured;
    }
    if (const auto* key = std::get_if<KeyPressed>(&event); key && st.focused)
      return on_key(st, *key, shell);
    if (const auto* im = std::get_if<InputMethod>(&event)) {
      if (!st.focused || !props_.on_action) return Status::Ignored;
      // Each event replaces the composed text, and an empty one ends composing. Nothing reaches
      // the content until the event carries a commit, which then replaces the selection like typed
      // text.
      st.preedit = qstring(im->preedit);
      shell.redraw = true;
      if (!im->commit.empty()) replace_selection(shell, im->commit);
      return Status::Captured;
    }
    return Status::Ignored;
  }

  bool interactive_at(const StateNode&, LayoutRef layout, Point p) const override {
    return layout.bounds().contains(p);
  }

 private:
  int length() const { return static_cast<int>(value_.size()); }
  std::size_t byte(int units) const { return byte_at(props_.content.text(), units); }
  float size(const Env& env) const { return text_size(props_.size, env); }
  // The padding may exceed the box, so the size stops at 0 instead of going negative.
  Rect content_area(const Rect& b) const {
    return {b.x + props_.padding.left, b.y + props_.padding.top,
            std::max(0.0f, b.width - props_.padding.horizontal()),
            std::max(0.0f, b.height - props_.padding.vertical())};
  }
  TextInputStyle style(const Env& env) const {
    return props_.style ? *props_.style : default_text_input_style(env.theme);
  }
  TextInputStatus status(const EditorState& st, bool over) const {
    if (!props_.on_action) return TextInputStatus::Disabled;
    if (st.focused) return over ? TextInputStatus::FocusedHovered : TextInputStatus::Focused;
    return over ? TextInputStatus::Hovered : TextInputStatus::Active;
  }

  // Lays out the value, or the placeholder when the value is empty, and keeps it in the state.
  // Layout doesn't know hover or focus, so the text colour comes from the active or disabled
  // appearance only.
  const text::Paragraph& paragraph(EditorState& st, qreal max_width, float scale,
                                   const Env& env) const {
    const TextInputStyle st_style = style(env);
    const TextInputAppearance& look =
        st_style.for_status(props_.on_action ? TextInputStatus::Active : TextInputStatus::Disabled);
    text::Style s;
    s.family = family_of(props_.font);
    s.weight = props_.font.bold ? text::Weight::Bold : text::Weight::Regular;
    s.size_px = size(env) * scale;
    // Rounded after scaling so that lines are whole physical px apart: 19.5 at scale 1.5 is 29.25
    // and becomes 29.
    s.line_height_px = std::round(line_height_px(props_.line_height, size(env)) * scale);
    const bool empty = value_.isEmpty();
    s.color = to_qcolor(empty ? look.placeholder : look.value);
    ParagraphCache::Key key;
    key.runs = {{empty ? qstring(props_.placeholder) : value_, s}};
    key.wrap = text::Wrap::Word;
    key.max_width = max_width;
    return st.text.get(std::move(key));
  }

  // The content with the input method's text at the caret, laid out as the content is.
  const text::Paragraph& composing_paragraph(EditorState& st, Color color) const {
    // Starts from the key layout used, so wrap, width and font match the plain text. The key has
    // to be there already, which draw ensures by returning early when there is no paragraph.
    const ParagraphCache::Key& made = *st.text.key;
    text::Style style = made.runs.front().style;
    // The stored style may have the placeholder's colour, so the value's colour is set over it.
    style.color = to_qcolor(color);
    text::Style marked = style;
    marked.underline = true;
    ParagraphCache::Key key = made;
    // Splits the value at the cursor: "abcd" with cursor 2 and "x" composed becomes "ab", an
    // underlined "x" and "cd". The value itself stays as it was.
    key.runs = {{value_.left(cursor_), style}, {st.preedit, marked}, {value_.mid(cursor_), style}};
    return st.composing.get(std::move(key));
  }

  int hit_offset(const EditorState& st, const Rect& b, Point p, float scale) const {
    // With an empty value the paragraph is the placeholder, whose offsets must not get out, so
    // each hit is 0.
    if (value_.isEmpty() || !st.text.paragraph) return 0;
    const Rect area = content_area(b);
    // From logical window px to the paragraph's physical px, with the scroll added back. For y =
    // 50, an area top of 10, a scroll of 20 and scale 2 this is (50 - 10 + 20) * 2 = 120.
    const QPointF at((p.x - area.x) * scale, (p.y - area.y + st.scroll_y) * scale);
    return std::clamp(st.text.paragraph->hit_test(at), 0, length());
  }

  // The one way out for edits and caret moves. Without on_action it does nothing, which makes the
  // editor read-only.
  void publish(Shell& shell, const EditorAction& action) const {
    if (!props_.on_action) return;
    shell.redraw = true;
    props_.on_action->publish(*shell.publisher, action);
  }

  // With no selection both ends are the cursor, so this is a plain insertion. An empty `text`
  // deletes the selection.
  void replace_selection(Shell& shell, const std::string& text) const {
    publish(shell, EditorAction::replace(byte(std::min(cursor_, anchor_)),
                                         byte(std::max(cursor_, anchor_)), text));
  }

  // The caret one line up or down, keeping to the column it started from.
  int vertical(EditorState& st, const text::Paragraph& p, bool up) const {
    const QRectF caret = p.caret_rect(cursor_);
    // The first Up or Down stores the caret's x and later ones reuse it, so passing through a
    // short line doesn't lose the column.
    const qreal x = st.goal_x.value_or(caret.x());
    st.goal_x = x;
    // One px above or below the caret falls in the neighbouring line. Above the first line that is
    // negative and gives 0, and below the last it gives the length.
    const qreal y = up ? caret.top() - 1 : caret.bottom() + 1;
    if (y < 0) return 0;
    if (y >= p.size().height()) return length();
    return std::clamp(p.hit_test(QPointF(x, y)), 0, length());
  }

  Status on_key(EditorState& st, const KeyPressed& key, Shell& shell) const {
    if (!props_.on_action) return Status::Ignored;
    const Modifiers& m = key.modifiers;
    // Control with Alt is not a command, since AltGr on many keyboards arrives as that pair and
    // types characters.
    const bool command = m.control && !m.alt;
    const bool selection = cursor_ != anchor_;
    // Null for an empty value, because the paragraph then holds the placeholder and its caret
    // stops must not be used. The caret keys below test it first.
    const text::Paragraph* p = value_.isEmpty() ? nullptr : &*st.text.paragraph;
    auto move = [&](int to) {
      publish(shell, m.shift ? EditorAction::select(byte(anchor_), byte(to))
                             : EditorAction::move_to(byte(to)));
      return Status::Captured;
    };
    // Any key other than Up and Down drops the remembered column, so the next vertical move starts
    // from the caret's own x.
    if (key.key != Key::Up && key.key != Key::Down) st.goal_x.reset();
    switch (key.key) {
      case Key::Left:
        // Without Shift the arrows first collapse a selection to its near end: for 3 to 7 Left
        // gives 3 and Right gives 7, with or without Control.
        if (selection && !m.shift) return move(std::min(cursor_, anchor_));
        if (!p) return Status::Captured;
        return move(command ? previous_word(value_, cursor_) : p->previous_caret(cursor_));
      case Key::Right:
        if (selection && !m.shift) return move(std::max(cursor_, anchor_));
        if (!p) return Status::Captured;
        return move(command ? next_word(value_, cursor_) : p->next_caret(cursor_));
      case Key::Up:
      case Key::Down:
        if (!p) return Status::Captured;
        return move(vertical(st, *p, key.key == Key::Up));
      case Key::Home: {
        if (command) return move(0);
        // Searches back from the unit before the cursor: in "ab\ncd" cursor 4 finds the newline at
        // 2 and goes to 3. Cursor 0 is handled apart, since a newline at 0 would otherwise move
        // the caret forward to 1. Lines are those between newlines, not wrapped ones.
        const auto nl = value_.lastIndexOf(QChar(u'\n'), cursor_ > 0 ? cursor_ - 1 : 0);
        return move(cursor_ == 0 || nl < 0 ? 0 : static_cast<int>(nl) + 1);
      }
      case Key::End: {
        if (command) return move(length());
        // Stops before the newline, or at the end if none follows: in "ab\ncd" cursor 0 gives 2
        // and cursor 4 gives 5.
        const auto nl = value_.indexOf(QChar(u'\n'), cursor_);
        return move(nl < 0 ? length() : static_cast<int>(nl));
      }
      case Key::Backspace:
      case Key::Delete: {
        if (selection) {
          replace_selection(shell, {});
          return Status::Captured;
        }
        if (!p) return Status::Captured;
        const bool back = key.key == Key::Backspace;
        const int to = back
                           ? (command ? previous_word(value_, cursor_) : p->previous_caret(cursor_))
                           : (command ? next_word(value_, cursor_) : p->next_caret(cursor_));
        // At the start or the end of the text the target equals the cursor, and no empty edit is
        // sent.
        if (to != cursor_)
          publish(shell, EditorAction::replace(byte(std::min(to, cursor_)),
                                               byte(std::max(to, cursor_)), {}));
        return Status::Captured;
      }
      case Key::Enter:
        replace_selection(shell, "\n");
        return Status::Captured;
      case Key::Escape:
        // Only the editor's own state is reset. The selection belongs to the content and stays.
        st.focused = false;
        st.preedit.clear();
        st.dragging = false;
        shell.redraw = true;
        return Status::Captured;
      case Key::Tab:
      case Key::PageUp:
      case Key::PageDown:
        return Status::Ignored;
      default:
        break;
    }
    if (command && key.key == Key::Character) {
      if (key.character == "a") {
        // Already in bytes, so no conversion by byte() is needed.
        publish(shell, EditorAction::select(0, props_.content.text().size()));
        return Status::Captured;
      }
      if (key.character == "c" || key.character == "x") {
        // With nothing selected the clipboard keeps what it had, and the key is still captured.
        if (selection) {
          shell.clipboard->write(props_.content.selection());
          if (key.character == "x") replace_selection(shell, {});
        }
        return Status::Captured;
      }
      if (key.character == "v") {
        QString pasted = qstring(shell.clipboard->read());
        // The pair has to be replaced first. Otherwise the lone "\r" step would turn each "\r\n"
        // into two newlines.
        pasted.replace(QLatin1String("\r\n"), QLatin1String("\n"))
            .replace(QChar(u'\r'), QChar(u'\n'));
        if (!pasted.isEmpty()) replace_selection(shell, utf8(pasted));
        return Status::Captured;
      }
      return Status::Ignored;
    }
    if (!command && types_text(key.text)) {
      replace_selection(shell, key.text);
      return Status::Captured;
    }
    return Status::Ignored;
  }

  // Declared before the members that are initialized from it, because members are built in
  // declaration order.
  TextEditorProps props_;
  QString value_;
  int cursor_;  // UTF-16 offsets into `value_`
  int anchor_;
  std::uint64_t hash_ = 0;
};

}  // namespace

WidgetPtr make_text_editor(TextEditorProps props) {
  return std::make_shared<TextEditorWidget>(std::move(props));
}

}  // namespace core
}  // namespace toolkit
