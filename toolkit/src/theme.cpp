/*
 * Derives a full set of theme colours from a small palette and builds the default widget styles
 * from them. A theme computes its extended palette once, when constructed, and holds it with the
 * palette and name as shared constant data. The style functions read that data and give each
 * widget status its own appearance, which for_status() later selects. The image handle at the end
 * stands apart and wraps checked RGBA pixels.
 */
#include <toolkit/element.hpp>
#include <toolkit/theme.hpp>

#include <cmath>

namespace toolkit {

namespace {

// At t = 0 this gives a and at t = 1 it gives b; channels of 0.2 and 1.0 at t = 0.25 give 0.4. The
// result is opaque whatever the alpha of the inputs.
Color mix(Color a, Color b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, 1};
}

float luminance(Color c) {
  // The weights add up to 1, so channels from 0 to 1 give a result in the same range. Pure green
  // yields 0.7152 and gets black text, pure red 0.2126 and white.
  return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
}

Color readable_on(Color c) {
  return luminance(c) > 0.5f ? BLACK : WHITE;
}

Shades shades_of(Color base, Color background, bool dark) {
  Shades s;
  s.base = base;
  s.base_text = readable_on(base);
  s.weak = mix(base, background, 0.4f);
  s.weak_text = readable_on(s.weak);
  // Strong moves away from the usual background: a channel of 0.2 becomes 0.32 in a dark theme and
  // 0.17 in a light one.
  s.strong = dark ? mix(base, WHITE, 0.15f) : mix(base, BLACK, 0.15f);
  s.strong_text = readable_on(s.strong);
  return s;
}

}  // namespace

ExtendedPalette derive_extended(const Palette& p) {
  ExtendedPalette e;
  // Set before the shades_of() calls below, which use it to choose the direction of the strong
  // shade.
  e.is_dark = luminance(p.background) < 0.5f;
  e.background.base = p.background;
  e.background.base_text = p.text;
  e.background.weak = mix(p.background, p.text, 0.12f);
  e.background.weak_text = p.text;
  e.background.strong = mix(p.background, p.text, 0.25f);
  e.background.strong_text = p.text;
  e.primary = shades_of(p.primary, p.background, e.is_dark);
  e.success = shades_of(p.success, p.background, e.is_dark);
  e.warning = shades_of(p.warning, p.background, e.is_dark);
  e.danger = shades_of(p.danger, p.background, e.is_dark);
  return e;
}

Theme::Theme() : Theme("Default", Palette{}) {}

Theme::Theme(std::string name, Palette palette)
    : data_(
          std::make_shared<const Data>(Data{std::move(name), palette, derive_extended(palette)})) {}

const ButtonAppearance& ButtonStyle::for_status(ButtonStatus status) const {
  switch (status) {
    case ButtonStatus::Active:
      return active;
    case ButtonStatus::Hovered:
      return hovered;
    case ButtonStatus::Pressed:
      return pressed;
    case ButtonStatus::Disabled:
      return disabled;
  }
  return active;
}

const TextInputAppearance& TextInputStyle::for_status(TextInputStatus status) const {
  switch (status) {
    case TextInputStatus::Active:
      return active;
    case TextInputStatus::Hovered:
      return hovered;
    case TextInputStatus::Focused:
      return focused;
    case TextInputStatus::FocusedHovered:
      return focused_hovered;
    case TextInputStatus::Disabled:
      return disabled;
  }
  return active;
}

ButtonStyle default_button_style(const Theme& theme) {
  const ExtendedPalette& e = theme.extended();
  return ButtonStyle::from([&](ButtonStatus status) {
    ButtonAppearance a;
    a.border.radius = 2;
    switch (status) {
      case ButtonStatus::Active:
        a.background = e.primary.base;
        a.text_color = e.primary.base_text;
        break;
      case ButtonStatus::Hovered:
      case ButtonStatus::Pressed:
        a.background = e.primary.strong;
        a.text_color = e.primary.strong_text;
        break;
      case ButtonStatus::Disabled:
        // Half alpha lets whatever lies behind the button show through, so the disabled look
        // depends on its surroundings.
        a.background = e.primary.base.with_alpha(0.5f);
        a.text_color = e.primary.base_text.with_alpha(0.5f);
        break;
    }
    return a;
  });
}

TextInputStyle default_text_input_style(const Theme& theme) {
  const ExtendedPalette& e = theme.extended();
  return TextInputStyle::from([&](TextInputStatus status) {
    TextInputAppearance a;
    a.background = e.background.base;
    a.border = {1, e.background.strong, 2};
    a.icon = e.background.weak_text;
    a.placeholder = e.background.strong;
    a.value = theme.palette().text;
    a.selection = e.primary.weak;
    if (status == TextInputStatus::Hovered) a.border.color = e.background.base_text;
    if (status == TextInputStatus::Focused || status == TextInputStatus::FocusedHovered)
      a.border.color = e.primary.strong;
    // Disabled text takes the placeholder's colour, so a value and a placeholder look alike in a
    // disabled input.
    if (status == TextInputStatus::Disabled) {
      a.background = e.background.weak;
      a.value = a.placeholder;
    }
    return a;
  });
}

ScrollableStyle default_scrollable_style(const Theme& theme) {
  const ExtendedPalette& e = theme.extended();
  ScrollbarAppearance active{
      TRANSPARENT, {0, TRANSPARENT, 2}, e.background.strong, {0, TRANSPARENT, 2}};
  // Each appearance starts as a copy of the one before, so changes to active or hovered carry over
  // to the later ones unless overridden.
  ScrollbarAppearance hovered = active;
  hovered.rail = e.background.weak;
  hovered.scroller = e.primary.strong;
  ScrollbarAppearance dragged = hovered;
  dragged.scroller = e.primary.base;
  return {active, hovered, dragged};
}

ImageHandle ImageHandle::rgba(int width, int height, std::vector<std::uint8_t> pixels) {
  ImageHandle h;
  // A bad size or byte count returns an empty handle. A 2 by 3 image needs exactly 24 bytes. The
  // product is taken in size_t because 30000 x 30000 x 4 exceeds a 32-bit int.
  if (width <= 0 || height <= 0 ||
      pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return h;
  h.width_ = width;
  h.height_ = height;
  h.pixels_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels));
  return h;
}

}  // namespace toolkit
