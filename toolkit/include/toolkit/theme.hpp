#pragma once
// The theme (six palette colours and the shades derived from them) and the style records
// that widgets draw with.

#include <toolkit/geometry.hpp>

#include <memory>
#include <optional>
#include <string>

namespace toolkit {

struct Palette {
  Color background = Color::hex(0x202225);
  Color text = Color::hex(0xE6E8EB);
  Color primary = Color::hex(0x5865F2);
  Color success = Color::hex(0x3BA55C);
  Color warning = Color::hex(0xFAA61A);
  Color danger = Color::hex(0xED4245);
};

// A weak and a strong shade of a palette colour, with the text colour that reads on each.
struct Shades {
  Color base, base_text;
  Color weak, weak_text;
  Color strong, strong_text;
};

struct ExtendedPalette {
  Shades background, primary, success, warning, danger;
  bool is_dark = true;
};

ExtendedPalette derive_extended(const Palette& palette);

// Immutable and cheap to copy.
class Theme {
 public:
  Theme();
  Theme(std::string name, Palette palette);

  const std::string& name() const { return data_->name; }
  const Palette& palette() const { return data_->palette; }
  const ExtendedPalette& extended() const { return data_->extended; }

 private:
  struct Data {
    std::string name;
    Palette palette;
    ExtendedPalette extended;
  };
  std::shared_ptr<const Data> data_;
};

struct Border {
  float width = 0;
  Color color = TRANSPARENT;
  float radius = 0;
  friend bool operator==(const Border&, const Border&) = default;
};

struct ContainerStyle {
  std::optional<Color> text_color;  // none: inherited
  std::optional<Color> background;
  Border border;
};

struct ButtonAppearance {
  std::optional<Color> background;
  Color text_color = WHITE;
  Border border;
};

enum class ButtonStatus : std::uint8_t { Active, Hovered, Pressed, Disabled };

// One look per state.
struct ButtonStyle {
  ButtonAppearance active, hovered, pressed, disabled;

  const ButtonAppearance& for_status(ButtonStatus status) const;

  // Fills every state from a function of the state.
  template <class F>
  static ButtonStyle from(F&& f) {
    return {f(ButtonStatus::Active), f(ButtonStatus::Hovered), f(ButtonStatus::Pressed),
            f(ButtonStatus::Disabled)};
  }
};

ButtonStyle default_button_style(const Theme& theme);

struct TextInputAppearance {
  Color background = TRANSPARENT;
  Border border;
  Color icon = WHITE;
  Color placeholder = WHITE;
  Color value = WHITE;
  Color selection = TRANSPARENT;
};

enum class TextInputStatus : std::uint8_t { Active, Hovered, Focused, FocusedHovered, Disabled };

struct TextInputStyle {
  TextInputAppearance active, hovered, focused, focused_hovered, disabled;

  const TextInputAppearance& for_status(TextInputStatus status) const;

  template <class F>
  static TextInputStyle from(F&& f) {
    return {f(TextInputStatus::Active), f(TextInputStatus::Hovered), f(TextInputStatus::Focused),
            f(TextInputStatus::FocusedHovered), f(TextInputStatus::Disabled)};
  }
};

TextInputStyle default_text_input_style(const Theme& theme);

struct ScrollbarAppearance {
  Color rail = TRANSPARENT;
  Border rail_border;
  Color scroller = WHITE;
  Border scroller_border;
};

struct ScrollableStyle {
  ScrollbarAppearance active, hovered, dragged;
};

ScrollableStyle default_scrollable_style(const Theme& theme);

}  // namespace toolkit
