// The main window's one look, "Zarnu": its palette, the colours the views share and the
// named styles every view picks from. Styles only copy constants and captured values.
#pragma once

#include <cstdint>

#include <toolkit/controls.hpp>
#include <toolkit/geometry.hpp>
#include <toolkit/theme.hpp>

namespace zarnu::ui::theme {

using toolkit::Color;

inline constexpr Color BG = Color::hex(0x0E1013);
inline constexpr Color PANEL = Color::hex(0x14171C);
inline constexpr Color RAISED = Color::hex(0x1B1F26);
inline constexpr Color LINE = Color::hex(0x232830);
inline constexpr Color EDGE = Color::hex(0x3A414C);
inline constexpr Color TEXT = Color::hex(0xE6E8EB);
inline constexpr Color MUTED = Color::hex(0x8B93A1);
inline constexpr Color SUBTLE = Color::hex(0x808896);
inline constexpr Color OFFLINE = Color::hex(0x4A525E);
inline constexpr Color ACCENT = Color::hex(0x34D399);
inline constexpr Color WARNING = Color::hex(0xFFC14E);
inline constexpr Color AMBER = Color::hex(0xFBBF24);
inline constexpr Color DANGER = Color::hex(0xF87171);

// The theme "Zarnu"; built once at start.
toolkit::Theme theme();

// Containers: the same in every state.
toolkit::ContainerStyle app_background();
toolkit::ContainerStyle panel();
toolkit::ContainerStyle card();
toolkit::ContainerStyle raised();
toolkit::ContainerStyle tooltip_box();
toolkit::ContainerStyle chip();
toolkit::ContainerStyle section();
toolkit::ContainerStyle inset();
toolkit::ContainerStyle window_outline();
toolkit::ContainerStyle rule();
toolkit::ContainerStyle accent_tag();
toolkit::ContainerStyle accent_badge();
toolkit::ContainerStyle accent_card();
toolkit::ContainerStyle amber_note();
toolkit::ContainerStyle danger_note();
toolkit::ContainerStyle danger_box();
toolkit::ContainerStyle danger_tag();

// Buttons.
toolkit::ButtonStyle ghost();
toolkit::ButtonStyle danger_ghost();
toolkit::ButtonStyle primary_button();
toolkit::ButtonStyle danger_button();

toolkit::TextInputStyle text_input();
toolkit::PickListStyle pick_list();
toolkit::TogglerStyle toggle();

// Styles with a captured value.
Color text_color(Color c);
toolkit::ContainerStyle avatar_disc(Color c, float size);
toolkit::ButtonStyle swatch(Color c);
toolkit::ContainerStyle ring(Color c);
toolkit::ButtonStyle window_button(bool close);
toolkit::ButtonStyle selectable(bool selected);
toolkit::ButtonStyle choice_card(bool selected);
toolkit::ContainerStyle speaking_ring(Color c, float ring_width, float inner_size);
toolkit::ContainerStyle status_dot(Color c, float size);
toolkit::ContainerStyle fill(Color c);

enum class IconButton : std::uint8_t { Plain = 0, Accent = 1, Danger = 2, Dim = 3 };
toolkit::ButtonStyle icon_button_style(IconButton variant);

}  // namespace zarnu::ui::theme
