// Friends' audio: levelling, the mix, event sounds, the speaking indicator and the
// per-friend volumes.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>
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

constexpr std::size_t PLAY = 24;

struct CueRow {
  bool config::CueSwitches::*flag;
  std::string_view label;
  std::string_view hint;
};
constexpr std::array<CueRow, 9> CUES = {{
    {&config::CueSwitches::my_joins, "You join or leave", "Your own join and leave chimes."},
    {&config::CueSwitches::friend_joins, "Friends join or leave",
     "Friends coming and going in your voice channel."},
    {&config::CueSwitches::friend_live, "A friend goes live",
     "Someone in your channel starts sharing a game."},
    {&config::CueSwitches::mute, "Mute and unmute", "Your microphone switching off and on."},
    {&config::CueSwitches::deafen, "Deafen and undeafen", "Heard even while deafened."},
    {&config::CueSwitches::push_to_talk, "Push-to-talk key",
     "A soft tick when the key goes down and up."},
    {&config::CueSwitches::messages, "New messages",
     "A soft ping when a friend writes while Zarnu is in the background, in voice or not."},
    {&config::CueSwitches::connection, "Connection lost and back",
     "In voice, when the connection to the server drops and when it returns."},
    {&config::CueSwitches::links, "Friend connected",
     "A soft blip when a friend's voice link is up (a moment after they join), a lower one when "
     "it drops and reconnects."},
}};

// The friend's volume differs from 1.0 by more than 2^-23.
bool off_unity(float volume) {
  return std::fabs(volume - 1.0f) > 1.0f / (1 << 23);
}

Element levelling_card(const config::AudioValues& a) {
  const auto leveling = [&](std::string label, config::LevelingMode mode) {
    return ChoiceOption{std::move(label),
                        SettingChange{SettingChange::Leveling{static_cast<std::uint8_t>(mode)}},
                        a.leveling == mode};
  };
  const auto target = [&](std::string label, float dbfs) {
    return ChoiceOption{std::move(label), SettingChange{SettingChange::TuningTarget{dbfs}},
                        a.tuning.target_dbfs == dbfs};
  };
  return card(
      "LEVELLING",
      {toggle_row("Auto-level friends",
                  "Quiet friends up, loud friends down, before your sliders. Learns from speech "
                  "only, never from noise.",
                  a.normalize, [](bool on) { return SettingChange{SettingChange::Normalize{on}}; }),
       choice_row("Even out shouts",
                  "Brings each friend's laughs and shouts down toward the rest of their voice. "
                  "Gentle catches real shouts only; Firm evens out loud speech too. Right-click a "
                  "friend to give them their own.",
                  {leveling("Off", config::LevelingMode::Off),
                   leveling("Gentle", config::LevelingMode::Gentle),
                   leveling("Firm", config::LevelingMode::Firm)}),
       choice_row("Target loudness", "Where levelled voices sit. Normal is \u221220 dBFS.",
                  {target("Quieter", -23.0f), target("Normal", -20.0f), target("Louder", -17.0f)}),
       slider_block("Max correction", "Caps how far a bad microphone gets lifted or tamed.",
                    fmt::format("\u00B1{} dB", std::lround(a.tuning.max_correction_db)),
                    {0, 12, 1, a.tuning.max_correction_db,
                     [](float v) { return SettingChange{SettingChange::TuningMaxCorrection{v}}; }}),
       slider_block("Speed",
                    "How fast the gain follows a change. Slow is invisible, fast can pump.",
                    fmt::format("{} dB/s", std::lround(a.tuning.slew_db_per_s)),
                    {2, 12, 1, a.tuning.slew_db_per_s,
                     [](float v) { return SettingChange{SettingChange::TuningSlew{v}}; }})});
}

Element mix_card(const config::AudioValues& a) {
  const auto boost = [&](std::string label, float db) {
    return ChoiceOption{std::move(label), SettingChange{SettingChange::BoostDb{db}},
                        a.boost_db == db};
  };
  return card(
      "MIX",
      {choice_row("Friends over game audio", "Extra gain behind the Volume slider's 100 %.",
                  {boost("+0 dB", 0.0f), boost("+6 dB", 6.0f), boost("+12 dB", 12.0f)}),
       slider_block("Limiter ceiling", "The mix never peaks above this, however many people talk.",
                    fmt::format("{:.1f} dBFS", a.tuning.limiter_ceiling_dbfs),
                    {-6, -0.5f, 0.5f, a.tuning.limiter_ceiling_dbfs,
                     [](float v) { return SettingChange{SettingChange::TuningCeiling{v}}; }}),
       slider_block("Volume", "Same slider as in the voice panel.", percent_text(a.output_gain),
                    {0, 2, 0.05f, a.output_gain,
                     [](float v) { return SettingChange{SettingChange::OutputGain{v}}; }})});
}

Element sounds_card(const config::AudioValues& a, const config::CueSwitches& cues) {
  std::vector<Element> rows{toggle_row(
      "Event sounds",
      "A chime when you or a friend joins or leaves, a tick for mute, deafen and the push-to-talk "
      "key, a ping for messages while Zarnu is in the background. Silent while deafened, apart "
      "from deafen and the connection sounds.",
      a.sounds, [](bool on) { return SettingChange{SettingChange::Sounds{on}}; })};
  if (a.sounds) {
    for (std::uint8_t slot = 0; slot < CUES.size(); ++slot) {
      const CueRow& cue = CUES[slot];
      rows.push_back(toolkit::container(
                         toggle_row(std::string(cue.label), std::string(cue.hint), cues.*cue.flag,
                                    [slot](bool on) {
                                      return SettingChange{SettingChange::Cue{slot, on}};
                                    }))
                         .padding({0, 0, 0, 16})
                         .width(Fill));
    }
  }
  rows.push_back(slider_block("Volume", "Under your Volume slider, like everything you hear.",
                              percent_text(a.sounds_volume),
                              {0, 100, 5, 100 * a.sounds_volume, [](float v) {
                                 return SettingChange{SettingChange::SoundsVolume{v}};
                               }}));
  auto play =
      toolkit::button<AppMsg>(
          toolkit::row<AppMsg>({widgets::icon(PLAY).size(12), toolkit::text("Play").size(12)})
              .spacing(6)
              .align_items(Align::Center))
          .padding({5, 12})
          .style(theme::ghost())
          .on_press_maybe(a.sounds ? std::optional<AppMsg>(AppMsg::PreviewCue{}) : std::nullopt);
  rows.push_back(
      toolkit::row<AppMsg>(
          {label_block("Preview", "The join chime through the chosen speakers, in voice or not."),
           play})
          .spacing(16)
          .align_items(Align::Center));
  return card("SOUNDS", std::move(rows));
}

Element speaking_card(const config::AudioValues& a) {
  return card(
      "SPEAKING INDICATOR",
      {slider_block(
           "Lights up above", "Measured after levelling, so a quiet friend still lights up.",
           fmt::format("{} dBFS", std::lround(a.tuning.speak_threshold_dbfs)),
           {-50, -20, 1, a.tuning.speak_threshold_dbfs,
            [](float v) { return SettingChange{SettingChange::TuningSpeakThreshold{v}}; }}),
       slider_block("Stays lit for", "Bridges the gaps between words.",
                    fmt::format("{} ms", std::lround(a.tuning.speak_hold_ms)),
                    {100, 1000, 50, a.tuning.speak_hold_ms,
                     [](float v) { return SettingChange{SettingChange::TuningSpeakHold{v}}; }})});
}

Element friend_row(const app::User& user, const config::AudioValues& a) {
  const auto entry = a.friend_volumes.find(user.id.value);
  const float volume = entry == a.friend_volumes.end() ? 1.0f : entry->second;
  const app::UserId id = user.id;
  auto row =
      toolkit::row<AppMsg>(
          {toolkit::text(user.username).size(13).width(Fixed(96)),
           toolkit::slider<AppMsg>(0, 2, std::isfinite(volume) ? std::clamp(volume, 0.0f, 2.0f) : 1)
               .step(0.05f)
               .width(Fill)
               .height(10)
               .on_change([id](float v) -> AppMsg {
                 return parts::changed(SettingChange::FriendVolume{id, v});
               })
               .on_release(AppMsg::SaveSettings{}),
           toolkit::text(percent_text(volume)).size(12).width(Fixed(44))})
          .spacing(12)
          .align_items(Align::Center);
  if (off_unity(volume)) {
    row.push(toolkit::button<AppMsg>(toolkit::text("reset").size(11))
                 .padding({2, 6})
                 .style(theme::ghost())
                 .on_press(parts::changed(SettingChange::FriendVolume{id, 1.0f})));
  } else {
    row.push(toolkit::space().width(Fixed(44)));
  }
  row.push(toolkit::checkbox<AppMsg>("Mute for me", a.muted_friends.contains(id.value))
               .size(16)
               .spacing(8)
               .text_size(12)
               .on_toggle([id](bool on) -> AppMsg {
                 return parts::changed(SettingChange::FriendMuted{id, on});
               }));
  return row;
}

Element per_friend_card(const PageState& state, const config::AudioValues& a) {
  std::vector<Element> rows;
  const app::UserId me = state.me.id;
  for (const app::User& user : state.users)
    if (user.id != me) rows.push_back(friend_row(user, a));
  if (rows.empty()) rows.push_back(parts::note("No friends registered yet.", theme::MUTED));
  rows.push_back(parts::note(
      "Remembered per friend, offline ones included. \"Mute for me\" silences a friend for you "
      "only; nobody else sees it. Right-click a friend in the sidebar or the member list for the "
      "same controls.",
      theme::MUTED));
  return card("PER-FRIEND VOLUME", std::move(rows));
}

}  // namespace

Element friends_audio_page(const PageState& state, const config::Config& config) {
  const config::AudioValues& a = state.audio;
  return toolkit::column<AppMsg>({levelling_card(a), mix_card(a),
                                  sounds_card(a, config.audio.cue_switches), speaking_card(a),
                                  per_friend_card(state, a)})
      .spacing(14)
      .width(Fill);
}

}  // namespace zarnu::ui::settings
