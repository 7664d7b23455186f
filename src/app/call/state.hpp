// The call: the call model, the engine's sender and the commands waiting for it, the own
// audio's devices and state, the ICE servers the engine is built from, and a friend's menu.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "net/proto/ids.hpp"
#include "voice/commands/voice_feed.hpp"
#include "voice/model/voice_model.hpp"

namespace zarnu::app::call {

// A friend's menu: where it was opened, for whom, and whether the pointer is over it.
struct FriendMenu {
  static constexpr std::uint8_t CALL_TILE = 0;
  static constexpr std::uint8_t VOICE_ROOM = 1;
  static constexpr std::uint8_t MEMBERS_RAIL = 2;
  static constexpr std::uint8_t CLOSED = 255;

  std::uint8_t place = CLOSED;
  net::proto::UserId user;
  bool hovered = false;

  bool open() const { return place != CLOSED; }
};

struct State {
  voice::model::VoiceModel voice;
  std::shared_ptr<voice::commands::CommandSender> voice_sender;  // once the engine runs
  voice::commands::PendingCommands pending_cmds;                 // until then
  std::optional<voice::commands::event::MicMeter> mic_meter;     // the last meter reading
  bool audio_running = false;
  std::optional<std::string> audio_error;  // the last device-open failure
  config::IceSettings ice_settings;
  config::IceConfig ice_config;  // the voice engine is built from this
  bool server_ice_seen = false;  // "ready" has offered the server's ICE servers
  config::DeviceChoice device_choice;
  bool monitor_on = false;  // the settings page's microphone meter runs
  bool levels_folded = false;
  bool debug_mode = false;
  bool ice_refresh_pending = false;  // ICE settings changed in a call: rebuilt on leaving
  FriendMenu friend_menu;

  // Relay forced, no TURN server named by the user, and the server's list not here yet:
  // the engine would only fail, so it starts once "ready" has come.
  bool waits_for_server_ice() const {
    return ice_config.force_relay && !ice_config.turn && ice_settings.stun.empty() &&
           !ice_settings.turn_url && !server_ice_seen;
  }
};

}  // namespace zarnu::app::call
