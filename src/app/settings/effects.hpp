// One settings change applied to the live settings and the call model: what it stored,
// the engine commands that make it audible, and what else the change touches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/setting_change.hpp"
#include "config/config.hpp"
#include "voice/model/voice_model.hpp"

namespace zarnu::app::settings {

struct SettingEffects {
  voice::model::VoiceActions commands;  // the call model's, in order
  std::optional<std::string> notice;  // the shortcut assignment's notice
  bool scale_changed = false;
  float scale = 1.0f;
  std::optional<config::EncoderTarget> quality;  // for a running stream of ours
  bool save = false;                             // write the settings file now
  bool engine_values = false;                    // rebuild the engine's device choice
  bool reopen_audio = false;                     // ... and reopen the open audio with it
  bool ice_changed = false;
  std::optional<bool> error_reports;
  std::optional<bool> close_to_tray;
  std::optional<bool> share_activity;
  std::optional<bool> game_audio;
  std::optional<bool> boost;
  std::optional<bool> debug_mode;
  std::optional<config::CodecChoice> codec;
};

// Stores the change (clamped) in `config`, the call's audio values through `model`'s
// setters, and copies the model's values back into the audio settings.
SettingEffects push_to_engine(config::Config& config, voice::model::VoiceModel& model,
                              const app::SettingChange& change);

// One section (0 microphone, 1 friends' audio, 2 network, 3 streaming, 4 app) back to
// its defaults; other sections are left as they are.
SettingEffects reset_section(config::Config& config, voice::model::VoiceModel& model,
                             std::uint8_t section);

// The text without leading and trailing white space; empty gives none.
std::optional<std::string> trimmed_or_none(std::string_view text);

}  // namespace zarnu::app::settings
