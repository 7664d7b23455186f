// Your microphone: devices with the live meter, the cleanup chain, the send mode and its
// key, the four global shortcuts and the mic level.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <toolkit/controls.hpp>

#include "hotkey/bindings.hpp"
#include "ui/settings/parts.hpp"
#include "ui/settings/settings.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::settings {

namespace {

using app::AppMsg;
using config::SendMode;
using toolkit::Align;
using toolkit::Fill;

constexpr std::size_t PLAY = 24;
// Both the left end of the meter and the level drawn while there is no report, so a missing report
// looks like an empty bar.
constexpr float METER_FLOOR = -60;
constexpr std::string_view PRESS_A_KEY = "Press a key or mouse button\u2026";

// Used while the devices are not listed yet. `device_row` then still offers the system default and
// the stored choice, so the setting stays visible.
const std::vector<std::string> NO_DEVICES;

// Without a message the button is drawn but cannot be pressed.
Element play_button(std::optional<AppMsg> on_press) {
  auto content =
      toolkit::row<AppMsg>({widgets::icon(PLAY).size(12), toolkit::text("Play").size(12)})
          .spacing(6)
          .align_items(Align::Center);
  return toolkit::button<AppMsg>(content)
      .padding({5, 12})
      .style(theme::ghost())
      .on_press_maybe(std::move(on_press));
}

Element key_box(std::string text, toolkit::Color colour) {
  return toolkit::container(toolkit::text(std::move(text)).size(12).color(colour))
      .padding({5, 10})
      .style(theme::section());
}

// The rows are pushed in the order they appear. Microphone warnings go in before the speakers row
// so that they stand right under the input meter they explain.
Element devices_card(const PageState& state, const config::Config& config,
                     const PageInputs& inputs) {
  const auto& lists = state.devices;
  const bool auto_gain = state.audio.agc;
  // Both are needed: a last report may still be there after the audio has stopped, and the flag
  // keeps it from being drawn as a live level. It also guards the dereference of `mic_level`
  // below.
  const bool reported = inputs.audio_running && inputs.mic_level;
  // Keeps the level inside the bar's range: -72 is drawn as -60 and +3 as 0. NaN passes through
  // the clamp, which is why the progress bar below tests for a finite value once more.
  const float meter =
      reported ? std::clamp(inputs.mic_level->dbfs, METER_FLOOR, 0.0f) : METER_FLOOR;
  // The status text gets the raw report and the audio error, not the clamped `meter`, so it can
  // tell a missing report from a quiet one.
  auto level =
      toolkit::column<AppMsg>(
          {toolkit::row<AppMsg>(
               {parts::note("Input level, as sent (after cleanup and mic level)", theme::MUTED),
                parts::note(level_status_text(inputs.audio_running, inputs.audio_error,
                                              inputs.mic_level, auto_gain),
                            theme::MUTED)})
               .spacing(10),
           toolkit::progress_bar(METER_FLOOR, 0, std::isfinite(meter) ? meter : METER_FLOOR)
               .width(Fill)
               .height(8)
               .style({theme::RAISED, theme::ACCENT, toolkit::Border{0, toolkit::TRANSPARENT, 4}})})
          .spacing(6)
          .width(Fill);

  std::vector<Element> rows{
      device_row("Microphone", lists ? lists->inputs : NO_DEVICES, config.audio.input,
                 [](std::optional<std::string> name) {
                   return SettingChange{SettingChange::InputDevice{std::move(name)}};
                 }),
      level};
  // Every kind other than `Silent` gets the "too loud" title, so a kind added to `MicHealth` needs
  // its own case here.
  if (const auto& health = inputs.mic_health) {
    const std::string_view title = health->kind == MicHealth::Kind::Silent
                                       ? "Your mic sends only silence"
                                       : "Your mic is too loud in the system's sound settings";
    rows.push_back(parts::note(fmt::format("{}. {}", title, health->hint), theme::AMBER));
  }
  // Independent of the health note above: when both are set, both lines are shown.
  if (inputs.mic_failure)
    rows.push_back(parts::note("No microphone. " + *inputs.mic_failure, theme::AMBER));
  rows.push_back(device_row("Speakers", lists ? lists->outputs : NO_DEVICES, config.audio.output,
                            [](std::optional<std::string> name) {
                              return SettingChange{SettingChange::OutputDevice{std::move(name)}};
                            }));
  // The tone can only be asked for while the audio runs; otherwise the button gets no message and
  // is disabled.
  rows.push_back(
      toolkit::row<AppMsg>(
          {label_block("Test sound", "A short tone through the chosen speakers."),
           play_button(inputs.audio_running ? std::optional<AppMsg>(AppMsg::MicTestSound{})
                                            : std::nullopt)})
          .spacing(16)
          .align_items(Align::Center));
  return card("DEVICES", std::move(rows));
}

// The cleanup values are read from `state.audio`, but the debug switch from `config.audio`. Keep
// the two sources apart when adding a row.
Element cleanup_card(const PageState& state, const config::Config& config,
                     const PageInputs& inputs) {
  const config::AudioValues& a = state.audio;
  // Comparing each option with the same stored mode lets at most one button be selected. The
  // change carries the mode as a plain number, hence the cast.
  const auto compressor = [&](std::string label, config::CompressorMode mode) {
    return ChoiceOption{std::move(label),
                        SettingChange{SettingChange::Compressor{static_cast<std::uint8_t>(mode)}},
                        a.compressor == mode};
  };
  const EchoReport& echo = inputs.echo;
  // Built before the card because it needs the stored switch, the last echo report and whether a
  // call runs. The note is amber only when the guard is on and quietening, so a report left from
  // before the guard was switched off does not stand out.
  const std::string echo_line = echo_status_text(a.echo_guard, echo.quietening, echo.delay_ms,
                                                 echo.cancelling, echo.db_removed, state.in_voice);
  return card(
      "CLEANUP",
      {toggle_row("Noise filter",
                  "RNNoise removes fans, hum and most keyboard clatter before anything else.",
                  a.denoise, [](bool on) { return SettingChange{SettingChange::Denoise{on}}; }),
       toggle_row("Auto gain",
                  "Slowly brings your voice to the loudness everyone is levelled to, up to 12 dB "
                  "either way. Learns only while you speak.",
                  a.agc, [](bool on) { return SettingChange{SettingChange::Agc{on}}; }),
       choice_row("Compressor",
                  "Evens out laughs and shouts so you never blast anyone. Light keeps your voice "
                  "natural.",
                  {compressor("Off", config::CompressorMode::Off),
                   compressor("Light", config::CompressorMode::Light),
                   compressor("Strong", config::CompressorMode::Strong)}),
       toggle_row("Echo guard",
                  "Takes your speakers out of your mic and quietens what is left. Friends stop "
                  "hearing themselves.",
                  a.echo_guard,
                  [](bool on) { return SettingChange{SettingChange::EchoGuard{on}}; }),
       parts::note(echo_line, a.echo_guard && echo.quietening ? theme::AMBER : theme::MUTED),
       toggle_row("Audio debug mode",
                  "While you are in a call, Zarnu keeps the last 20 seconds of your microphone and "
                  "of what your speakers play (so friends' voices too) and sends them to this "
                  "server when echo is noticed or someone presses \"I hear echo\", so the owner "
                  "can find the cause. At most 5 recordings a day, deleted after 14 days.",
                  config.audio.debug_mode,
                  [](bool on) { return SettingChange{SettingChange::DebugMode{on}}; })});
}

// The mode decides which rows follow the buttons. Always has none, voice activity has the two
// speech sliders, push to talk has the key row, and push to mute has both the key row and the
// sliders.
Element sending_card(const PageState& state) {
  const config::AudioValues& a = state.audio;
  const auto mode = [&](std::string label, SendMode m) {
    return ChoiceOption{std::move(label),
                        SettingChange{SettingChange::SendMode{static_cast<std::uint8_t>(m)}},
                        a.send == m};
  };
  std::vector<Element> rows{
      toolkit::column<AppMsg>(
          {label_block("Send",
                       "Voice activity sends only while the noise filter hears speech; push to "
                       "talk only while you hold your key; push to mute like voice activity, but "
                       "never while you hold your key."),
           segmented({mode("Always", SendMode::Always),
                      mode("Voice activity", SendMode::VoiceActivity),
                      mode("Push to talk", SendMode::PushToTalk),
                      mode("Push to mute", SendMode::PushToMute)})})
          .spacing(8)
          .width(Fill)};

  // Inside the block below, a false `talk` can only mean push to mute, which is why each text
  // there has just two wordings.
  const bool talk = a.send == SendMode::PushToTalk;
  if (talk || a.send == SendMode::PushToMute) {
    // `key_capture` is one value shared with the shortcut slots, so at most one box on the page
    // asks for a key at a time.
    const bool capturing = state.key_capture == app::CAPTURE_PUSH_TO_TALK;
    const std::string hint =
        talk ? "Hold it to talk, even while a game has focus. Any key or a mouse button (Mouse "
               "4/5 work well); the game still gets it."
             : "Hold it to stay silent, even while a game has focus. Any key or a mouse button "
               "(Mouse 4/5 work well); the game still gets it.";
    // The prompt replaces the stored key while capturing. The key is tested before it is read, as
    // none may be set.
    Element box = capturing
                      ? key_box(std::string(PRESS_A_KEY), theme::ACCENT)
                      : key_box(a.ptt_key ? hotkey::key_name(*a.ptt_key) : "None", theme::TEXT);
    // One button does both jobs: it sends true to start a capture and false to cancel the running
    // one.
    rows.push_back(toolkit::row<AppMsg>(
                       {label_block("Key", hint), box,
                        parts::text_button(capturing ? "Cancel" : "Change",
                                           AppMsg::CapturePttKey{!capturing}, theme::ghost())})
                       .spacing(10)
                       .align_items(Align::Center));
    // At most one warning is shown, and unavailable global keys come first, since picking a key
    // would not help then. The missing key is not mentioned during a capture because the user is
    // just choosing one.
    std::optional<std::string> warning;
    if (state.key_hook_text) {
      warning = talk ? "Push to talk is unavailable here (" + *state.key_hook_text +
                           "), so Zarnu sends always instead."
                     : "Push to mute is unavailable here (" + *state.key_hook_text +
                           "): the key does nothing.";
    } else if (!a.ptt_key && !capturing) {
      warning = talk ? "No key yet: friends hear nothing until you pick one."
                     : "No key yet: pick one to silence your microphone while you hold it.";
    }
    if (warning) rows.push_back(parts::note(std::move(*warning), theme::DANGER));
  }

  // These are the two modes that rely on the speech detector, so its settings are hidden in the
  // others.
  if (a.send == SendMode::VoiceActivity || a.send == SendMode::PushToMute) {
    // The setting is a fraction and the text a rounded percentage: 0.35 reads "35 %". The slider
    // moves in steps of 0.05, five points each.
    rows.push_back(slider_block(
        "Sensitivity",
        "How sure the filter must be before it counts as speech. Higher cuts more breaths, risks "
        "clipped words.",
        fmt::format("{} %", std::lround(100 * a.vad_sensitivity)),
        {0.1f, 0.95f, 0.05f, a.vad_sensitivity,
         [](float v) { return SettingChange{SettingChange::VadSensitivity{v}}; }}));
    // Already in milliseconds, so the value is only rounded for the text: 249.6 reads "250 ms".
    rows.push_back(slider_block("Keep sending after speech", "So word endings are not cut.",
                                fmt::format("{} ms", std::lround(a.vad_hold_ms)),
                                {0, 1000, 50, a.vad_hold_ms, [](float v) {
                                   return SettingChange{SettingChange::VadHold{v}};
                                 }}));
  }
  return card("SENDING", std::move(rows));
}

// Draws one row for each entry of `SHORTCUT_ACTIONS`. The index of an entry is also its slot in
// `key_capture`, in the messages and in `SHORTCUT_ACTION_NAMES`, so the names must be as many and
// in the same order as the actions.
Element shortcuts_card(const PageState& state, const config::Config& config) {
  std::vector<Element> rows{parts::note(
      "Work anywhere while you are in voice, even while a game has focus; the game still gets "
      "the keys. Hold Ctrl, Shift or Alt with a key to keep it free for typing.",
      theme::MUTED)};
  bool any_set = false;
  // The counter is 8 bits wide, so the list may hold at most 255 actions; with 256 the counter
  // would wrap to 0 and the loop would not end.
  for (std::uint8_t slot = 0; slot < config::SHORTCUT_ACTIONS.size(); ++slot) {
    const auto& shortcut = config.shortcuts.slot(config::SHORTCUT_ACTIONS[slot]);
    // Collected over all slots for the warning after the loop.
    any_set = any_set || shortcut.has_value();
    const bool capturing = state.key_capture == slot;
    // Capturing wins over a stored shortcut, so a slot that is being changed shows the prompt and
    // not its old keys.
    Element box = capturing  ? key_box(std::string(PRESS_A_KEY), theme::ACCENT)
                  : shortcut ? key_box(hotkey::shortcut_label(*shortcut), theme::TEXT)
                             : key_box("None", theme::MUTED);
    // Cancel sends 255 where Change sends the slot. Slots end at 254 at the latest, so the two
    // cannot be mixed up.
    auto row =
        toolkit::row<AppMsg>(
            {toolkit::text(std::string(config::SHORTCUT_ACTION_NAMES[slot])).size(13).width(Fill),
             box,
             parts::text_button(capturing ? "Cancel" : "Change",
                                AppMsg::CaptureShortcut{capturing ? std::uint8_t{255} : slot},
                                theme::ghost())})
            .spacing(10)
            .align_items(Align::Center);
    // Clear is offered only when there is something to clear and no capture runs in this slot. An
    // empty shortcut in the change is what clears it. The button has to be added before the row
    // goes into `rows`.
    if (shortcut && !capturing)
      row.push(widgets::icon_button(widgets::icons::X, "Clear",
                                    parts::changed(SettingChange::Shortcut{slot, std::nullopt}),
                                    theme::IconButton::Plain));
    rows.push_back(row);
  }
  if (state.shortcut_notice) rows.push_back(parts::note(*state.shortcut_notice, theme::AMBER));
  // Without any shortcut set the missing global keys do not matter here, so the line stays away.
  if (any_set && state.key_hook_text)
    rows.push_back(parts::note("Shortcuts are unavailable here (" + *state.key_hook_text + ").",
                               theme::DANGER));
  return card("SHORTCUTS", std::move(rows));
}

// One gain feeds both the text and the slider: 0.75 reads "75%", and each step of 0.05 is 5
// points. A stored gain above 2 puts the knob at the right end.
Element level_card(const PageState& state) {
  const float gain = state.audio.input_gain;
  return card("LEVEL", {slider_block("Mic level",
                                     "Same slider as in the voice panel. 50 % is about \u221212 "
                                     "dB, 200 % about +12 dB.",
                                     percent_text(gain), {0, 2, 0.05f, gain, [](float v) {
                                                            return SettingChange{
                                                                SettingChange::InputGain{v}};
                                                          }})});
}

}  // namespace

// Stacks the cards from the device down to the level. The sending and shortcuts cards are tied
// through `state.key_capture`: starting a capture in one changes what the other may show. No card
// changes anything itself; each control only sends a message.
Element microphone_page(const PageState& state, const config::Config& config,
                        const PageInputs& inputs) {
  return toolkit::column<AppMsg>({devices_card(state, config, inputs),
                                  cleanup_card(state, config, inputs), sending_card(state),
                                  shortcuts_card(state, config), level_card(state)})
      .spacing(14)
      .width(Fill);
}

}  // namespace zarnu::ui::settings
