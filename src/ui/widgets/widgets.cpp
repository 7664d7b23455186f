/*
 * Turns icon indices, texts and optional messages into themed toolkit elements. The five tooltip
 * functions all end in tip_box and differ in how they take the text and whether the box has a
 * width cap. Icon, leave and swatch buttons are finished with one of those tooltips, while window
 * buttons go without. No state is kept: a press leaves as the AppMsg the caller handed in, and a
 * button given no message can't be pressed.
 */
#include "ui/widgets/widgets.hpp"

#include <utility>

#include "text/utf8.hpp"

namespace zarnu::ui::widgets {

namespace {

using toolkit::Fill;
using toolkit::Fixed;

Element tip_box(Element content, std::string text, TooltipSide side,
                std::optional<float> max_width) {
  auto tip_text = toolkit::text(std::move(text)).size(11);
  auto box = toolkit::container(tip_text).padding({4, 8}).style(theme::tooltip_box());
  if (max_width) box.max_width(*max_width);
  return toolkit::tooltip<app::AppMsg>(content, box, side).gap(4).padding(5);
}

}  // namespace

toolkit::Text icon(std::size_t index) {
  std::string glyph;
  // at() throws std::out_of_range for an index of 39 or more. The code point is stored as UTF-8:
  // index 4 holds 0xE138, which becomes the bytes EE 84 B8.
  text::append_utf8(glyph, ICONS.at(index));
  return toolkit::text(std::move(glyph)).font(toolkit::Font::icon());
}

Element icon_button(std::size_t index, std::string tooltip, std::optional<app::AppMsg> on_press,
                    theme::IconButton variant) {
  auto b = toolkit::button<app::AppMsg>(icon(index).size(15))
               .padding(6)
               .style(theme::icon_button_style(variant))
               .on_press_maybe(std::move(on_press));
  return tip(b, tooltip, TooltipSide::Top);
}

// Repeats the 15 px icon and 6 px padding of icon_button, so a change of size there has to be made
// here as well.
Element leave_voice_button(std::optional<app::AppMsg> on_press) {
  auto b = toolkit::button<app::AppMsg>(icon(icons::PHONE_OFF).size(15))
               .padding(6)
               .style(theme::danger_ghost())
               .on_press_maybe(std::move(on_press));
  return tip(b, "Leave voice", TooltipSide::Top);
}

Element tip(Element content, std::string_view text, TooltipSide side) {
  // The view is copied into a string of the tooltip's own, so the caller's text need not outlive
  // the call.
  return tip_box(std::move(content), std::string(text), side, std::nullopt);
}
Element tip_owned(Element content, std::string text, TooltipSide side) {
  return tip_box(std::move(content), std::move(text), side, std::nullopt);
}
Element tip_label(Element content, std::string_view text, TooltipSide side) {
  return tip_box(std::move(content), std::string(text), side, std::nullopt);
}
Element tip_wide(Element content, std::string text, TooltipSide side) {
  return tip_box(std::move(content), std::move(text), side, 260.0f);
}
Element tip_text(Element content, std::string text, TooltipSide side) {
  return tip_box(std::move(content), std::move(text), side, 260.0f);
}

Element setting_label(std::string title, std::optional<std::string> hint) {
  auto col = toolkit::column<app::AppMsg>().spacing(2);
  col.push(toolkit::text(std::move(title)).size(13));
  // Without a hint nothing is pushed, so the column adds no spacing or empty line under the title.
  if (hint) col.push(toolkit::text(std::move(*hint)).size(11).color(theme::MUTED));
  return col;
}

Element setting_row(std::string title, Element control) {
  return toolkit::row(setting_label(std::move(title), std::nullopt), control)
      .spacing(16)
      .align_items(toolkit::Align::Center);
}

Element divider() {
  return toolkit::container(toolkit::space()).width(Fixed(1)).height(Fill).style(theme::rule());
}

Element hrule() {
  return toolkit::container(toolkit::space()).width(Fill).height(Fixed(1)).style(theme::rule());
}

Element swatch_button(toolkit::Color colour, bool selected, std::optional<app::AppMsg> on_press,
                      std::string name) {
  auto disc = toolkit::button<app::AppMsg>(toolkit::space())
                  .width(Fixed(28))
                  .height(Fixed(28))
                  .style(theme::swatch(colour))
                  .on_press_maybe(std::move(on_press));
  // The ring is there in both states and merely turns transparent, so selecting a swatch doesn't
  // shift its neighbours: the 28 px disc plus 3 px on each side takes 34 px either way.
  auto ringed = toolkit::container(disc).padding(3).style(
      theme::ring(selected ? theme::TEXT : toolkit::TRANSPARENT));
  return tip_owned(ringed, std::move(name), TooltipSide::Top);
}

Element window_button(std::size_t index, app::AppMsg message, bool close) {
  // Centred by its own container; with the button's padding at 0 the glyph has the full 46 × 32 px
  // to sit in.
  auto glyph = toolkit::container(icon(index).size(13)).center();
  return toolkit::button<app::AppMsg>(glyph)
      .width(Fixed(46))
      .height(Fixed(32))
      .padding(0)
      .style(theme::window_button(close))
      .on_press(std::move(message));
}

}  // namespace zarnu::ui::widgets
