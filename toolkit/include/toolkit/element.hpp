#pragma once
// The element tree a view returns. `Element<Msg>` is a thin typed handle over the
// non-template widget core; the widgets themselves are built by the factories below
// (compiled once in the library) and hold their messages as type-erased boxes.

#include <toolkit/geometry.hpp>
#include <toolkit/message.hpp>
#include <toolkit/theme.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace toolkit {

namespace core {
class Widget;
using WidgetPtr = std::shared_ptr<const Widget>;
std::vector<WidgetPtr> children_of(const Widget& widget);
}  // namespace core

template <class Msg>
class Element {
 public:
  using message = Msg;
  explicit Element(core::WidgetPtr widget) : widget_(std::move(widget)) {}
  const core::WidgetPtr& widget() const { return widget_; }
  core::WidgetPtr take() && { return std::move(widget_); }

 private:
  core::WidgetPtr widget_;
};

// For the builders: which message type an element carries, and turning builders into
// widgets.
namespace detail {

// The message type an element or builder carries; void for the ones that carry none.
template <class T>
using message_of = typename std::remove_cvref_t<T>::message;

template <class T>
concept element_like = requires {
  typename message_of<T>;
};

// What carries `Child` (or no message type) fits where `Parent` goes.
template <class Child, class Parent>
concept fits = std::is_void_v<Child> || std::same_as<Child, Parent>;

template <class... Ms>
struct first_message {
  using type = void;
};
template <class M, class... Ms>
struct first_message<M, Ms...> {
  using type = std::conditional_t<std::is_void_v<M>, typename first_message<Ms...>::type, M>;
};

// `Explicit` when given, else the message type of the first argument that carries one.
template <class Explicit, class... Ts>
using deduced = std::conditional_t<std::is_void_v<Explicit>,
                                   typename first_message<message_of<Ts>...>::type, Explicit>;

// Every argument carries `Msg` or none.
template <class Msg, class... Ts>
concept all_fit = ((std::is_void_v<message_of<Ts>> || std::same_as<message_of<Ts>, Msg>)&&...);

// Stands in for the message type when an element of no message type is made.
struct NoMessage {};

template <class T>
core::WidgetPtr widget_of(const T& x) {
  using M = message_of<T>;
  if constexpr (std::is_void_v<M>) {
    return static_cast<Element<NoMessage>>(x).widget();
  } else {
    return static_cast<Element<M>>(x).widget();
  }
}

template <class Msg>
std::vector<core::WidgetPtr> widgets_of(const std::vector<Element<Msg>>& elements) {
  std::vector<core::WidgetPtr> out;
  out.reserve(elements.size());
  for (const auto& e : elements) out.push_back(e.widget());
  return out;
}
template <class Msg>
std::vector<core::WidgetPtr> widgets_of(std::vector<Element<Msg>>&& elements) {
  std::vector<core::WidgetPtr> out;
  out.reserve(elements.size());
  for (auto& e : elements) out.push_back(std::move(e).take());
  return out;
}

}  // namespace detail

struct Font {
  enum class Family : std::uint8_t { Default, Icon, Emoji, Named };
  Family family = Family::Default;
  std::string name;  // Family::Named
  bool bold = false;

  static Font icon() { return {Family::Icon, {}, false}; }
  static Font emoji() { return {Family::Emoji, {}, false}; }
  static Font named(std::string family) { return {Family::Named, std::move(family), false}; }
  Font with_bold(bool b = true) const {
    Font f = *this;
    f.bold = b;
    return f;
  }
  friend bool operator==(const Font&, const Font&) = default;
};

enum class Wrapping : std::uint8_t { None, Word, WordOrGlyph };

// Relative: times the text size; otherwise pixels.
struct LineHeight {
  bool relative = true;
  float value = 1.3f;
  friend bool operator==(const LineHeight&, const LineHeight&) = default;
};

enum class Direction : std::uint8_t { Vertical, Horizontal, Both };

// What a scrollable reports. Offsets count from the anchored edges (the bottom for a
// bottom-anchored scrollable), clamped to the scrollable range.
struct Viewport {
  Vector absolute_offset;
  Vector relative_offset;  // 0..1 over the scrollable range; 0 when nothing scrolls
  Size bounds;             // the visible box
  Size content;            // the content's full size
};

// An RGBA picture, 8 bits a channel, rows packed, shared between copies.
class ImageHandle {
 public:
  ImageHandle() = default;
  static ImageHandle rgba(int width, int height, std::vector<std::uint8_t> pixels);

  int width() const { return width_; }
  int height() const { return height_; }
  const std::uint8_t* data() const { return pixels_ ? pixels_->data() : nullptr; }
  bool valid() const { return pixels_ && width_ > 0 && height_ > 0; }
  const void* key() const { return pixels_.get(); }

 private:
  int width_ = 0;
  int height_ = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels_;
};

enum class ContentFit : std::uint8_t { Contain, Fill, None };

namespace core {

struct FlexProps {
  Length width = Shrink;
  Length height = Shrink;
  float max_width = INFINITE;
  float max_height = INFINITE;
  Padding padding;
  float spacing = 0;
  Align align = Align::Start;  // across the main axis
  bool clip = false;
};
WidgetPtr make_column(FlexProps props, std::vector<WidgetPtr> children);
WidgetPtr make_row(FlexProps props, std::vector<WidgetPtr> children);

struct ContainerProps {
  Length width = Shrink;
  Length height = Shrink;
  float max_width = INFINITE;
  float max_height = INFINITE;
  Padding padding;
  Align align_x = Align::Start;
  Align align_y = Align::Start;
  bool clip = false;
  ContainerStyle style;
};
WidgetPtr make_container(ContainerProps props, WidgetPtr content);

struct StackProps {
  Length width = Shrink;
  Length height = Shrink;
};
WidgetPtr make_stack(StackProps props, std::vector<WidgetPtr> layers);

WidgetPtr make_space(Length width, Length height);

struct RuleProps {
  bool horizontal = true;
  float thickness = 1;
  std::optional<Color> color;  // none: the theme's weak background shade
};
WidgetPtr make_rule(RuleProps props);

struct TextProps {
  std::string content;
  std::optional<float> size;  // none: the default text size
  LineHeight line_height;
  std::optional<Color> color;  // none: inherited
  Font font;
  Wrapping wrapping = Wrapping::Word;
  Length width = Shrink;
  Length height = Shrink;
  Align align_x = Align::Start;
  Align align_y = Align::Start;
};
WidgetPtr make_text(TextProps props);

struct SpanProps {
  std::string text;
  std::optional<Color> color;
  bool underline = false;
  std::optional<float> size;
  std::optional<Font> font;
  MsgPtr link;  // published when the span is clicked
};
struct RichTextProps {
  std::vector<SpanProps> spans;
  TextProps base;  // `content` unused
};
WidgetPtr make_rich_text(RichTextProps props);

struct ButtonProps {
  MsgPtr on_press;  // none: disabled
  Padding padding{5, 10};
  Length width = Shrink;
  Length height = Shrink;
  std::optional<ButtonStyle> style;
  bool clip = false;
};
WidgetPtr make_button(ButtonProps props, WidgetPtr content);

struct TextInputProps {
  std::optional<std::string> id;
  std::string placeholder;
  std::string value;
  MakerPtr<std::string> on_input;  // none: read-only
  MsgPtr on_submit;
  bool secure = false;
  std::optional<float> size;
  LineHeight line_height;
  Padding padding{5};
  Length width = Fill;
  Font font;
  std::optional<TextInputStyle> style;
};
WidgetPtr make_text_input(TextInputProps props);

struct ScrollbarProps {
  float width = 10;
  float scroller_width = 10;
  float margin = 0;
};
struct ScrollableProps {
  std::optional<std::string> id;
  Direction direction = Direction::Vertical;
  ScrollbarProps vertical;
  ScrollbarProps horizontal;
  bool anchor_bottom = false;
  bool anchor_right = false;
  MakerPtr<Viewport> on_scroll;
  Length width = Shrink;
  Length height = Shrink;
  std::optional<ScrollableStyle> style;
};
WidgetPtr make_scrollable(ScrollableProps props, WidgetPtr content);

struct ImageProps {
  ImageHandle handle;
  Length width = Shrink;
  Length height = Shrink;
  ContentFit fit = ContentFit::Contain;
};
WidgetPtr make_image(ImageProps props);

}  // namespace core
}  // namespace toolkit
