// App: the window, activity sharing, error reports, updates, the account and the data
// folder.
#include <algorithm>
#include <cmath>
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

Element button_row(std::string label, std::string hint, Element button) {
  return toolkit::row<AppMsg>({label_block(std::move(label), std::move(hint)), button})
      .spacing(16)
      .align_items(Align::Center);
}

Element window_card(const config::Config& config) {
  const auto rows = [&](std::string label, config::RowSize size) {
    return ChoiceOption{std::move(label),
                        SettingChange{SettingChange::Rows{static_cast<std::uint8_t>(size)}},
                        config.rows == size};
  };
  return card(
      "WINDOW",
      {slider_block("Size",
                    "Everything in Zarnu, text and buttons alike. Ctrl + and Ctrl \u2212 change "
                    "it anywhere, Ctrl 0 puts it back.",
                    fmt::format("{} %", ui_scale_percent(config.ui_scale)),
                    {0.8f, 1.5f, 0.05f, std::isfinite(config.ui_scale) ? config.ui_scale : 1.0f,
                     [](float v) { return SettingChange{SettingChange::UiScale{v}}; }}),
       choice_row("Rows", "Avatar size in voice and in the friends list. Applies at once.",
                  {rows("Compact", config::RowSize::Compact),
                   rows("Comfortable", config::RowSize::Comfortable),
                   rows("Large", config::RowSize::Large)}),
       toggle_row("Close button hides to the tray",
                  "A call keeps running; the tray menu brings the window back or quits.",
                  config.close_to_tray,
                  [](bool on) { return SettingChange{SettingChange::CloseToTray{on}}; }),
       toggle_row("System title bar",
                  "Use the system frame instead of Zarnu's. Takes effect after a restart.",
                  config.native_frame,
                  [](bool on) { return SettingChange{SettingChange::NativeFrame{on}}; }),
       toggle_row("Flash the taskbar on new messages", "While Zarnu is in the background.",
                  config.flash_taskbar,
                  [](bool on) { return SettingChange{SettingChange::FlashTaskbar{on}}; }),
       toggle_row("Keep the screen awake in a voice call",
                  "While you are in a voice channel, the system does not turn the display off or "
                  "put the PC to sleep.",
                  config.keep_awake_in_call,
                  [](bool on) { return SettingChange{SettingChange::KeepAwakeInCall{on}}; })});
}

Element activity_card(const PageState& state, const config::Config& config,
                      const PageInputs& inputs) {
  return card(
      "ACTIVITY",
      {toggle_row("Share what I'm playing",
                  "Only a running game's name (from Steam or its window title) is sent, every 10 "
                  "seconds, to your friends' server.",
                  config.share_activity,
                  [](bool on) { return SettingChange{SettingChange::ShareActivity{on}}; }),
       parts::note(activity_status_text(config.share_activity, state.online,
                                        state.activity_accepted, inputs.announced_game),
                   theme::MUTED),
       toggle_row("Show what friends are playing",
                  "The \"playing \u2026\" line under their names. Only changes what you see.",
                  config.show_activity,
                  [](bool on) { return SettingChange{SettingChange::ShowActivity{on}}; })});
}

Element reports_card(const config::Config& config) {
  return card(
      "ERROR REPORTS",
      {toggle_row(
          "Send error reports",
          "When Zarnu crashes or hits an error, it sends this server's owner the version, your "
          "system version, your graphics card, the error and the last 200 lines of Zarnu's log. "
          "When your stream drops frames, a friend's stream you watch keeps losing packets, or a "
          "voice link to a friend drops for a few seconds (at most three such reports a day), it "
          "also sends the numbers of the seconds before, second by second: for your stream the "
          "game you play, the app in front and your display's refresh rate; for one you watch the "
          "streamer's name, the codec, picture size, bitrate and route; for a voice link the "
          "friend's name, the route and whether either of you was streaming. The log names "
          "friends, channels, games and audio devices; it never carries your messages, "
          "passwords, files, links or IP addresses.",
          config.error_reports,
          [](bool on) { return SettingChange{SettingChange::ErrorReports{on}}; })});
}

Element updates_card(const PageInputs& inputs) {
  return card(
      "UPDATES",
      {toolkit::row<AppMsg>(
           {toolkit::text(fmt::format("Zarnu {}", inputs.version)).size(13).color(theme::TEXT),
            parts::note(inputs.update_line, theme::MUTED).width(Fill),
            parts::text_button("Check now", AppMsg::CheckForUpdates{}, theme::ghost()),
            parts::text_button("What's new", AppMsg::OpenWhatsNew{}, theme::ghost())})
           .spacing(10)
           .align_items(Align::Center)});
}

Element account_card(const PageState& state) {
  return card("ACCOUNT",
              {toolkit::row<AppMsg>(
                   {toolkit::text(state.me.username).size(13).color(theme::TEXT),
                    parts::note(std::string(state.server_url), theme::MUTED).width(Fill),
                    parts::text_button("Log out", AppMsg::LogOut{}, theme::danger_ghost())})
                   .spacing(10)
                   .align_items(Align::Center)});
}

Element data_card(const PageInputs& inputs) {
  const std::string& folder = inputs.data_folder;
  return card(
      "DATA",
      {button_row("config.json", folder + "/config.json holds everything on this page.",
                  parts::text_button("Open folder", AppMsg::OpenConfigFolder{}, theme::ghost())),
       button_row("Log files",
                  folder +
                      "/logs keeps what Zarnu and its stream windows did lately (three files of 5 "
                      "MB at most), with addresses, links, invite codes and passwords masked. It "
                      "stays on this PC; send it along when you report a problem.",
                  parts::text_button("Open logs folder", AppMsg::OpenLogsFolder{}, theme::ghost())),
       button_row("Reset all settings", "Back to defaults. Keeps your login.",
                  parts::text_button("Reset", parts::changed(SettingChange::ResetAll{}),
                                     theme::danger_ghost()))});
}

}  // namespace

Element app_section(const PageState& state, const config::Config& config,
                    const PageInputs& inputs) {
  return toolkit::column<AppMsg>({window_card(config), activity_card(state, config, inputs),
                                  reports_card(config), updates_card(inputs), account_card(state),
                                  data_card(inputs)})
      .spacing(14)
      .width(Fill);
}

}  // namespace zarnu::ui::settings
