// Network: the jitter buffer of friends' voices, the own STUN and TURN overrides and the
// call's links as they are now.
#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <toolkit/controls.hpp>

#include "ui/settings/parts.hpp"
#include "ui/settings/settings.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::settings {

namespace {

using app::AppMsg;
using toolkit::Align;
using toolkit::Fill;
using toolkit::Fixed;

// The depth slider is there only in Fixed mode, while the "Right now" row is shown in both, as it
// reports the links and not the setting.
Element jitter_card(const PageState& state, const config::Config& config,
                    const PageInputs& inputs) {
  // Both buttons take their highlight from this one flag, so exactly one is selected, and any mode
  // other than `Fixed` shows as Auto. Their messages carry 0 for Auto and 1 for Fixed.
  const bool fixed = config.audio.jitter_mode == config::JitterSetting::Fixed;
  std::vector<Element> rows{choice_row(
      "Mode",
      "Auto follows each friend's connection: deeper on bad Wi-Fi, back down to 20 ms when it "
      "calms. Fixed holds the depth you pick.",
      {{"Auto", SettingChange{SettingChange::JitterMode{0}}, !fixed},
       {"Fixed", SettingChange{SettingChange::JitterMode{1}}, fixed}})};
  if (fixed) {
    // The setting counts steps of 10 ms: a stored 6 is 60 ms. The slider and its change work in
    // milliseconds, not in the stored unit.
    const std::uint64_t ms = config.audio.jitter * 10;
    // The text shows the stored depth even beyond the slider: a stored 50 reads "500 ms" with the
    // knob at 200. A stored 0 is raised to the lower end, 10, by `slider_block`.
    rows.push_back(slider_block(
        "Depth",
        "Audio held back before playing. More survives bad Wi-Fi, less is snappier. Applies live.",
        fmt::format("{} ms", ms),
        {10, 200, 10, static_cast<float>(std::min<std::uint64_t>(ms, 200)),
         [](float v) { return SettingChange{SettingChange::JitterDepthMs{v}}; }}));
  }
  rows.push_back(value_row("Right now", "Per friend, changes as their connection does.",
                           jitter_now_text(state.in_voice, inputs.links), theme::MUTED));
  return card("JITTER BUFFER", std::move(rows));
}

// The name has a fixed width so that the status texts of all links line up. A second, amber line
// is added only for a link with a relay reason.
Element link_line(const LinkRow& link) {
  auto status =
      toolkit::column<AppMsg>({toolkit::text(link_status_text(link)).size(12).color(theme::MUTED)})
          .spacing(2)
          .width(Fill);
  if (link.relay_reason)
    status.push(toolkit::text("Not direct: " + *link.relay_reason).size(12).color(theme::AMBER));
  return toolkit::row<AppMsg>(
             {toolkit::text(link.name).size(12).color(theme::TEXT).width(Fixed(96)), status})
      .spacing(12);
}

// The fields show only the user's own overrides from `config.ice`; a value that is not set appears
// as an empty field.
Element connection_card(const PageState& state, const config::Config& config,
                        const PageInputs& inputs) {
  const config::IceSettings& ice = config.ice;
  // Joins the entries in the form the placeholder shows: A and B become "A, B". The separator is
  // added only once there is text before it, so the field never starts with a comma.
  std::string stun;
  for (const std::string& entry : ice.stun) {
    if (!stun.empty()) stun += ", ";
    stun += entry;
  }
  auto links = toolkit::column<AppMsg>().spacing(4).width(Fill);
  // Links are listed only while in voice, so rows left over from an ended call are not shown as
  // current. They keep the order of `inputs.links`.
  if (!state.in_voice || inputs.links.empty()) {
    links.push(parts::note("Not in voice.", theme::MUTED));
  } else {
    for (const LinkRow& link : inputs.links) links.push(link_line(link));
  }
  return card(
      "CONNECTION",
      {parts::note("STUN and TURN come from the server. Fill these only to override them; they "
                   "apply when you next join.",
                   theme::MUTED),
       text_field_row(
           "STUN", "stun:host:3478, another", std::move(stun), false,
           [](const std::string& text) { return SettingChange{SettingChange::Stun{text}}; }),
       text_field_row(
           "TURN URL", "turn:host:3478", ice.turn_url.value_or(""), false,
           [](const std::string& text) { return SettingChange{SettingChange::TurnUrl{text}}; }),
       text_field_row("TURN user", "", ice.turn_username.value_or(""), false,
                      [](const std::string& text) {
                        return SettingChange{SettingChange::TurnUsername{text}};
                      }),
       text_field_row("TURN password", "",
                      ice.turn_credential ? std::string(ice.turn_credential->secret.expose()) : "",
                      true,
                      [](const std::string& text) {
                        // The settings hold the password as a secret and not as a string, so the
                        // typed text is wrapped before it goes into the change.
                        return SettingChange{SettingChange::TurnCredential{platform::Secret(text)}};
                      }),
       toggle_row("Force relay",
                  "Route everything through TURN. For testing a friend behind CGNAT; costs "
                  "latency.",
                  ice.force_relay,
                  [](bool on) { return SettingChange{SettingChange::ForceRelay{on}}; }),
       toolkit::column<AppMsg>({parts::note("Current links", theme::MUTED), links})
           .spacing(6)
           .width(Fill)});
}

}  // namespace

// Both cards read `inputs.links`: the first for the buffer depths now, the second for the state of
// each link, so they describe the same moment of the call.
Element network_page(const PageState& state, const config::Config& config,
                     const PageInputs& inputs) {
  return toolkit::column<AppMsg>(
             {jitter_card(state, config, inputs), connection_card(state, config, inputs)})
      .spacing(14)
      .width(Fill);
}

}  // namespace zarnu::ui::settings
