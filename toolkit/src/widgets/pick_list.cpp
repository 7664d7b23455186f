// Pick list: the chosen option in a box; the open list of options as an overlay.

#include "hash.hpp"
#include "painter.hpp"
#include "widgets/hover.hpp"
#include "widgets/text_widgets.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace toolkit {

// A pick list draws a box with the chosen option or a placeholder, and an overlay menu with the
// options while it is open. The widget and the overlay share one PickListState: a left press on
// the box toggles it open, overlays() then places the menu, and the menu changes the highlight and
// scroll position or closes itself. Choosing an option publishes it through on_select; the widget
// does not change its own selection. Layout has to run before drawing, because it sizes the text
// caches that both draw methods index by option.
const PickListAppearance& PickListStyle::for_status(PickListStatus status) const {
  switch (status) {
    case PickListStatus::Active:
      return active;
    case PickListStatus::Hovered:
      return hovered;
    case PickListStatus::Opened:
      return opened;
    case PickListStatus::OpenedHovered:
      return opened_hovered;
  }
  // Reached only by a value outside the enumerators; it falls back to the plain look.
  return active;
}

// Builds the look of each status with one function. The statuses differ only in border colour:
// Active gets the background shade, the others the primary one.
PickListStyle default_pick_list_style(const Theme& theme) {
  const ExtendedPalette& e = theme.extended();
  return PickListStyle::from([&](PickListStatus status) {
    PickListAppearance a;
    a.text_color = theme.palette().text;
    a.placeholder_color = e.background.strong;
    a.handle_color = theme.palette().text;
    a.background = e.background.weak;
    a.border = {1, status == PickListStatus::Active ? e.background.strong : e.primary.strong, 2};
    return a;
  });
}

// The values are positional, so their order has to follow the members of MenuStyle.
MenuStyle default_menu_style(const Theme& theme) {
  const ExtendedPalette& e = theme.extended();
  return {e.background.weak,
          {1, e.background.strong, 0},
          e.background.weak_text,
          e.primary.base,
          e.primary.base_text};
}

namespace core {

namespace {

struct PickListState final : WidgetState {
  bool open = false;
  bool hovered = false;
  std::optional<std::size_t> highlighted;  // by the pointer or the arrow keys
  // Changed by opening, scrolling and arrow keys, and clamped again in overlays(), since the
  // number of rows that fit can change.
  std::size_t first = 0;                   // the first option the open list shows
  // Holds the placeholder's paragraph; a chosen option is drawn from its own entry in items.
  ParagraphCache shown;
  std::vector<ParagraphCache> items;
};

// Declared ahead because the overlay keeps a reference to the widget. The overlay's larger methods
// are defined after the widget, whose members they call.
class PickListWidget;

// The open menu. It keeps references to the widget and its state and owns neither, so it must not
// outlive them. Its geometry is fixed at construction, while the scroll position and highlight
// live in the state and outlast the overlay.
class MenuOverlay final : public Overlay {
 public:
  MenuOverlay(const PickListWidget& list, PickListState& state, Rect box, float border,
              float item_height, std::size_t visible)
      : list_(list), st_(state), box_(box), bw_(border), item_h_(item_height), visible_(visible) {}

  void draw(Painter& painter, const DrawCtx& ctx) const override;
  Status on_event(const Event& event, Shell& shell) override;
  bool contains(Point p) const override { return box_.contains(p); }

 private:
  std::optional<std::size_t> item_at(Point p) const;
  void reveal(std::size_t i);

  const PickListWidget& list_;
  PickListState& st_;
  Rect box_;
  float bw_;
  float item_h_;
  std::size_t visible_;
};

class PickListWidget final : public Widget {
 public:
  explicit PickListWidget(PickListProps props) : props_(std::move(props)) {
    // Drops a selection past the end, so later code can index options with it unchecked: with 3
    // options, 3 is dropped and 2 stays.
    if (props_.selected && *props_.selected >= props_.options.size()) props_.selected.reset();
    Hasher h(typeid(PickListWidget));
    h.add(static_cast<std::uint64_t>(props_.options.size()));
    for (const std::string& o : props_.options) h.add(o);
    // -1 stands for no selection, which no real index can equal. The handler and both styles are
    // left out of the hash.
    h.add(props_.selected ? static_cast<int>(*props_.selected) : -1)
        .add(props_.placeholder)
        .add(props_.text_size)
        .add(props_.line_height)
        .add(props_.padding)
        .add(props_.width)
        .add(props_.font);
    hash_ = h.done();
  }
  std::uint64_t content_hash() const override { return hash_; }

  const std::type_info& tag() const override { return typeid(PickListState); }
  std::unique_ptr<WidgetState> make_state() const override {
    return std::make_unique<PickListState>();
  }
  Length width() const override { return props_.width; }

  // The width comes from the widest of the placeholder and all options, so it does not depend on
  // which one is selected. With a widest text of 80, padding of 8 on each side and a handle of 10,
  // the wanted width is 80 + 8 (gap) + 10 + 16 = 114.
  Node layout(StateNode& state, const Limits& outer, const LayoutCtx& ctx) const override {
    auto& st = state.as<PickListState>();
    // One cache per option, in step with the options; draw and the menu index this vector without
    // a check.
    st.items.resize(props_.options.size());
    if (props_.options.empty()) st.open = false;
    const float s = ctx.env->scale;
    float widest = measure(st.shown, props_.placeholder, s, *ctx.env, ctx.text_color);
    for (std::size_t i = 0; i < props_.options.size(); ++i)
      widest =
          std::max(widest, measure(st.items[i], props_.options[i], s, *ctx.env, ctx.text_color));
    const Limits limits = outer.width(props_.width);
    Node node;
    node.size =
        limits.resolve(props_.width, Shrink,
                       {widest + gap() + handle_width(*ctx.env) + props_.padding.horizontal(),
                        line(*ctx.env) + props_.padding.vertical()});
    return node;
  }

  void draw(const StateNode& state, LayoutRef layout, Painter& painter,
            const DrawCtx& ctx) const override {
    // The const is cast away because fetching a paragraph needs a mutable cache; nothing else in
    // the state is changed here.
    auto& st = const_cast<PickListState&>(state.as<PickListState>());
    const Rect b = layout.bounds();
    const bool over = ctx.cursor && b.contains(*ctx.cursor);
    const PickListStyle style =
        props_.style ? *props_.style : default_pick_list_style(ctx.env->theme);
    const PickListStatus status =
        st.open ? (over ? PickListStatus::OpenedHovered : PickListStatus::Opened)
                : (over ? PickListStatus::Hovered : PickListStatus::Active);
    const PickListAppearance& look = style.for_status(status);
    painter.fill(b, look.background, look.border);

    const float hw = handle_width(*ctx.env);
    // Takes away what layout added: a box 114 wide gives 114 - 16 - 10 - 8 = 80 for the text. The
    // max keeps the width from going negative in a box that is too narrow.
    const Rect text_box{b.x + props_.padding.left, b.y,
                        std::max(0.0f, b.width - props_.padding.horizontal() - hw - gap()),
                        b.height};
    const bool chosen = props_.selected.has_value();
    const std::string& shown = chosen ? props_.options[*props_.selected] : props_.placeholder;
    ParagraphCache& cache = chosen ? st.items[*props_.selected] : st.shown;
    draw_label(painter, cache, shown, text_box, chosen ? look.text_color : look.placeholder_color,
               *ctx.env);

    // The handle: a small triangle pointing down.
    const float k = painter.scale();
    const float cx = b.x + b.width - props_.padding.right - hw / 2;
    const float cy = b.y + b.height / 2;
    QPainterPath path;
    path.moveTo((cx - hw / 2) * k, (cy - hw / 4) * k);
    path.lineTo((cx + hw / 2) * k, (cy - hw / 4) * k);
    path.lineTo(cx * k, (cy + hw / 4) * k);
    path.closeSubpath();
    QPainter& qp = painter.qpainter();
    // Saved and restored so that the pen, brush and render hint do not leak into later drawing.
    qp.save();
    qp.setRenderHint(QPainter::Antialiasing, true);
    qp.setPen(Qt::NoPen);
    qp.setBrush(to_qcolor(look.handle_color));
    qp.drawPath(path);
    qp.restore();
  }

  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    auto& st = state.as<PickListState>();
    const bool over = shell.cursor && layout.bounds().contains(*shell.cursor);
    track_hover(st.hovered, over, shell);
    const auto* press = std::get_if<ButtonPressed>(&event);
    if (!press || press->button != MouseButton::Left) return Status::Ignored;
    // A left press elsewhere closes the list but stays Ignored, so this widget does not claim a
    // click meant for something else.
    if (!over) {
      if (st.open) shell.redraw = true;
      st.open = false;
      return Status::Ignored;
    }
    // Without a handler or options the box still captures the press, but never opens.
    if (!props_.on_select || props_.options.empty()) return Status::Captured;
    st.open = !st.open;
    if (st.open) {
      // Opening starts at the selection, both for the highlight and for the first row. The row may
      // lie too far down here; overlays() pulls it back.
      st.highlighted = props_.selected;
      st.first = props_.selected.value_or(0);
    }
    shell.redraw = true;
    return Status::Captured;
  }

  bool interactive_at(const StateNode&, LayoutRef layout, Point p) const override {
    return layout.bounds().contains(p);
  }

  // Places the menu and works out how many rows it shows. Take a window 600 high, a box at y 400
  // with height 30, and 10 rows of 30 with border 1: the list needs 302, there are 170 below and
  // 400 above, so it opens upwards at y 98 with all 10 rows.
  void overlays(StateNode& state, LayoutRef layout, const OverlayCtx& ctx,
                OverlayList& out) const override {
    auto& st = state.as<PickListState>();
    if (!st.open || props_.options.empty()) return;
    const Rect b = layout.bounds();
    const MenuStyle menu = menu_style(*ctx.env);
    const float bw = menu.border.width;
    const float item_h = line(*ctx.env) + props_.padding.vertical();
    const std::size_t n = props_.options.size();
    // Below the box when the whole list fits there or there is more room below.
    const float below = ctx.window.height - (b.y + b.height);
    const float above = b.y;
    const float full = static_cast<float>(n) * item_h + 2 * bw;
    const bool down = full <= below || below >= above;
    const float room = down ? below : above;
    // At least one row is shown, even when there is no room for it.
    const auto fits =
        static_cast<std::size_t>(std::max(1.0f, std::floor((room - 2 * bw) / item_h)));
    const std::size_t visible = std::min(n, fits);
    // Fills the menu to its last row: with 10 options, 4 visible and the selection at 8, first
    // becomes 6 and rows 6 to 9 show. visible never exceeds n, so the unsigned subtraction cannot
    // wrap.
    st.first = std::min(st.first, n - visible);
    const float h = static_cast<float>(visible) * item_h + 2 * bw;
    // Moves the menu left to keep its right edge in the window, but not past 0: in a window 300
    // wide, a box at 250 with width 100 gives 200.
    const float x = std::max(0.0f, std::min(b.x, ctx.window.width - b.width));
    const Rect box{x, down ? b.y + b.height : b.y - h, b.width, h};
    out.push_back(std::make_unique<MenuOverlay>(*this, st, box, bw, item_h, visible));
  }

  const PickListProps& props() const { return props_; }
  MenuStyle menu_style(const Env& env) const {
    return props_.menu_style ? *props_.menu_style : default_menu_style(env.theme);
  }

  // One line of text, vertically centred in `box` and clipped to it.
  void draw_label(Painter& painter, ParagraphCache& cache, const std::string& text, const Rect& box,
                  Color color, const Env& env) const {
    const float s = painter.scale();
    // The paragraph is measured in scaled pixels, so its height is divided by the scale before
    // centring. A text 19 high in a box of 30 starts 5 down, as 5.5 is floored.
    const text::Paragraph& p = paragraph(cache, text, s, env, color);
    const float h = static_cast<float>(p.size().height()) / s;
    painter.push_clip(box);
    painter.draw_paragraph(p, {box.x, box.y + std::floor((box.height - h) / 2)});
    painter.pop_clip();
  }

 private:
  float size(const Env& env) const { return text_size(props_.text_size, env); }
  float line(const Env& env) const {
    return std::round(line_height_px(props_.line_height, size(env)));
  }
  float handle_width(const Env& env) const { return std::round(size(env) * 0.6f); }
  float gap() const { return props_.padding.right; }

  // Rounds up in scaled pixels, then converts back: 101.2 at scale 2 becomes 102 / 2 = 51, so the
  // box is not a fraction too narrow for its text.
  float measure(ParagraphCache& cache, const std::string& text, float s, const Env& env,
                Color color) const {
    return static_cast<float>(std::ceil(paragraph(cache, text, s, env, color).size().width())) / s;
  }

  // Text, font, scaled size, line height and colour all go into the cache key. Drawing an option
  // in another colour than layout measured it with therefore asks for a different key.
  const text::Paragraph& paragraph(ParagraphCache& cache, const std::string& text, float scale,
                                   const Env& env, Color color) const {
    text::Style style;
    style.family = family_of(props_.font);
    style.weight = props_.font.bold ? text::Weight::Bold : text::Weight::Regular;
    style.size_px = size(env) * scale;
    style.line_height_px = std::round(line_height_px(props_.line_height, size(env)) * scale);
    style.color = to_qcolor(color);
    ParagraphCache::Key key;
    key.runs = {{qstring(text), style}};
    key.wrap = text::Wrap::None;
    return cache.get(std::move(key));
  }

  PickListProps props_;
  std::uint64_t hash_ = 0;
};

void MenuOverlay::draw(Painter& painter, const DrawCtx& ctx) const {
  const PickListProps& props = list_.props();
  const MenuStyle menu = list_.menu_style(*ctx.env);
  painter.fill(box_, menu.background, menu.border);
  const float bw = bw_;
  painter.push_clip(box_);
  for (std::size_t k = 0; k < visible_; ++k) {
    const std::size_t i = st_.first + k;
    // Stops at the end of the options in case first and visible_ reach past it.
    if (i >= props.options.size()) break;
    const Rect item{box_.x + bw, box_.y + bw + static_cast<float>(k) * item_h_, box_.width - 2 * bw,
                    item_h_};
    // An empty highlight compares unequal to every index, so no row is marked then.
    const bool hot = st_.highlighted == i;
    if (hot) painter.fill(item, menu.selected_background);
    const Rect text_box{item.x + props.padding.left, item.y,
                        std::max(0.0f, item.width - props.padding.horizontal()), item.height};
    list_.draw_label(painter, st_.items[i], props.options[i], text_box,
                     hot ? menu.selected_text_color : menu.text_color, *ctx.env);
  }
  painter.pop_clip();
}

// Turns a point into an option index, not a row number. With the box at y 100, border 1, rows of
// 30 and first at 6, y 165 gives floor(64 / 30) = 2, so option 8. A point on the top or bottom
// border gives no option.
std::optional<std::size_t> MenuOverlay::item_at(Point p) const {
  if (!box_.contains(p)) return std::nullopt;
  const float k = std::floor((p.y - box_.y - bw_) / item_h_);
  if (k < 0 || k >= static_cast<float>(visible_)) return std::nullopt;
  return st_.first + static_cast<std::size_t>(k);
}

// Scrolls just far enough to show option i. With 4 rows and first at 2, option 6 moves first to 3,
// and option 1 moves it to 1.
void MenuOverlay::reveal(std::size_t i) {
  if (i < st_.first) st_.first = i;
  if (i >= st_.first + visible_) st_.first = i + 1 - visible_;
}

// Keys are handled wherever the pointer is; the other events count only with the pointer inside
// the menu box.
Status MenuOverlay::on_event(const Event& event, Shell& shell) {
  const PickListProps& props = list_.props();
  const std::size_t n = props.options.size();
  auto choose = [&](std::size_t i) {
    st_.open = false;
    shell.redraw = true;
    // The highlight is kept in the state, apart from the options, so its index is checked here.
    // One past the end closes the menu without publishing.
    if (i < n && props.on_select) props.on_select->publish(*shell.publisher, props.options[i]);
    return Status::Captured;
  };
  if (const auto* key = std::get_if<KeyPressed>(&event)) {
    switch (key->key) {
      case Key::Down:
        // With nothing highlighted, either arrow starts at the first option. The highlight stops
        // at both ends instead of wrapping round; n is at least 1, since overlays() makes no menu
        // for an empty list.
        st_.highlighted = st_.highlighted ? std::min(*st_.highlighted + 1, n - 1) : 0;
        break;
      case Key::Up:
        st_.highlighted = st_.highlighted && *st_.highlighted > 0 ? *st_.highlighted - 1 : 0;
        break;
      case Key::Enter:
        if (st_.highlighted) return choose(*st_.highlighted);
        return Status::Captured;
      case Key::Escape:
        st_.open = false;
        shell.redraw = true;
        return Status::Captured;
      default:
        return Status::Ignored;
    }
    // Only the arrow keys get here, and both set the highlight, so it holds a value.
    reveal(*st_.highlighted);
    shell.redraw = true;
    return Status::Captured;
  }
  if (!shell.cursor || !box_.contains(*shell.cursor)) return Status::Ignored;
  const std::optional<std::size_t> under = item_at(*shell.cursor);
  if (std::holds_alternative<CursorMoved>(event)) {
    if (under && under != st_.highlighted) {
      st_.highlighted = under;
      shell.redraw = true;
    }
    return Status::Captured;
  }
  if (const auto* press = std::get_if<ButtonPressed>(&event)) {
    // Another button, or a press on the border, is captured but leaves the menu open.
    if (press->button == MouseButton::Left && under) return choose(*under);
    return Status::Captured;
  }
  if (const auto* wheel = std::get_if<WheelScrolled>(&event)) {
    // Line deltas count as rows, other deltas are divided by the row height: -60 with rows of 30
    // is -2 steps, which moves first down by 2.
    const float steps = wheel->lines ? wheel->delta.y : wheel->delta.y / item_h_;
    // Computed in float so that scrolling past the top goes negative and is clamped, where an
    // unsigned value would wrap: first 1 with 3 steps gives -2, then 0.
    const float first = static_cast<float>(st_.first) - std::round(steps);
    const float last = static_cast<float>(n - visible_);
    st_.first = static_cast<std::size_t>(std::clamp(first, 0.0f, last));
    shell.redraw = true;
    return Status::Captured;
  }
  return Status::Captured;
}

}  // namespace

WidgetPtr make_pick_list(PickListProps props) {
  return std::make_shared<PickListWidget>(std::move(props));
}

}  // namespace core
}  // namespace toolkit
