/*
 * Turns one settings change into stored values plus a list of what the caller still has to do.
 * `push_to_engine` starts an empty `SettingEffects`, lets `apply` pick the handler for the
 * change's kind, and then copies the call model's audio values back into the config. Handlers for
 * call audio mostly go through the model's setters and collect the returned actions in `commands`;
 * the others write the config directly and raise flags or fill optionals. `reset_section` does the
 * same for a whole section of defaults, and `apply` uses it for both reset kinds. Out-of-range
 * numbers are ignored, clamped or snapped in many handlers.
 */
#include "app/settings/effects.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "app/handlers.hpp"
#include "hotkey/bindings.hpp"
#include "text/unicode.hpp"

namespace zarnu::app::settings {

namespace {

using app::Overloaded;
using app::SettingChange;
using config::ShortcutAction;

// Adds at the end, so actions from several setters stay in the order the setters were called.
// `more` is taken by value, which is why its elements can be moved out.
void append(voice::model::VoiceActions& to, voice::model::VoiceActions more) {
  for (auto& c : more) to.push_back(std::move(c));
}

// Rounded to a whole number, negative and NaN giving 0, saturating at `max`.
std::uint64_t rounded(float value, std::uint64_t max) {
  // Written as a negated comparison because every comparison with NaN is false: `value <= 0.0f`
  // would let NaN through to the cast.
  if (!(value > 0.0f)) return 0;
  const double r = std::round(double(value));
  // The limit is tested before the cast, since converting a double that does not fit the integer
  // type is undefined. Infinity therefore gives `max`. Halves round away from zero: 4.5 gives 5.
  return r >= double(max) ? max : static_cast<std::uint64_t>(r);
}

// Indexes the name table with the enumerator's number and does no range check, so the action has
// to be a valid one. `assign_shortcut` rejects slots above 3 before it gets here.
constexpr std::string_view slot_name(ShortcutAction action) {
  return config::SHORTCUT_ACTION_NAMES[static_cast<std::size_t>(action)];
}

// A shortcut without any of these is a bare key, the only form that can clash with the
// push-to-talk key in `assign_shortcut`.
bool has_modifier(const config::Shortcut& s) {
  return s.ctrl || s.shift || s.alt;
}

// Ends in one of four ways: an unknown slot changes nothing, no shortcut clears the slot, a clash
// with push-to-talk only leaves a notice, and otherwise the shortcut is stored. `save` is raised
// only where the config was written.
void assign_shortcut(config::Config& config, const voice::model::VoiceModel& model,
                     const SettingChange::Shortcut& change, SettingEffects& fx) {
  if (change.slot > 3) return;  // no such slot: nothing stored
  const auto slot = static_cast<ShortcutAction>(change.slot);
  if (!change.shortcut) {
    config.shortcuts.assign(slot, std::nullopt);
    fx.save = true;
    return;
  }
  const config::Shortcut& k = *change.shortcut;
  // Only a bare key is refused. With push-to-talk on F5, plain F5 is turned down but Ctrl+F5 is
  // accepted. The key is read from the model, which holds the current one during a change; the
  // config gets its copy only at the end of `push_to_engine`.
  if (!has_modifier(k) && model.audio().ptt_key && k.key == *model.audio().ptt_key) {
    fx.notice = fmt::format("{} is your push-to-talk key; pick another key or add Ctrl, Shift "
                            "or Alt.",
                            hotkey::shortcut_label(k));
    return;
  }
  // `assign` returns the action that held this shortcut before, if there was one, and the notice
  // then tells the user which action lost it. An assignment without such a move gives no notice.
  if (const auto moved = config.shortcuts.assign(slot, k))
    fx.notice = fmt::format("{} moved from {} to {}.", hotkey::shortcut_label(k),
                            slot_name(*moved), slot_name(slot));
  fx.save = true;
}

// Splits at commas and drops blank pieces, keeping order and duplicates. "a, ,b" gives "a" and
// "b"; an empty text gives an empty list.
std::vector<std::string> stun_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    if (auto piece = trimmed_or_none(text.substr(start, end - start))) out.push_back(*piece);
    if (comma == std::string_view::npos) break;
    // After a trailing comma `start` equals the text's size. `substr` allows that position and
    // yields an empty piece, which is dropped, and the next search finds no comma and ends the
    // loop.
    start = comma + 1;
  }
  return out;
}

// The cue switch at `slot` in the settings file's order; none past the ninth.
bool* cue_slot(config::CueSwitches& c, std::uint8_t slot) {
  // The order here is the meaning of `Cue::slot`, so reordering these pointers would make a slot
  // flip a different switch. They point into `c`, so the result is valid only as long as `c` is.
  bool* const slots[] = {&c.my_joins, &c.friend_joins, &c.friend_live, &c.mute,       &c.deafen,
                         &c.push_to_talk, &c.messages,   &c.connection,  &c.links};
  return slot < std::size(slots) ? slots[slot] : nullptr;
}

// The model's setter takes a whole `Tuning`, so one changed slider needs a copy of the current
// values with just that field replaced. The pointer to member says which one.
config::Tuning with(const config::Tuning& t, float config::Tuning::*field, float value) {
  config::Tuning out = t;
  out.*field = value;
  return out;
}

// Has one handler per alternative of `SettingChange::Kind` and no catch-all, so a kind added to
// the variant without a handler here does not compile. Expects `fx` to be fresh, as some handlers
// assign to it outright.
void apply(config::Config& config, voice::model::VoiceModel& model, const SettingChange& change,
           SettingEffects& fx) {
  config::AudioSettings& audio = config.audio;
  config::StreamSettings& stream = config.stream;
  voice::model::VoiceActions& cmds = fx.commands;
  // Starts from the model's tuning rather than the config's, so the other fields keep the values
  // the call is using now.
  const auto tuning = [&](float config::Tuning::*field, float value) {
    append(cmds, model.set_tuning(with(model.audio().tuning, field, value)));
  };
  // Computes the target from the stream settings as they are when it is called, so handlers must
  // store their new value first.
  const auto quality = [&] { fx.quality = stream.encoder_target(); };
  std::visit(
      Overloaded{
          [&](const SettingChange::InputDevice& c) {
            audio.input = c.value;
            fx.engine_values = fx.reopen_audio = fx.save = true;
          },
          [&](const SettingChange::OutputDevice& c) {
            audio.output = c.value;
            fx.engine_values = fx.reopen_audio = fx.save = true;
          },
          [&](const SettingChange::Denoise& c) {
            append(cmds, model.set_denoise(c.value));
            fx.save = true;
          },
          [&](const SettingChange::Agc& c) {
            append(cmds, model.set_agc(c.value));
            fx.save = true;
          },
          [&](const SettingChange::Compressor& c) {
            // An 8-bit index beyond the enumeration is skipped before the cast, leaving the old
            // mode in place. The other choice settings guard their casts the same way, each with
            // its own last index.
            if (c.value <= 2)
              append(cmds, model.set_compressor(static_cast<config::CompressorMode>(c.value)));
            fx.save = true;
          },
          [&](const SettingChange::EchoGuard& c) {
            append(cmds, model.set_echo_guard(c.value));
            fx.save = true;
          },
          [&](const SettingChange::DebugMode& c) {
            audio.debug_mode = c.value;
            fx.debug_mode = c.value;
            fx.save = true;
          },
          [&](const SettingChange::SendMode& c) {
            if (c.value <= 3)
              append(cmds, model.set_send_mode(static_cast<config::SendMode>(c.value)));
            fx.save = true;
          },
          [&](const SettingChange::PushToTalkKey& c) {
            // The model's setter contributes no actions here. The key reaches the config through
            // the copy at the end of `push_to_engine`.
            model.set_ptt_key(c.value);
            fx.save = true;
          },
          [&](const SettingChange::Shortcut& c) { assign_shortcut(config, model, c, fx); },
          [&](const SettingChange::VadSensitivity& c) {
            // The setter takes sensitivity and hold together, so each of the two handlers passes
            // the model's current value for the other one. Neither raises `save`: the new value is
            // kept in memory, but this change does not ask for the file to be written.
            append(cmds, model.set_vad(c.value, model.audio().vad_hold_ms));
          },
          [&](const SettingChange::VadHold& c) {
            append(cmds, model.set_vad(model.audio().vad_sensitivity, c.value));
          },
          [&](const SettingChange::InputGain& c) { append(cmds, model.set_input_gain(c.value)); },
          [&](const SettingChange::Normalize& c) {
            append(cmds, model.set_normalize(c.value));
            fx.save = true;
          },
          [&](const SettingChange::Leveling& c) {
            if (c.value <= 2)
              append(cmds, model.set_leveling(static_cast<config::LevelingMode>(c.value)));
            fx.save = true;
          },
          [&](const SettingChange::TuningTarget& c) {
            tuning(&config::Tuning::target_dbfs, c.value);
            fx.save = true;
          },
          [&](const SettingChange::TuningMaxCorrection& c) {
            tuning(&config::Tuning::max_correction_db, c.value);
          },
          [&](const SettingChange::TuningSlew& c) {
            tuning(&config::Tuning::slew_db_per_s, c.value);
          },
          [&](const SettingChange::BoostDb& c) {
            append(cmds, model.set_boost(c.value));
            fx.save = true;
          },
          [&](const SettingChange::TuningCeiling& c) {
            tuning(&config::Tuning::limiter_ceiling_dbfs, c.value);
          },
          [&](const SettingChange::TuningSpeakThreshold& c) {
            tuning(&config::Tuning::speak_threshold_dbfs, c.value);
          },
          [&](const SettingChange::TuningSpeakHold& c) {
            tuning(&config::Tuning::speak_hold_ms, c.value);
          },
          [&](const SettingChange::OutputGain& c) { append(cmds, model.set_output_gain(c.value)); },
          [&](const SettingChange::FriendVolume& c) {
            append(cmds, model.set_friend_volume(c.user, c.value));
            // Only a return to the normal volume asks for a write at once; for other values `save`
            // stays false.
            fx.save = c.value == 1.0f;
          },
          [&](const SettingChange::FriendMuted& c) {
            append(cmds, model.set_friend_muted(c.user, c.value));
            fx.save = true;
          },
          [&](const SettingChange::FriendLeveling& c) {
            append(cmds, model.set_friend_leveling(c.user, c.value));
            fx.save = true;
          },
          [&](const SettingChange::Sounds& c) {
            append(cmds, model.set_sounds(c.value));
            fx.save = true;
          },
          [&](const SettingChange::SoundsVolume& c) {
            // The control shows percent and the model takes a factor: 80 becomes 0.8.
            append(cmds, model.set_sounds_volume(c.value / 100.0f));
          },
          [&](const SettingChange::Cue& c) {
            if (bool* s = cue_slot(audio.cue_switches, c.slot)) *s = c.value;
            fx.save = true;
          },
          [&](const SettingChange::JitterMode& c) {
            if (c.value <= 1) {
              audio.jitter_mode = static_cast<config::JitterSetting>(c.value);
              // Passes the stored depth along, so switching to fixed takes up the last depth in
              // frames.
              append(cmds, model.set_jitter(c.value == 1, audio.jitter));
            }
            fx.engine_values = fx.save = true;
          },
          [&](const SettingChange::JitterDepthMs& c) {
            // One frame is 10 ms. 45 ms gives 4.5, rounded to 5 frames; 0, negative or NaN gives 0
            // and is raised to 1; anything above 200 ms stays at 20.
            const std::uint64_t frames = std::clamp<std::uint64_t>(rounded(c.value / 10.0f, 20), 1, 20);
            audio.jitter = frames;
            append(cmds, model.set_jitter(true, frames));
            fx.engine_values = true;
          },
          [&](const SettingChange::Stun& c) {
            config.ice.stun = stun_list(c.value);
            fx.ice_changed = fx.save = true;
          },
          [&](const SettingChange::TurnUrl& c) {
            // Blank text is stored as no value rather than as an empty string.
            config.ice.turn_url = trimmed_or_none(c.value);
            fx.ice_changed = fx.save = true;
          },
          [&](const SettingChange::TurnUsername& c) {
            config.ice.turn_username = trimmed_or_none(c.value);
            fx.ice_changed = fx.save = true;
          },
          [&](const SettingChange::TurnCredential& c) {
            // Kept in the credential store by the settings file's writer, never in the file.
            const auto text = trimmed_or_none(c.value.expose());
            // Blank text removes the credential; other text is wrapped as a secret again after
            // trimming.
            config.ice.turn_credential =
                text ? std::optional<config::SecretText>(config::SecretText{platform::Secret(*text)})
                     : std::nullopt;
            fx.ice_changed = fx.save = true;
          },
          [&](const SettingChange::ForceRelay& c) {
            config.ice.force_relay = c.value;
            fx.ice_changed = fx.save = true;
          },
          [&](const SettingChange::StreamResolution& c) {
            if (c.value <= 3) stream.resolution = static_cast<config::ResolutionCap>(c.value);
            quality();
            fx.save = true;
          },
          [&](const SettingChange::StreamFps& c) {
            // Just two rates exist: 30 is kept, and any other number becomes 60.
            stream.fps = c.value == 30 ? 30 : 60;
            quality();
            fx.save = true;
          },
          [&](const SettingChange::StreamMaxMbps& c) {
            const std::uint64_t mbps = rounded(c.value, 1000);
            // Whole megabits are turned into kilobits and held between 2000 and 30000: 12.5 rounds
            // to 13 and gives 13000, 1 is raised to 2000, and 50 is cut to 30000. `rounded` stops
            // at 1000, so the product cannot overflow.
            stream.max_kbps_per_viewer =
                static_cast<std::uint32_t>(std::clamp<std::uint64_t>(mbps * 1000, 2000, 30000));
            stream.cap_set.value = true;
            quality();
          },
          [&](const SettingChange::ViewerFullscreen& c) {
            stream.viewer.fullscreen = c.value;
            fx.save = true;
          },
          [&](const SettingChange::ViewerRememberWindow& c) {
            stream.viewer.remember_window = c.value;
            fx.save = true;
          },
          [&](const SettingChange::ViewerShowStats& c) {
            stream.viewer.show_stats = c.value;
            fx.save = true;
          },
          [&](const SettingChange::ViewerDelayMs& c) {
            // Whole milliseconds from 0 to 500; NaN and negative values give 0.
            stream.viewer.delay_ms = static_cast<std::uint32_t>(rounded(c.value, 500));
          },
          [&](const SettingChange::ViewerDelayAuto& c) {
            stream.viewer.delay_auto = c.value.value_or(false);
            fx.save = true;
          },
          [&](const SettingChange::GameAudio& c) {
            stream.game_audio = c.value;
            fx.game_audio = c.value;
            fx.save = true;
          },
          [&](const SettingChange::StreamCodec& c) {
            if (c.value <= 2) {
              stream.codec = static_cast<config::CodecChoice>(c.value);
              fx.codec = stream.codec;
            }
            fx.save = true;
          },
          [&](const SettingChange::StreamBoost& c) {
            stream.boost = c.value;
            fx.boost = c.value;
            fx.save = true;
          },
          [&](const SettingChange::ViewerVolumePct& c) {
            // NaN is replaced first because `std::clamp` would pass it through. Otherwise percent
            // becomes a factor of at most 2: 150 gives 1.5 and 250 gives 2.0.
            const float v = std::isnan(c.value) ? 0.8f : c.value / 100.0f;
            stream.viewer.volume = std::clamp(v, 0.0f, 2.0f);
          },
          [&](const SettingChange::CloseToTray& c) {
            config.close_to_tray = c.value;
            fx.close_to_tray = c.value;
            fx.save = true;
          },
          [&](const SettingChange::NativeFrame& c) {
            config.native_frame = c.value;
            fx.save = true;
          },
          [&](const SettingChange::FlashTaskbar& c) {
            config.flash_taskbar = c.value;
            fx.save = true;
          },
          [&](const SettingChange::KeepAwakeInCall& c) {
            config.keep_awake_in_call = c.value;
            fx.save = true;
          },
          [&](const SettingChange::ShareActivity& c) {
            config.share_activity = c.value;
            fx.share_activity = c.value;
            fx.save = true;
          },
          [&](const SettingChange::ErrorReports& c) {
            config.error_reports = c.value;
            fx.error_reports = c.value;
            fx.save = true;
          },
          [&](const SettingChange::ShowActivity& c) {
            config.show_activity = c.value;
            fx.save = true;
          },
          [&](const SettingChange::UiScale& c) {
            config.ui_scale = config::snap_ui_scale(c.value);
            fx.scale_changed = true;
            // Reports the snapped scale, not the requested one, so what is shown matches what is
            // stored.
            fx.scale = config.ui_scale;
          },
          [&](const SettingChange::Rows& c) {
            if (c.value <= 2) config.rows = static_cast<config::RowSize>(c.value);
            fx.save = true;
          },
          [&](const SettingChange::Sidebar& c) {
            if (c.value <= 1) config.sidebar = static_cast<config::Sidebar>(c.value);
            fx.save = true;
          },
          [&](const SettingChange::ResetSection& c) {
            // Replaces the effects as a whole, including `save`, which stays false for an unknown
            // section.
            fx = reset_section(config, model, c.section);
          },
          [&](const SettingChange::ResetAll&) {
            // Merges the sections' effects by hand: commands are joined in section order, flags
            // are or-ed, and an optional overwrites only when it is set, so a later section cannot
            // erase an earlier one's value. An effect newly set in `reset_section` must be merged
            // here too, or a full reset would drop it.
            for (std::uint8_t section = 0; section <= 4; ++section) {
              SettingEffects one = reset_section(config, model, section);
              append(fx.commands, std::move(one.commands));
              fx.engine_values = fx.engine_values || one.engine_values;
              fx.reopen_audio = fx.reopen_audio || one.reopen_audio;
              fx.ice_changed = fx.ice_changed || one.ice_changed;
              if (one.close_to_tray) fx.close_to_tray = one.close_to_tray;
              if (one.quality) fx.quality = one.quality;
              // A running stream must not disagree with the saved settings afterwards.
              if (one.game_audio) fx.game_audio = one.game_audio;
              if (one.codec) fx.codec = one.codec;
              if (one.scale_changed) fx.scale_changed = true, fx.scale = one.scale;
            }
            fx.save = true;
          },
      },
      change.kind);
}

}  // namespace

// Returns an owned copy, so the result does not depend on the buffer behind `text`.
std::optional<std::string> trimmed_or_none(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

SettingEffects push_to_engine(config::Config& config, voice::model::VoiceModel& model,
                              const app::SettingChange& change) {
  SettingEffects fx;
  apply(config, model, change, fx);
  // Has to come after `apply`: handlers that only call model setters leave the config's audio
  // values out of date until this copy. It runs for every kind, including changes that were
  // refused.
  config.audio.store_engine_values(model.audio());
  return fx;
}

// Writes defaults to the config and the model and reports the effects. It does not copy the
// model's values back into the config's audio settings; `push_to_engine` does that when the reset
// arrives as a change, and a direct caller has to see to it itself.
SettingEffects reset_section(config::Config& config, voice::model::VoiceModel& model,
                             std::uint8_t section) {
  SettingEffects fx;
  fx.save = true;
  voice::model::VoiceActions& cmds = fx.commands;
  config::AudioSettings& audio = config.audio;
  switch (section) {
    case 0: {
      // With both devices already at the system default there is nothing to switch, so the open
      // audio is not reopened.
      if (audio.input || audio.output) {
        audio.input.reset();
        audio.output.reset();
        fx.engine_values = fx.reopen_audio = true;
      }
      append(cmds, model.set_denoise(true));
      append(cmds, model.set_agc(true));
      append(cmds, model.set_compressor(config::CompressorMode::Light));
      append(cmds, model.set_echo_guard(true));
      append(cmds, model.set_send_mode(config::SendMode::Always));
      model.set_ptt_key(std::nullopt);
      append(cmds, model.set_vad(0.6f, 300.0f));
      append(cmds, model.set_input_gain(1.0f));
      config.shortcuts = config::Shortcuts{};
      break;
    }
    case 1: {
      append(cmds, model.set_normalize(true));
      append(cmds, model.set_leveling(config::LevelingMode::Off));
      append(cmds, model.set_tuning(config::Tuning{}));
      append(cmds, model.set_boost(6.0f));
      append(cmds, model.set_output_gain(1.0f));
      append(cmds, model.set_sounds(true));
      append(cmds, model.set_sounds_volume(1.0f));
      audio.cue_switches = config::CueSwitches{};
      // The ids are collected before any setter runs, because the setters may change the very
      // containers being walked, which could invalidate the loops' iterators.
      std::vector<net::proto::UserId> with_volume, muted;
      for (const auto& [id, v] : model.audio().friend_volumes) with_volume.push_back({id});
      for (const auto id : model.audio().muted_friends) muted.push_back({id});
      for (const auto user : with_volume) append(cmds, model.set_friend_volume(user, 1.0f));
      for (const auto user : muted) append(cmds, model.set_friend_muted(user, false));
      break;
    }
    case 2:
      // Four frames of 10 ms, so 40 ms. The config and the model are both given the same depth and
      // the automatic mode.
      audio.jitter = 4;
      audio.jitter_mode = config::JitterSetting::Auto;
      append(cmds, model.set_jitter(false, 4));
      fx.engine_values = true;
      config.ice = config::IceSettings{};
      fx.ice_changed = true;
      break;
    case 3: {
      config::StreamSettings& s = config.stream;
      // Fields are copied one by one, so a stream setting not named here keeps its value.
      const config::StreamSettings defaults;
      s.max_kbps_per_viewer = defaults.max_kbps_per_viewer;
      s.cap_set = defaults.cap_set;
      s.game_audio = defaults.game_audio;
      s.codec = defaults.codec;
      s.resolution = defaults.resolution;
      s.fps = defaults.fps;
      s.viewer = defaults.viewer;
      // Taken after the fields above are back at their defaults, so a running stream gets the
      // target that matches them.
      fx.quality = s.encoder_target();
      fx.game_audio = s.game_audio;
      fx.codec = s.codec;
      break;
    }
    case 4: {
      // `config` also holds the audio, shortcut, network and stream settings, so assigning the
      // defaults as a whole would reset the other sections as well.
      const config::Config defaults;
      config.close_to_tray = defaults.close_to_tray;
      config.native_frame = defaults.native_frame;
      config.flash_taskbar = defaults.flash_taskbar;
      config.keep_awake_in_call = defaults.keep_awake_in_call;
      config.show_activity = defaults.show_activity;
      config.ui_scale = defaults.ui_scale;
      config.rows = defaults.rows;
      config.sidebar = defaults.sidebar;
      fx.close_to_tray = config.close_to_tray;
      // Raised even if the scale was already the default, so the caller may be told to apply a
      // scale it already has.
      fx.scale_changed = true;
      fx.scale = config.ui_scale;
      break;
    }
    default:
      fx.save = false;  // no such section
      break;
  }
  return fx;
}

}  // namespace zarnu::app::settings
