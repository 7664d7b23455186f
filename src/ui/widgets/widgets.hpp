// Small builders every screen of the main window uses: icon glyphs, icon buttons,
// tooltips, setting rows, dividers and swatches. Pure functions of their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toolkit/controls.hpp>
#include <toolkit/widgets.hpp>

#include "app/messages.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::widgets {

using Element = toolkit::Element<app::AppMsg>;
using toolkit::TooltipSide;

// The icon font's code points by index; callers name icons by index.
inline constexpr std::array<char32_t, 39> ICONS{
    0xE118, 0xE119, 0xE0F1, 0xE62D, 0xE138, 0xE0EF, 0xE1AB, 0xE038, 0xE29A, 0xE145,
    0xE416, 0xE235, 0xE10E, 0xE10D, 0xE042, 0xE55E, 0xE283, 0xE11C, 0xE167, 0xE09E,
    0xE1B2, 0xE154, 0xE0E8, 0xE11D, 0xE13C, 0xE1AC, 0xE148, 0xE164, 0xE13D, 0xE0DF,
    0xE0BA, 0xE1AE, 0xE1AF, 0xE077, 0xE088, 0xE1AA, 0xE1A9, 0xE21C, 0xE21D};

// Indices the shell uses by name.
namespace icons {
inline constexpr std::size_t AUDIO_LINES = 15;
inline constexpr std::size_t MINUS = 17;
inline constexpr std::size_t SQUARE = 18;
inline constexpr std::size_t COPY = 19;
inline constexpr std::size_t X = 20;
inline constexpr std::size_t PHONE_OFF = 4;
}  // namespace icons

// One glyph of the icon font, without a size or colour of its own.
toolkit::Text icon(std::size_t index);

// The icon at 15 px in a 6 px padded button with a tooltip above; disabled without a message.
Element icon_button(std::size_t index, std::string tooltip, std::optional<app::AppMsg> on_press,
                    theme::IconButton variant);

Element leave_voice_button(std::optional<app::AppMsg> on_press);

// Tooltips: the text at 11 px in a tooltip box, 4 px from the content.
Element tip(Element content, std::string_view text, TooltipSide side);
Element tip_owned(Element content, std::string text, TooltipSide side);
Element tip_label(Element content, std::string_view text, TooltipSide side);
// The same with the tip's box at most 260 px wide, so long tips wrap.
Element tip_wide(Element content, std::string text, TooltipSide side);
Element tip_text(Element content, std::string text, TooltipSide side);

Element setting_label(std::string title, std::optional<std::string> hint);
Element setting_row(std::string title, Element control);

// 1 px wide, full height; and 1 px tall, full width.
Element divider();
Element hrule();

Element swatch_button(toolkit::Color colour, bool selected, std::optional<app::AppMsg> on_press,
                      std::string name);

// One window button of the own title bar: 46 × 32 px, its icon at 13 px.
Element window_button(std::size_t index, app::AppMsg message, bool close);

}  // namespace zarnu::ui::widgets
