// The settings frame: header bar, the section list and the shown section's body.
#include <algorithm>
#include <utility>

#include <toolkit/controls.hpp>

#include "ui/settings/parts.hpp"
#include "ui/settings/settings.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::settings {

namespace {

using app::AppMsg;
using toolkit::Align;
using toolkit::Fill;
using toolkit::Fixed;

constexpr std::size_t SETTINGS_ICON = 21;
constexpr std::array<std::size_t, SECTION_COUNT> SECTION_ICONS = {0, 2, 22, 24, 23};
constexpr std::array<std::string_view, SECTION_COUNT> SUBTITLES = {
    "What friends hear from you. Your mic is open while this page shows, so the meter and test "
    "sound work outside voice. Switching a device rejoins voice; the call stays up.",
    "What you hear. Per-friend volume and \"Mute for me\" live here and on a right click on any "
    "friend.",
    "How audio travels between you and each friend.",
    "What you stream, the encoder found, the viewer window.",
    "Window, activity, updates, account."};

constexpr float WIDE_LIST = 184;
constexpr float NARROW_LIST = 52;

std::uint8_t shown_section(const PageState& state) {
  return std::min<std::uint8_t>(state.section, SECTION_COUNT - 1);
}

Element header() {
  auto bar = toolkit::row<AppMsg>(
                 {widgets::icon(SETTINGS_ICON).size(16).color(theme::MUTED),
                  toolkit::text("Settings").size(16).color(theme::TEXT).width(Fill),
                  toolkit::text("changes apply at once").size(11).color(theme::MUTED),
                  widgets::icon_button(widgets::icons::X, "Close (Esc)", AppMsg::SettingsClosed{},
                                       theme::IconButton::Plain)})
                 .spacing(10)
                 .align_items(Align::Center)
                 .width(Fill);
  return toolkit::container(bar).padding({10, 16}).width(Fill).style(theme::panel());
}

Element section_view(std::uint8_t section, const PageState& state, const config::Config& config,
                     const PageInputs& inputs) {
  switch (section) {
    case 0:
      return microphone_page(state, config, inputs);
    case 1:
      return friends_audio_page(state, config);
    case 2:
      return network_page(state, config, inputs);
    case 3:
      return streaming_page(state, config, inputs);
    default:
      break;
  }
  return app_section(state, config, inputs);
}

}  // namespace

Element frame(const PageState& state, const config::Config& config, const PageInputs& inputs) {
  // Laid out after the view returns: the state and the inputs are kept by value, what the
  // state refers to and the settings live in the window's state.
  auto sized = toolkit::responsive<AppMsg>(
      [state, &config, inputs](float width) { return body(state, config, inputs, width); });
  return toolkit::column<AppMsg>({header(), sized}).width(Fill).height(Fill);
}

Element body(const PageState& state, const config::Config& config, const PageInputs& inputs,
             float width) {
  const bool narrow = width < NARROW_BELOW;
  const std::uint8_t shown = shown_section(state);
  auto list = toolkit::column<AppMsg>()
                  .spacing(2)
                  .padding({12, 10})
                  .width(Fixed(narrow ? NARROW_LIST : WIDE_LIST))
                  .height(Fill);
  for (std::uint8_t s = 0; s < SECTION_COUNT; ++s) list.push(nav(s, s == shown, narrow));
  auto page = toolkit::scrollable(app_page(state, config, inputs)).width(Fill).height(Fill);
  return toolkit::row<AppMsg>({list, page}).width(Fill).height(Fill);
}

Element nav(std::uint8_t section, bool selected, bool narrow) {
  const std::size_t s = std::min<std::size_t>(section, SECTION_COUNT - 1);
  const std::string name(SECTION_NAMES[s]);
  if (!narrow) {
    auto content = toolkit::row<AppMsg>(
                       {widgets::icon(SECTION_ICONS[s]).size(14), toolkit::text(name).size(13)})
                       .spacing(10)
                       .align_items(Align::Center);
    return toolkit::button<AppMsg>(content)
        .width(Fill)
        .padding({8, 10})
        .style(theme::selectable(selected))
        .on_press(AppMsg::SettingsTabSelected{section});
  }
  auto glyph = toolkit::container(widgets::icon(SECTION_ICONS[s]).size(15)).center_x();
  auto button = toolkit::button<AppMsg>(glyph)
                    .width(Fill)
                    .padding({8, 10})
                    .style(theme::selectable(selected))
                    .on_press(AppMsg::SettingsTabSelected{section});
  auto tip =
      toolkit::container(toolkit::text(name).size(11)).padding({4, 8}).style(theme::tooltip_box());
  return toolkit::tooltip<AppMsg>(button, tip, toolkit::TooltipSide::Right).gap(0).padding(5);
}

Element app_page(const PageState& state, const config::Config& config, const PageInputs& inputs) {
  const std::uint8_t shown = shown_section(state);
  auto heading = toolkit::column<AppMsg>(
                     {toolkit::text(std::string(SECTION_NAMES[shown])).size(20).color(theme::TEXT),
                      toolkit::text(std::string(SUBTITLES[shown])).size(12).color(theme::MUTED)})
                     .spacing(2);
  auto reset =
      toolkit::row<AppMsg>({parts::text_button("Reset this section",
                                               parts::changed(SettingChange::ResetSection{shown}),
                                               theme::ghost(), 10),
                            toolkit::text("Saved to config.json").size(11).color(theme::SUBTLE)})
          .spacing(12)
          .align_items(Align::Center);
  return toolkit::column<AppMsg>({heading, section_view(shown, state, config, inputs), reset})
      .spacing(14)
      .padding({12, 20, 28, 6})
      .width(Fill)
      .max_width(680);
}

}  // namespace zarnu::ui::settings
