#include "ui/theme/theme.hpp"

#include <optional>

namespace zarnu::ui::theme {

namespace {

using toolkit::Border;
using toolkit::ButtonAppearance;
using toolkit::ButtonStatus;
using toolkit::ButtonStyle;
using toolkit::ContainerStyle;

ContainerStyle box(std::optional<Color> text, std::optional<Color> fill, float border_width,
                   Color border_color, float radius) {
  return ContainerStyle{text, fill, Border{border_width, border_color, radius}};
}

ButtonAppearance look(std::optional<Color> fill, Color text, float radius) {
  return ButtonAppearance{fill, text, Border{0, toolkit::TRANSPARENT, radius}};
}

// A button whose hovered and pressed looks are the same.
ButtonStyle button(ButtonAppearance rest, ButtonAppearance hover, ButtonAppearance disabled) {
  return ButtonStyle{rest, hover, hover, disabled};
}

}  // namespace

toolkit::Theme theme() {
  return toolkit::Theme("Zarnu", toolkit::Palette{BG, TEXT, ACCENT, ACCENT, WARNING, DANGER});
}

ContainerStyle app_background() {
  return box(TEXT, BG, 0, toolkit::TRANSPARENT, 0);
}
ContainerStyle panel() {
  return box(TEXT, PANEL, 0, toolkit::TRANSPARENT, 0);
}
ContainerStyle card() {
  return box(TEXT, PANEL, 1, LINE, 10);
}
ContainerStyle raised() {
  return box(TEXT, RAISED, 0, toolkit::TRANSPARENT, 6);
}
ContainerStyle tooltip_box() {
  return box(TEXT, RAISED, 1, LINE, 6);
}
ContainerStyle chip() {
  return box(MUTED, RAISED, 1, LINE, 8);
}
ContainerStyle section() {
  return box(std::nullopt, std::nullopt, 1, LINE, 8);
}
ContainerStyle inset() {
  return box(std::nullopt, BG, 1, LINE, 4);
}
ContainerStyle window_outline() {
  return box(std::nullopt, std::nullopt, 1, EDGE, 0);
}
ContainerStyle rule() {
  return box(std::nullopt, LINE, 0, toolkit::TRANSPARENT, 0);
}
ContainerStyle accent_tag() {
  return box(ACCENT, ACCENT.with_alpha(0.18f), 0, toolkit::TRANSPARENT, 4);
}
ContainerStyle accent_badge() {
  return box(BG, ACCENT, 0, toolkit::TRANSPARENT, 9);
}
ContainerStyle accent_card() {
  return box(ACCENT, ACCENT.with_alpha(0.18f), 1, ACCENT, 10);
}
ContainerStyle amber_note() {
  return box(AMBER, AMBER.with_alpha(0.12f), 0, toolkit::TRANSPARENT, 6);
}
ContainerStyle danger_note() {
  return box(DANGER, DANGER.with_alpha(0.12f), 0, toolkit::TRANSPARENT, 6);
}
ContainerStyle danger_box() {
  return box(TEXT, DANGER.with_alpha(0.08f), 1, DANGER.with_alpha(0.25f), 8);
}
ContainerStyle danger_tag() {
  return box(DANGER, std::nullopt, 1, DANGER.with_alpha(0.6f), 3);
}

ButtonStyle ghost() {
  return button(look(std::nullopt, MUTED, 6), look(RAISED, TEXT, 6),
                look(std::nullopt, MUTED.with_alpha(0.5f), 6));
}
ButtonStyle danger_ghost() {
  return button(look(std::nullopt, MUTED, 6), look(DANGER.with_alpha(0.16f), DANGER, 6),
                look(std::nullopt, MUTED.with_alpha(0.5f), 6));
}
ButtonStyle primary_button() {
  return button(look(ACCENT, BG, 6), look(ACCENT.with_alpha(0.85f), BG, 6),
                look(ACCENT.with_alpha(0.35f), BG, 6));
}
ButtonStyle danger_button() {
  return button(look(DANGER, BG, 6), look(DANGER.with_alpha(0.85f), BG, 6),
                look(DANGER.with_alpha(0.35f), BG, 6));
}

toolkit::TextInputStyle text_input() {
  return toolkit::TextInputStyle::from([](toolkit::TextInputStatus status) {
    using S = toolkit::TextInputStatus;
    Color border = LINE;
    if (status == S::Hovered) border = MUTED;
    if (status == S::Focused || status == S::FocusedHovered) border = ACCENT;
    return toolkit::TextInputAppearance{RAISED, Border{1, border, 6},    MUTED, MUTED,
                                        TEXT,   ACCENT.with_alpha(0.18f)};
  });
}

toolkit::PickListStyle pick_list() {
  return toolkit::PickListStyle::from([](toolkit::PickListStatus status) {
    const Color border = status == toolkit::PickListStatus::Active ? LINE : MUTED;
    return toolkit::PickListAppearance{TEXT, MUTED, MUTED, RAISED, Border{1, border, 6}};
  });
}

toolkit::TogglerStyle toggle() {
  return toolkit::TogglerStyle::from([](toolkit::TogglerStatus status, bool on) {
    using S = toolkit::TogglerStatus;
    if (status == S::Disabled) return toolkit::TogglerAppearance{RAISED, MUTED};
    if (on)
      return toolkit::TogglerAppearance{status == S::Hovered ? ACCENT.with_alpha(0.85f) : ACCENT,
                                        BG};
    return toolkit::TogglerAppearance{status == S::Hovered ? LINE : RAISED, MUTED};
  });
}

Color text_color(Color c) {
  return c;
}

ContainerStyle avatar_disc(Color c, float size) {
  return box(std::nullopt, c, 0, toolkit::TRANSPARENT, size / 2);
}

ButtonStyle swatch(Color c) {
  const ButtonAppearance a = look(c, TEXT, 14);
  return ButtonStyle{a, a, a, a};
}

ContainerStyle ring(Color c) {
  return box(std::nullopt, std::nullopt, 2, c, 17);
}

ButtonStyle window_button(bool close) {
  const ButtonAppearance hover = close ? look(DANGER, BG, 0) : look(RAISED, TEXT, 0);
  return button(look(std::nullopt, MUTED, 0), hover, look(std::nullopt, MUTED.with_alpha(0.4f), 0));
}

ButtonStyle selectable(bool selected) {
  if (selected) {
    const ButtonAppearance a = look(ACCENT.with_alpha(0.18f), TEXT, 6);
    return ButtonStyle{a, a, a, a};
  }
  return button(look(std::nullopt, MUTED, 6), look(RAISED, TEXT, 6),
                look(std::nullopt, MUTED.with_alpha(0.55f), 6));
}

ButtonStyle choice_card(bool selected) {
  if (selected) {
    const ButtonAppearance a{ACCENT.with_alpha(0.18f), TEXT, Border{1, ACCENT, 8}};
    return ButtonStyle{a, a, a, a};
  }
  const ButtonAppearance rest{PANEL, TEXT, Border{1, LINE, 8}};
  const ButtonAppearance hover{RAISED, TEXT, Border{1, LINE, 8}};
  return ButtonStyle{rest, hover, hover, rest};
}

ContainerStyle speaking_ring(Color c, float ring_width, float inner_size) {
  return box(std::nullopt, std::nullopt, ring_width, c, (2 * ring_width + inner_size) / 2);
}

ContainerStyle status_dot(Color c, float size) {
  return box(std::nullopt, c, 2, PANEL, size / 2);
}

ContainerStyle fill(Color c) {
  return box(std::nullopt, c, 0, toolkit::TRANSPARENT, 1);
}

ButtonStyle icon_button_style(IconButton variant) {
  switch (variant) {
    case IconButton::Accent: {
      const ButtonAppearance rest = look(ACCENT.with_alpha(0.18f), ACCENT, 6);
      return button(rest, look(ACCENT.with_alpha(0.3f), ACCENT, 6), rest);
    }
    case IconButton::Danger: {
      const ButtonAppearance rest = look(DANGER.with_alpha(0.16f), DANGER, 6);
      return button(rest, look(DANGER.with_alpha(0.28f), DANGER, 6), rest);
    }
    case IconButton::Dim: {
      const ButtonAppearance rest = look(std::nullopt, OFFLINE, 6);
      return button(rest, look(RAISED, MUTED, 6), rest);
    }
    case IconButton::Plain:
      break;
  }
  return button(look(std::nullopt, MUTED, 6), look(RAISED, TEXT, 6),
                look(std::nullopt, MUTED.with_alpha(0.45f), 6));
}

}  // namespace zarnu::ui::theme
