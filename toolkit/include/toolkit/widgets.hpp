/*
 * Collects settings in small value-type builders and makes the widget when a builder is converted
 * to an `Element`, by passing the settings to a `core::make_...` function. Setters change the
 * builder in place and return it, so calls chain and the last write to a field wins. Children are
 * reduced to `core::WidgetPtr`, and messages and callbacks are erased by `core::box` and
 * `core::maker`, so the message type survives in the builder's template argument, where
 * constraints check it at compile time. The container, stack, button and scrollable copy their
 * content pointers into a new widget at a conversion; `Flex` instead caches the widget it made and
 * must reclaim the children before a change.
 */
#pragma once
// Builders for the elements views are made of. Builders without messages (text, space,
// rule, image) turn into an `Element<Msg>` of any message type. Builders that nest others
// (column, row, stack, wrap row, container, scrollable, tooltip, size sensor, button, mouse
// area, hover layer) take their message type from whichever argument carries one, or from
// an explicit `<Msg>`; where no argument carries one, the layout builders turn into an
// element of any message type too, and the builders with messages of their own ask for it:
//   column(text("a"), button<Msg>(text("b")).on_press(Msg{}))   is a Column<Msg>
//   container(text("c")).padding(4)                              fits any Element<M>

#include <toolkit/element.hpp>

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace toolkit {

// Text -------------------------------------------------------------------------------

class Text {
 public:
  using message = void;
  explicit Text(std::string content) { props_.content = std::move(content); }
  // The comma expression assigns first and then yields the builder itself; the setters below
  // follow the same pattern. The result is a reference, so `auto t = text("a").size(12)` copies
  // the builder, while `auto& t` would outlive the temporary it refers to.
  Text& size(float px) { return props_.size = px, *this; }
  Text& line_height(LineHeight lh) { return props_.line_height = lh, *this; }
  Text& color(Color c) { return props_.color = c, *this; }
  // None is stored too: it clears a colour set earlier instead of leaving it alone.
  Text& color_maybe(std::optional<Color> c) { return props_.color = c, *this; }
  Text& font(Font f) { return props_.font = std::move(f), *this; }
  Text& wrapping(Wrapping w) { return props_.wrapping = w, *this; }
  Text& width(Length l) { return props_.width = l, *this; }
  Text& height(Length l) { return props_.height = l, *this; }
  Text& align_x(Align a) { return props_.align_x = a, *this; }
  Text& align_y(Align a) { return props_.align_y = a, *this; }

  // The target element's type supplies `Msg`, which is how one `Text` fits any view. The
  // conversion is const and leaves the properties in place, so a builder can be converted again.
  template <class Msg>
  operator Element<Msg>() const {
    return Element<Msg>(core::make_text(props_));
  }

 private:
  core::TextProps props_;
};

inline Text text(std::string content) {
  return Text(std::move(content));
}

// A piece of a `RichText`, not an element: it has no conversion of its own and reaches a view
// through `props()`. `Msg` matters here for `link` alone.
template <class Msg>
class Span {
 public:
  using message = Msg;
  explicit Span(std::string text) { props_.text = std::move(text); }
  Span& color(Color c) { return props_.color = c, *this; }
  Span& color_maybe(std::optional<Color> c) { return props_.color = c, *this; }
  Span& underline(bool u = true) { return props_.underline = u, *this; }
  Span& size(float px) { return props_.size = px, *this; }
  Span& font(Font f) { return props_.font = std::move(f), *this; }
  // Boxing hides the message type, so `core::SpanProps` need not be a template. The type is kept
  // by `Span<Msg>`, which `RichText<Msg>` demands of its spans.
  Span& link(Msg msg) { return props_.link = core::box<Msg>(std::move(msg)), *this; }
  const core::SpanProps& props() const { return props_; }

 private:
  core::SpanProps props_;
};

// Nothing in the argument names `Msg`, so the caller must write it: `span<Msg>("a")`.
template <class Msg>
Span<Msg> span(std::string text) {
  return Span<Msg>(std::move(text));
}

template <class Msg>
class RichText {
 public:
  using message = Msg;
  // Copies the properties out in order; `props()` returns a const reference, so taking the vector
  // by value does not turn these copies into moves.
  explicit RichText(std::vector<Span<Msg>> spans) {
    for (auto& s : spans) props_.spans.push_back(s.props());
  }
  // This setter and those below write to `props_.base`, the record for the text as a whole. A
  // span's own size, colour and font stay in its entry of `props_.spans` and are not touched.
  RichText& size(float px) { return props_.base.size = px, *this; }
  RichText& line_height(LineHeight lh) { return props_.base.line_height = lh, *this; }
  RichText& color(Color c) { return props_.base.color = c, *this; }
  RichText& font(Font f) { return props_.base.font = std::move(f), *this; }
  RichText& wrapping(Wrapping w) { return props_.base.wrapping = w, *this; }
  RichText& width(Length l) { return props_.base.width = l, *this; }
  RichText& height(Length l) { return props_.base.height = l, *this; }
  RichText& align_x(Align a) { return props_.base.align_x = a, *this; }
  RichText& align_y(Align a) { return props_.base.align_y = a, *this; }
  // Not a template, unlike the conversion of `Text`: links may carry a `Msg`, so the result fits
  // that message type alone.
  operator Element<Msg>() const { return Element<Msg>(core::make_rich_text(props_)); }

 private:
  core::RichTextProps props_;
};

// `Msg` is deduced from a vector, but not from a bare braced list: write `rich_text<Msg>({a, b})`
// for that.
template <class Msg>
RichText<Msg> rich_text(std::vector<Span<Msg>> spans) {
  return RichText<Msg>(std::move(spans));
}

// Space, rule, image -------------------------------------------------------------------

class Space {
 public:
  using message = void;
  Space(Length w, Length h) : width_(w), height_(h) {}
  Space& width(Length l) { return width_ = l, *this; }
  Space& height(Length l) { return height_ = l, *this; }
  template <class Msg>
  operator Element<Msg>() const {
    return Element<Msg>(core::make_space(width_, height_));
  }

 private:
  Length width_, height_;
};

inline Space space() {
  return Space(Shrink, Shrink);
}
// Fills along a row and shrinks across it, so it spreads neighbours apart without asking for
// height; `vertical_space` is the same turned for a column.
inline Space horizontal_space() {
  return Space(Fill, Shrink);
}
inline Space vertical_space() {
  return Space(Shrink, Fill);
}

class Rule {
 public:
  using message = void;
  // One constructor serves both directions; `horizontal_rule` and `vertical_rule` spare callers
  // the bare bool.
  Rule(bool horizontal, float thickness) {
    props_.horizontal = horizontal;
    props_.thickness = thickness;
  }
  Rule& color(Color c) { return props_.color = c, *this; }
  template <class Msg>
  operator Element<Msg>() const {
    return Element<Msg>(core::make_rule(props_));
  }

 private:
  core::RuleProps props_;
};

// Full width, `thickness` tall.
inline Rule horizontal_rule(float thickness = 1) {
  return Rule(true, thickness);
}
// Full height, `thickness` wide.
inline Rule vertical_rule(float thickness = 1) {
  return Rule(false, thickness);
}

class Image {
 public:
  using message = void;
  explicit Image(ImageHandle handle) { props_.handle = std::move(handle); }
  Image& width(Length l) { return props_.width = l, *this; }
  Image& height(Length l) { return props_.height = l, *this; }
  Image& content_fit(ContentFit f) { return props_.fit = f, *this; }
  template <class Msg>
  operator Element<Msg>() const {
    return Element<Msg>(core::make_image(props_));
  }

 private:
  core::ImageProps props_;
};

inline Image image(ImageHandle handle) {
  return Image(std::move(handle));
}

// Column and row ----------------------------------------------------------------------

template <class Msg, bool Vertical>
class Flex {
 public:
  using message = Msg;
  explicit Flex(std::vector<Element<Msg>> children)
      : children_(detail::widgets_of(std::move(children))) {}
  // Takes pointers whose message types are already erased, so nothing is checked here. The
  // `column` and `row` overloads that use it check their arguments with `all_fit` first.
  explicit Flex(std::vector<core::WidgetPtr> children) : children_(std::move(children)) {}
  // The constraint is the last point where the child's message type is known, since `widget_of`
  // drops it. A child that does not fit is rejected at compile time.
  template <detail::element_like C>
  requires detail::fits<detail::message_of<C>, Msg> Flex& push(const C& child) {
    return own().push_back(detail::widget_of(child)), *this;
  }
  // `own()` is called for its side effect: it drops the cached widget. Without it, a builder
  // converted once and then given `spacing(8)` would go on returning the widget made with the old
  // spacing. The other setters of this class call it for the same reason.
  Flex& spacing(float px) { return own(), props_.spacing = px, *this; }
  Flex& padding(Padding p) { return own(), props_.padding = p, *this; }
  Flex& width(Length l) { return own(), props_.width = l, *this; }
  Flex& height(Length l) { return own(), props_.height = l, *this; }
  Flex& max_width(float px) { return own(), props_.max_width = px, *this; }
  Flex& max_height(float px) { return own(), props_.max_height = px, *this; }
  // Alignment of the children across the main axis.
  Flex& align_items(Align a) { return own(), props_.align = a, *this; }
  Flex& clip(bool c = true) { return own(), props_.clip = c, *this; }
  // The widget is made once, the children moved into it; every element of this builder
  // shares it.
  template <class M>
  requires detail::fits<Msg, M>
  operator Element<M>() const {
    // Moving the children out empties `children_` although the conversion is const, which is why
    // both members are mutable. From here until the next `own()` the children are reached through
    // `built_`, and a further conversion returns the same pointer. Since a const call writes to
    // the builder, do not convert one builder from two threads at once.
    if (!built_) {
      built_ = Vertical ? core::make_column(props_, std::move(children_))
                        : core::make_row(props_, std::move(children_));
    }
    return Element<M>(built_);
  }

 private:
  // Takes the children back from a widget made before a change.
  std::vector<core::WidgetPtr>& own() {
    // `std::exchange` clears the cache but keeps the old widget alive until the end of the
    // statement, so `children_of` can read it even if this was its last owner. For example,
    // `column(a, b)` is converted, leaving `children_` empty; `push(c)` then restores a and b here
    // and appends c, and the next conversion makes a new widget of a, b and c.
    if (built_) children_ = core::children_of(*std::exchange(built_, nullptr));
    return children_;
  }

  // Passed on without being moved from, so it stays complete after a build; only the children have
  // to be fetched back.
  core::FlexProps props_;
  // Valid only while `built_` is null; afterwards it is moved from. Changes must go through
  // `own()`, not to this member directly.
  mutable std::vector<core::WidgetPtr> children_;
  mutable core::WidgetPtr built_;
};

template <class Msg>
using Column = Flex<Msg, true>;
template <class Msg>
using Row = Flex<Msg, false>;

// With no argument, or with a braced list, `Msg` cannot be deduced: write `column<Msg>()` or
// `column<Msg>({a, b})`. The same holds for `row`.
template <class Msg>
Column<Msg> column(std::vector<Element<Msg>> children = {}) {
  return Column<Msg>(std::move(children));
}
template <class Msg>
Row<Msg> row(std::vector<Element<Msg>> children = {}) {
  return Row<Msg>(std::move(children));
}
// The children as arguments; the message type comes from whichever carries one.
template <class Msg = void, detail::element_like C, detail::element_like... Cs>
requires detail::all_fit<detail::deduced<Msg, C, Cs...>, C, Cs...>
    Column<detail::deduced<Msg, C, Cs...>> column(const C& first, const Cs&... rest) {
  // The arguments may be of different builder types, so they are gathered as widget pointers, in
  // argument order, not as elements of one type. Two plain texts give a `Column<void>`, which
  // still fits any element; one child with messages of type `M` makes it a `Column<M>`.
  return Column<detail::deduced<Msg, C, Cs...>>(
      std::vector<core::WidgetPtr>{detail::widget_of(first), detail::widget_of(rest)...});
}
template <class Msg = void, detail::element_like C, detail::element_like... Cs>
requires detail::all_fit<detail::deduced<Msg, C, Cs...>, C, Cs...>
    Row<detail::deduced<Msg, C, Cs...>> row(const C& first, const Cs&... rest) {
  return Row<detail::deduced<Msg, C, Cs...>>(
      std::vector<core::WidgetPtr>{detail::widget_of(first), detail::widget_of(rest)...});
}

// Container and stack ------------------------------------------------------------------

template <class Msg>
class Container {
 public:
  using message = Msg;
  // The pointer is kept and copied at a conversion, so two elements made from one container are
  // separate widgets around the same content.
  explicit Container(core::WidgetPtr content) : content_(std::move(content)) {}
  Container& padding(Padding p) { return props_.padding = p, *this; }
  Container& width(Length l) { return props_.width = l, *this; }
  Container& height(Length l) { return props_.height = l, *this; }
  Container& max_width(float px) { return props_.max_width = px, *this; }
  Container& max_height(float px) { return props_.max_height = px, *this; }
  Container& align_x(Align a) { return props_.align_x = a, *this; }
  Container& align_y(Align a) { return props_.align_y = a, *this; }
  // Centring needs room to spare, so this also sets the width to `Fill`. Order therefore matters:
  // `width(200).center_x()` ends with `Fill`, while `center_x().width(200)` stays centred at 200.
  // `center_y` does the same with the height.
  Container& center_x() { return props_.width = Fill, props_.align_x = Align::Center, *this; }
  Container& center_y() { return props_.height = Fill, props_.align_y = Align::Center, *this; }
  Container& center() { return center_x().center_y(); }
  Container& clip(bool c = true) { return props_.clip = c, *this; }
  Container& style(ContainerStyle s) { return props_.style = s, *this; }
  template <class M>
  requires detail::fits<Msg, M>
  operator Element<M>() const { return Element<M>(core::make_container(props_, content_)); }

 private:
  core::ContainerProps props_;
  core::WidgetPtr content_;
};

template <class Msg = void, detail::element_like C>
requires detail::all_fit<detail::deduced<Msg, C>, C> Container<detail::deduced<Msg, C>> container(
    const C& content) {
  return Container<detail::deduced<Msg, C>>(detail::widget_of(content));
}

// Layers drawn in order; the last is on top. Events go to the top layer first; where it
// has nothing interactive they reach the layers below.
template <class Msg>
class Stack {
 public:
  using message = Msg;
  explicit Stack(std::vector<Element<Msg>> layers)
      : layers_(detail::widgets_of(std::move(layers))) {}
  explicit Stack(std::vector<core::WidgetPtr> layers) : layers_(std::move(layers)) {}
  template <detail::element_like C>
  requires detail::fits<detail::message_of<C>, Msg> Stack& push(const C& layer) {
    // Appends, so the new layer goes on top of those already there. No widget is cached here, so
    // unlike `Flex::push` there is nothing to take back first.
    return layers_.push_back(detail::widget_of(layer)), *this;
  }
  Stack& width(Length l) { return props_.width = l, *this; }
  Stack& height(Length l) { return props_.height = l, *this; }
  template <class M>
  requires detail::fits<Msg, M>
  operator Element<M>() const { return Element<M>(core::make_stack(props_, layers_)); }

 private:
  core::StackProps props_;
  std::vector<core::WidgetPtr> layers_;
};

template <class Msg>
Stack<Msg> stack(std::vector<Element<Msg>> layers = {}) {
  return Stack<Msg>(std::move(layers));
}
template <class Msg = void, detail::element_like C, detail::element_like... Cs>
requires detail::all_fit<detail::deduced<Msg, C, Cs...>, C, Cs...>
    Stack<detail::deduced<Msg, C, Cs...>> stack(const C& first, const Cs&... rest) {
  // The first argument becomes the bottom layer and the last the top one.
  return Stack<detail::deduced<Msg, C, Cs...>>(
      std::vector<core::WidgetPtr>{detail::widget_of(first), detail::widget_of(rest)...});
}

// Button ------------------------------------------------------------------------------

template <class Msg>
class Button {
 public:
  using message = Msg;
  explicit Button(core::WidgetPtr content) : content_(std::move(content)) {}
  Button& on_press(Msg msg) { return props_.on_press = core::box<Msg>(std::move(msg)), *this; }
  // None stores a null message and so also removes one set by an earlier `on_press`. This lets a
  // view decide in one chain whether the button has a message.
  Button& on_press_maybe(std::optional<Msg> msg) {
    props_.on_press = msg ? core::box<Msg>(std::move(*msg)) : nullptr;
    return *this;
  }
  Button& padding(Padding p) { return props_.padding = p, *this; }
  Button& width(Length l) { return props_.width = l, *this; }
  Button& height(Length l) { return props_.height = l, *this; }
  Button& style(ButtonStyle s) { return props_.style = s, *this; }
  Button& clip(bool c = true) { return props_.clip = c, *this; }
  // Fixed to `Msg`, because the properties may hold a boxed message of that type.
  operator Element<Msg>() const { return Element<Msg>(core::make_button(props_, content_)); }

 private:
  core::ButtonProps props_;
  core::WidgetPtr content_;
};

// The message type from `<Msg>` or from the content.
template <class Msg = void, detail::element_like C>
requires(!std::is_void_v<detail::deduced<Msg, C>>) &&
    detail::all_fit<detail::deduced<Msg, C>, C> Button<detail::deduced<Msg, C>> button(
        const C& content) {
  // The constraint above rules out a void message type, since `on_press(Msg)` and
  // `std::optional<Msg>` could not be formed for it. Content without messages thus needs the
  // explicit form, `button<Msg>(text("b"))`.
  return Button<detail::deduced<Msg, C>>(detail::widget_of(content));
}

// Text input --------------------------------------------------------------------------

template <class Msg>
class TextInput {
 public:
  using message = Msg;
  // Both arguments are strings, so the compiler does not notice if they are swapped: the
  // placeholder comes first, then the current value.
  TextInput(std::string placeholder, std::string value) {
    props_.placeholder = std::move(placeholder);
    props_.value = std::move(value);
  }
  // The name by which `Task::focus`, `move_cursor_to_end` and `select_all` address this input. It
  // also lets the kept state follow the input when it moves in the tree.
  TextInput& id(std::string id) { return props_.id = std::move(id), *this; }
  // `f(new_text)` gives the message; without it the input is read-only.
  template <class F>
  requires std::invocable<F&, const std::string&> TextInput& on_input(F f) {
    // Erases the callable's type, so the properties can hold any `f`. The constraint asks for a
    // call on an lvalue because the stored function is called again for later edits.
    props_.on_input = core::maker<Msg, std::string>(std::move(f));
    return *this;
  }
  // The message is fixed when the view is built and does not carry the text; `update` has to use
  // the value it already holds.
  TextInput& on_submit(Msg msg) { return props_.on_submit = core::box<Msg>(std::move(msg)), *this; }
  TextInput& secure(bool s = true) { return props_.secure = s, *this; }
  TextInput& size(float px) { return props_.size = px, *this; }
  TextInput& line_height(LineHeight lh) { return props_.line_height = lh, *this; }
  TextInput& padding(Padding p) { return props_.padding = p, *this; }
  TextInput& width(Length l) { return props_.width = l, *this; }
  TextInput& font(Font f) { return props_.font = std::move(f), *this; }
  TextInput& style(TextInputStyle s) { return props_.style = s, *this; }
  operator Element<Msg>() const { return Element<Msg>(core::make_text_input(props_)); }

 private:
  core::TextInputProps props_;
};

// `Msg` appears only in the return type, so callers must name it: `text_input<Msg>("Name",
// value)`.
template <class Msg>
TextInput<Msg> text_input(std::string placeholder, std::string value) {
  return TextInput<Msg>(std::move(placeholder), std::move(value));
}

// Scrollable --------------------------------------------------------------------------

template <class Msg>
class Scrollable {
 public:
  using message = Msg;
  explicit Scrollable(core::WidgetPtr content) : content_(std::move(content)) {}
  // The name that `Task::scroll_to`, `snap_to` and `scroll_offset` use to find this scrollable.
  Scrollable& id(std::string id) { return props_.id = std::move(id), *this; }
  Scrollable& direction(Direction d) { return props_.direction = d, *this; }
  // Sets the vertical bar's properties and leaves `direction` as it is, so configuring a bar does
  // not choose the scrolling axis; the same goes for `horizontal_scrollbar`.
  Scrollable& scrollbar(core::ScrollbarProps s) { return props_.vertical = s, *this; }
  Scrollable& horizontal_scrollbar(core::ScrollbarProps s) { return props_.horizontal = s, *this; }
  // Offsets count from the bottom: growth above keeps what is on screen in place.
  Scrollable& anchor_bottom(bool a = true) { return props_.anchor_bottom = a, *this; }
  // The horizontal counterpart. Anchors change what an offset means: with both set,
  // `Task::scroll_to(id, {0, 0})` means the bottom right corner. `core::scroll_offset` still
  // measures from the content's top left.
  Scrollable& anchor_right(bool a = true) { return props_.anchor_right = a, *this; }
  template <class F>
  requires std::invocable<F&, const Viewport&> &&(!std::is_void_v<Msg>)Scrollable& on_scroll(F f) {
    // A message must be made from the viewport, so the constraint removes this method when `Msg`
    // is void. Around content without messages, write `scrollable<Msg>(text("a")).on_scroll(f)`.
    props_.on_scroll = core::maker<Msg, Viewport>(std::move(f));
    return *this;
  }
  Scrollable& width(Length l) { return props_.width = l, *this; }
  Scrollable& height(Length l) { return props_.height = l, *this; }
  Scrollable& style(ScrollableStyle s) { return props_.style = s, *this; }
  template <class M>
  requires detail::fits<Msg, M>
  operator Element<M>() const { return Element<M>(core::make_scrollable(props_, content_)); }

 private:
  core::ScrollableProps props_;
  core::WidgetPtr content_;
};

template <class Msg = void, detail::element_like C>
requires detail::all_fit<detail::deduced<Msg, C>, C> Scrollable<detail::deduced<Msg, C>> scrollable(
    const C& content) {
  // Without an explicit `<Msg>` the type comes from the content, so a scrollable around plain text
  // is a `Scrollable<void>` and converts to an element of any message type.
  return Scrollable<detail::deduced<Msg, C>>(detail::widget_of(content));
}

using ScrollbarProps = core::ScrollbarProps;

}  // namespace toolkit
