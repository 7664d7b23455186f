#pragma once
// Builders for the interactive controls and the layout helpers beside the basic widgets:
// tooltip, mouse area, slider, toggler, pick list, checkbox, progress bar, wrapping row,
// responsive, size sensor, hover layer and the multi-line text editor.

#include <toolkit/element.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace toolkit {

// The pointer shape a mouse area asks for while the pointer is over it.
enum class CursorShape : std::uint8_t {
  Default,
  Pointer,
  ResizeVertical,
  ResizeHorizontal,
  ResizeNeSw,  // diagonal: up-right to down-left
  ResizeNwSe,  // diagonal: up-left to down-right
};

enum class TooltipSide : std::uint8_t { Top, Bottom, Left, Right };

// Styles ------------------------------------------------------------------------------

struct SliderAppearance {
  Color rail_filled = WHITE;  // from the start to the handle
  Color rail_empty = WHITE;
  float rail_width = 4;
  Color handle = WHITE;
  Border handle_border;
};

enum class SliderStatus : std::uint8_t { Active, Hovered, Dragged };

struct SliderStyle {
  SliderAppearance active, hovered, dragged;
  const SliderAppearance& for_status(SliderStatus status) const;
};
SliderStyle default_slider_style(const Theme& theme);

struct TogglerAppearance {
  Color track = WHITE;
  Color knob = BLACK;
};

enum class TogglerStatus : std::uint8_t { Active, Hovered, Disabled };

struct TogglerStyle {
  TogglerAppearance active_on, active_off, hovered_on, hovered_off, disabled_on, disabled_off;
  const TogglerAppearance& for_status(TogglerStatus status, bool on) const;

  // Fills every state from `f(status, on)`.
  template <class F>
  static TogglerStyle from(F&& f) {
    using S = TogglerStatus;
    return {f(S::Active, true),   f(S::Active, false),  f(S::Hovered, true),
            f(S::Hovered, false), f(S::Disabled, true), f(S::Disabled, false)};
  }
};
TogglerStyle default_toggler_style(const Theme& theme);

struct CheckboxAppearance {
  std::optional<Color> background;
  Border border;
  Color icon = WHITE;               // the check mark
  std::optional<Color> text_color;  // none: inherited
};

using CheckboxStatus = TogglerStatus;

struct CheckboxStyle {
  CheckboxAppearance active_on, active_off, hovered_on, hovered_off, disabled_on, disabled_off;
  const CheckboxAppearance& for_status(CheckboxStatus status, bool checked) const;

  template <class F>
  static CheckboxStyle from(F&& f) {
    using S = CheckboxStatus;
    return {f(S::Active, true),   f(S::Active, false),  f(S::Hovered, true),
            f(S::Hovered, false), f(S::Disabled, true), f(S::Disabled, false)};
  }
};
CheckboxStyle default_checkbox_style(const Theme& theme);

struct ProgressBarStyle {
  Color background = TRANSPARENT;  // the track
  Color bar = WHITE;
  Border border;
};
ProgressBarStyle default_progress_bar_style(const Theme& theme);

struct PickListAppearance {
  Color text_color = WHITE;
  Color placeholder_color = WHITE;
  Color handle_color = WHITE;
  std::optional<Color> background;
  Border border;
};

enum class PickListStatus : std::uint8_t { Active, Hovered, Opened, OpenedHovered };

struct PickListStyle {
  PickListAppearance active, hovered, opened, opened_hovered;
  const PickListAppearance& for_status(PickListStatus status) const;

  template <class F>
  static PickListStyle from(F&& f) {
    return {f(PickListStatus::Active), f(PickListStatus::Hovered), f(PickListStatus::Opened),
            f(PickListStatus::OpenedHovered)};
  }
};
PickListStyle default_pick_list_style(const Theme& theme);

// The open list of a pick list.
struct MenuStyle {
  Color background = BLACK;
  Border border;
  Color text_color = WHITE;
  Color selected_background = WHITE;  // the entry under the pointer or the keyboard
  Color selected_text_color = BLACK;
};
MenuStyle default_menu_style(const Theme& theme);

// Text editor content and actions -----------------------------------------------------

// What a text editor asks its program to do; offsets are UTF-8 byte offsets.
struct EditorAction {
  enum class Kind : std::uint8_t {
    Move,    // the caret (and the anchor) to `to`
    Select,  // the anchor to `from`, the caret to `to`
    Edit,    // [from, to) replaced by `text`, the caret after it
  };
  Kind kind = Kind::Move;
  std::size_t from = 0;
  std::size_t to = 0;
  std::string text;

  bool is_edit() const { return kind == Kind::Edit; }
  static EditorAction move_to(std::size_t offset) { return {Kind::Move, offset, offset, {}}; }
  static EditorAction select(std::size_t anchor, std::size_t cursor) {
    return {Kind::Select, anchor, cursor, {}};
  }
  static EditorAction replace(std::size_t from, std::size_t to, std::string text) {
    return {Kind::Edit, from, to, std::move(text)};
  }
  friend bool operator==(const EditorAction&, const EditorAction&) = default;
};

// The text of an editor with its caret and selection, owned by the program.
class EditorContent {
 public:
  EditorContent() = default;
  explicit EditorContent(std::string text);

  const std::string& text() const { return text_; }
  std::size_t cursor() const { return cursor_; }
  std::size_t anchor() const { return anchor_; }
  bool has_selection() const { return cursor_ != anchor_; }
  std::string selection() const;

  // Offsets out of range or inside a character are moved back to a character start.
  void perform(const EditorAction& action);

 private:
  std::size_t boundary(std::size_t offset) const;

  std::string text_;
  std::size_t cursor_ = 0;
  std::size_t anchor_ = 0;
};

// Props ------------------------------------------------------------------------------

namespace core {

struct TooltipProps {
  TooltipSide side = TooltipSide::Top;
  float gap = 0;      // between the content and the tooltip's box
  float padding = 0;  // around the tip inside that box; also kept from the window edges
};
WidgetPtr make_tooltip(TooltipProps props, WidgetPtr content, WidgetPtr tip);

struct MouseAreaProps {
  MsgPtr on_press;  // left button
  MsgPtr on_release;
  MsgPtr on_right_press;
  MsgPtr on_double_click;
  MsgPtr on_enter;
  MsgPtr on_exit;
  MakerPtr<Point> on_move;  // the position from the area's top-left
  CursorShape cursor = CursorShape::Default;
};
WidgetPtr make_mouse_area(MouseAreaProps props, WidgetPtr content);

struct SliderProps {
  float min = 0;
  float max = 1;
  float step = 0.01f;  // <= 0: no steps
  float value = 0;
  MakerPtr<float> on_change;  // none: disabled
  MsgPtr on_release;
  Length width = Fill;
  float height = 16;
  std::optional<SliderStyle> style;
};
WidgetPtr make_slider(SliderProps props);

struct TogglerProps {
  bool on = false;
  MakerPtr<bool> on_toggle;  // none: disabled
  float size = 20;           // the track's height; it is twice as wide
  std::optional<TogglerStyle> style;
};
WidgetPtr make_toggler(TogglerProps props);

struct CheckboxProps {
  std::string label;
  bool checked = false;
  MakerPtr<bool> on_toggle;  // none: disabled
  float size = 16;           // the box
  float spacing = 8;         // between the box and the label
  std::optional<float> text_size;
  Font font;
  std::optional<CheckboxStyle> style;
};
WidgetPtr make_checkbox(CheckboxProps props);

struct ProgressBarProps {
  float min = 0;
  float max = 1;
  float value = 0;
  Length width = Fill;
  float height = 30;
  std::optional<ProgressBarStyle> style;
};
WidgetPtr make_progress_bar(ProgressBarProps props);

struct PickListProps {
  std::vector<std::string> options;
  std::optional<std::size_t> selected;
  std::string placeholder;
  MakerPtr<std::string> on_select;  // none: disabled
  std::optional<float> text_size;
  LineHeight line_height;
  Padding padding{5, 10};
  Length width = Shrink;
  Font font;
  std::optional<PickListStyle> style;
  std::optional<MenuStyle> menu_style;
};
WidgetPtr make_pick_list(PickListProps props);

struct WrapRowProps {
  float spacing = 0;       // between items of a line
  float line_spacing = 0;  // between lines
  Length width = Shrink;
};
WidgetPtr make_wrap_row(WrapRowProps props, std::vector<WidgetPtr> items);

using BuildFn = std::function<WidgetPtr(float width)>;
WidgetPtr make_responsive(BuildFn build);

struct SizeSensorProps {
  std::optional<std::string> key;  // its state follows the key across rebuilds
  MakerPtr<Size> on_show;          // the first size laid out
  MakerPtr<Size> on_resize;        // every later change of size
};
WidgetPtr make_size_sensor(SizeSensorProps props, WidgetPtr content);

WidgetPtr make_hover_layer(WidgetPtr base, WidgetPtr top);

struct TextEditorProps {
  EditorContent content;
  std::string placeholder;
  MakerPtr<EditorAction> on_action;  // none: read-only
  std::optional<float> size;
  LineHeight line_height;
  Padding padding{5};
  Length width = Fill;
  Length height = Shrink;
  Font font;
  std::optional<TextInputStyle> style;
};
WidgetPtr make_text_editor(TextEditorProps props);

}  // namespace core

// Builders ----------------------------------------------------------------------------

// Shows `tip` beside `content` while the pointer is over the content, above everything
// else and kept inside the window.
template <class Msg>
class Tooltip {
 public:
  using message = Msg;
  Tooltip(core::WidgetPtr content, core::WidgetPtr tip, TooltipSide side)
      : content_(std::move(content)), tip_(std::move(tip)) {
    props_.side = side;
  }
  Tooltip& gap(float px) { return props_.gap = px, *this; }
  Tooltip& padding(float px) { return props_.padding = px, *this; }
  template <class M>
  requires detail::fits<Msg, M>
  operator Element<M>() const { return Element<M>(core::make_tooltip(props_, content_, tip_)); }

 private:
  core::TooltipProps props_;
  core::WidgetPtr content_, tip_;
};

template <class Msg = void, detail::element_like C, detail::element_like T>
requires detail::all_fit<detail::deduced<Msg, C, T>, C, T> Tooltip<detail::deduced<Msg, C, T>>
tooltip(const C& content, const T& tip, TooltipSide side) {
  return Tooltip<detail::deduced<Msg, C, T>>(detail::widget_of(content), detail::widget_of(tip),
                                             side);
}

// Reports the pointer over its content; the content takes its events first.
template <class Msg>
class MouseArea {
 public:
  using message = Msg;
  explicit MouseArea(core::WidgetPtr content) : content_(std::move(content)) {}
  MouseArea& on_press(Msg m) { return props_.on_press = core::box<Msg>(std::move(m)), *this; }
  MouseArea& on_release(Msg m) { return props_.on_release = core::box<Msg>(std::move(m)), *this; }
  MouseArea& on_right_press(Msg m) {
    return props_.on_right_press = core::box<Msg>(std::move(m)), *this;
  }
  // The second press of a double click, after that press's own message.
  MouseArea& on_double_click(Msg m) {
    return props_.on_double_click = core::box<Msg>(std::move(m)), *this;
  }
  MouseArea& on_enter(Msg m) { return props_.on_enter = core::box<Msg>(std::move(m)), *this; }
  MouseArea& on_exit(Msg m) { return props_.on_exit = core::box<Msg>(std::move(m)), *this; }
  template <class F>
  requires std::invocable<F&, Point> MouseArea& on_move(F f) {
    props_.on_move = core::maker<Msg, Point>(std::move(f));
    return *this;
  }
  MouseArea& cursor(CursorShape c) { return props_.cursor = c, *this; }
  operator Element<Msg>() const { return Element<Msg>(core::make_mouse_area(props_, content_)); }

 private:
  core::MouseAreaProps props_;
  core::WidgetPtr content_;
};

// The message type from `<Msg>` or from the content.
template <class Msg = void, detail::element_like C>
requires(!std::is_void_v<detail::deduced<Msg, C>>) &&
    detail::all_fit<detail::deduced<Msg, C>, C> MouseArea<detail::deduced<Msg, C>> mouse_area(
        const C& content) {
  return MouseArea<detail::deduced<Msg, C>>(detail::widget_of(content));
}

template <class Msg>
class Slider {
 public:
  using message = Msg;
  Slider(float min, float max, float value) {
    props_.min = min;
    props_.max = max;
    props_.value = value;
  }
  Slider& step(float s) { return props_.step = s, *this; }
  template <class F>
  requires std::invocable<F&, float> Slider& on_change(F f) {
    props_.on_change = core::maker<Msg, float>(std::move(f));
    return *this;
  }
  Slider& on_release(Msg m) { return props_.on_release = core::box<Msg>(std::move(m)), *this; }
  Slider& width(Length l) { return props_.width = l, *this; }
  Slider& height(float px) { return props_.height = px, *this; }
  Slider& style(SliderStyle s) { return props_.style = s, *this; }
  operator Element<Msg>() const { return Element<Msg>(core::make_slider(props_)); }

 private:
  core::SliderProps props_;
};

// The value is drawn clamped to [min, max].
template <class Msg>
Slider<Msg> slider(float min, float max, float value) {
  return Slider<Msg>(min, max, value);
}

template <class Msg>
class Toggler {
 public:
  using message = Msg;
  explicit Toggler(bool on) { props_.on = on; }
  // `f(new_state)` gives the message; without it the toggler is disabled.
  template <class F>
  requires std::invocable<F&, bool> Toggler& on_toggle(F f) {
    props_.on_toggle = core::maker<Msg, bool>(std::move(f));
    return *this;
  }
  Toggler& size(float px) { return props_.size = px, *this; }
  Toggler& style(TogglerStyle s) { return props_.style = s, *this; }
  operator Element<Msg>() const { return Element<Msg>(core::make_toggler(props_)); }

 private:
  core::TogglerProps props_;
};

template <class Msg>
Toggler<Msg> toggler(bool on) {
  return Toggler<Msg>(on);
}

template <class Msg>
class Checkbox {
 public:
  using message = Msg;
  Checkbox(std::string label, bool checked) {
    props_.label = std::move(label);
    props_.checked = checked;
  }
  template <class F>
  requires std::invocable<F&, bool> Checkbox& on_toggle(F f) {
    props_.on_toggle = core::maker<Msg, bool>(std::move(f));
    return *this;
  }
  Checkbox& size(float px) { return props_.size = px, *this; }
  Checkbox& spacing(float px) { return props_.spacing = px, *this; }
  Checkbox& text_size(float px) { return props_.text_size = px, *this; }
  Checkbox& font(Font f) { return props_.font = std::move(f), *this; }
  Checkbox& style(CheckboxStyle s) { return props_.style = s, *this; }
  operator Element<Msg>() const { return Element<Msg>(core::make_checkbox(props_)); }

 private:
  core::CheckboxProps props_;
};

template <class Msg>
Checkbox<Msg> checkbox(std::string label, bool checked) {
  return Checkbox<Msg>(std::move(label), checked);
}

class ProgressBar {
 public:
  using message = void;
  ProgressBar(float min, float max, float value) {
    props_.min = min;
    props_.max = max;
    props_.value = value;
  }
  ProgressBar& width(Length l) { return props_.width = l, *this; }
  ProgressBar& height(float px) { return props_.height = px, *this; }
  ProgressBar& style(ProgressBarStyle s) { return props_.style = s, *this; }
  template <class Msg>
  operator Element<Msg>() const {
    return Element<Msg>(core::make_progress_bar(props_));
  }

 private:
  core::ProgressBarProps props_;
};

inline ProgressBar progress_bar(float min, float max, float value) {
  return ProgressBar(min, max, value);
}

template <class Msg>
class PickList {
 public:
  using message = Msg;
  PickList(std::vector<std::string> options, std::optional<std::string> selected) {
    for (std::size_t i = 0; i < options.size(); ++i)
      if (selected && options[i] == *selected && !props_.selected) props_.selected = i;
    props_.options = std::move(options);
  }
  // `f(option)` gives the message; without it the list does not open.
  template <class F>
  requires std::invocable<F&, const std::string&> PickList& on_select(F f) {
    props_.on_select = core::maker<Msg, std::string>(std::move(f));
    return *this;
  }
  PickList& placeholder(std::string p) { return props_.placeholder = std::move(p), *this; }
  PickList& text_size(float px) { return props_.text_size = px, *this; }
  PickList& line_height(LineHeight lh) { return props_.line_height = lh, *this; }
  PickList& padding(Padding p) { return props_.padding = p, *this; }
  PickList& width(Length l) { return props_.width = l, *this; }
  PickList& font(Font f) { return props_.font = std::move(f), *this; }
  PickList& style(PickListStyle s) { return props_.style = s, *this; }
  PickList& menu_style(MenuStyle s) { return props_.menu_style = s, *this; }
  operator Element<Msg>() const { return Element<Msg>(core::make_pick_list(props_)); }

 private:
  core::PickListProps props_;
};

template <class Msg>
PickList<Msg> pick_list(std::vector<std::string> options, std::optional<std::string> selected) {
  return PickList<Msg>(std::move(options), std::move(selected));
}

// A row that starts a new line when the next item would not fit.
template <class Msg>
class WrapRow {
 public:
  using message = Msg;
  explicit WrapRow(std::vector<Element<Msg>> items)
      : items_(detail::widgets_of(std::move(items))) {}
  explicit WrapRow(std::vector<core::WidgetPtr> items) : items_(std::move(items)) {}
  template <detail::element_like C>
  requires detail::fits<detail::message_of<C>, Msg> WrapRow& push(const C& item) {
    return items_.push_back(detail::widget_of(item)), *this;
  }
  WrapRow& spacing(float px) { return props_.spacing = px, *this; }
  WrapRow& line_spacing(float px) { return props_.line_spacing = px, *this; }
  WrapRow& width(Length l) { return props_.width = l, *this; }
  template <class M>
  requires detail::fits<Msg, M>
  operator Element<M>() const { return Element<M>(core::make_wrap_row(props_, items_)); }

 private:
  core::WrapRowProps props_;
  std::vector<core::WidgetPtr> items_;
};

template <class Msg>
WrapRow<Msg> wrap_row(std::vector<Element<Msg>> items = {}) {
  return WrapRow<Msg>(std::move(items));
}
template <class Msg = void, detail::element_like C, detail::element_like... Cs>
requires detail::all_fit<detail::deduced<Msg, C, Cs...>, C, Cs...>
    WrapRow<detail::deduced<Msg, C, Cs...>> wrap_row(const C& first, const Cs&... rest) {
  return WrapRow<detail::deduced<Msg, C, Cs...>>(
      std::vector<core::WidgetPtr>{detail::widget_of(first), detail::widget_of(rest)...});
}

// Fills its room and builds its content from the width it is given at layout.
template <class Msg, class F>
requires std::invocable<F&, float> Element<Msg> responsive(F f) {
  return Element<Msg>(core::make_responsive(
      [f = std::move(f)](float width) mutable { return Element<Msg>(f(width)).widget(); }));
}

template <class Msg>
class SizeSensor {
 public:
  using message = Msg;
  explicit SizeSensor(core::WidgetPtr content) : content_(std::move(content)) {}
  SizeSensor& key(std::string k) { return props_.key = std::move(k), *this; }
  template <class F>
  requires std::invocable<F&, Size> &&(!std::is_void_v<Msg>)SizeSensor& on_show(F f) {
    props_.on_show = core::maker<Msg, Size>(std::move(f));
    return *this;
  }
  template <class F>
  requires std::invocable<F&, Size> &&(!std::is_void_v<Msg>)SizeSensor& on_resize(F f) {
    props_.on_resize = core::maker<Msg, Size>(std::move(f));
    return *this;
  }
  template <class M>
  requires detail::fits<Msg, M>
  operator Element<M>() const { return Element<M>(core::make_size_sensor(props_, content_)); }

 private:
  core::SizeSensorProps props_;
  core::WidgetPtr content_;
};

template <class Msg = void, detail::element_like C>
requires detail::all_fit<detail::deduced<Msg, C>, C> SizeSensor<detail::deduced<Msg, C>>
size_sensor(const C& content) {
  return SizeSensor<detail::deduced<Msg, C>>(detail::widget_of(content));
}

// `top` drawn over `base`, and taking input, only while the pointer is over the box. The
// message type from `<Msg>` or from either layer.
template <class Msg = void, detail::element_like B, detail::element_like T>
requires(!std::is_void_v<detail::deduced<Msg, B, T>>) &&
    detail::all_fit<detail::deduced<Msg, B, T>, B,
                    T> Element<detail::deduced<Msg, B, T>> hover_layer(const B& base,
                                                                       const T& top) {
  return Element<detail::deduced<Msg, B, T>>(
      core::make_hover_layer(detail::widget_of(base), detail::widget_of(top)));
}

template <class Msg>
class TextEditor {
 public:
  using message = Msg;
  explicit TextEditor(const EditorContent& content) { props_.content = content; }
  // `f(action)` gives the message; without it the editor is read-only.
  template <class F>
  requires std::invocable<F&, const EditorAction&> TextEditor& on_action(F f) {
    props_.on_action = core::maker<Msg, EditorAction>(std::move(f));
    return *this;
  }
  TextEditor& placeholder(std::string p) { return props_.placeholder = std::move(p), *this; }
  TextEditor& size(float px) { return props_.size = px, *this; }
  TextEditor& line_height(LineHeight lh) { return props_.line_height = lh, *this; }
  TextEditor& padding(Padding p) { return props_.padding = p, *this; }
  TextEditor& width(Length l) { return props_.width = l, *this; }
  TextEditor& height(Length l) { return props_.height = l, *this; }
  TextEditor& font(Font f) { return props_.font = std::move(f), *this; }
  TextEditor& style(TextInputStyle s) { return props_.style = s, *this; }
  operator Element<Msg>() const { return Element<Msg>(core::make_text_editor(props_)); }

 private:
  core::TextEditorProps props_;
};

template <class Msg>
TextEditor<Msg> text_editor(const EditorContent& content) {
  return TextEditor<Msg>(content);
}

}  // namespace toolkit
