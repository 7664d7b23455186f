// The call as the main window's views read it, until the voice engine and its call model
// exist: idle, holding the audio values the engine is given. Its setters keep those values
// and yield the engine commands that make a change audible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/audio_settings.hpp"
#include "net/proto/ids.hpp"

namespace zarnu::app {

// A command for the voice engine. Its kinds come with the engine; until then a command is
// its kind's name and its numbers, which is all that is logged when it is dropped.
struct VoiceCmd {
  std::string kind;
  std::vector<double> args;

  bool operator==(const VoiceCmd&) const = default;
};

using VoiceCmds = std::vector<VoiceCmd>;

struct CallModel {
  enum class State : std::uint8_t { Idle, Joining, InCall };

  State state = State::Idle;
  std::optional<net::proto::ChannelId> channel;
  std::vector<net::proto::UserId> members;  // in room order
  config::AudioValues audio;
  std::optional<std::string> voice_notice;
  bool push_held = false;
  bool push_ready = false;

  bool idle() const { return state == State::Idle; }
  bool in_call() const { return state == State::InCall; }

  // The microphone is silenced when muted or deafened, or by the push key's state in the
  // two push modes.
  bool silenced() const;
  // The voice-activity command's numbers: on (0/1), sensitivity, hold in 10 ms frames.
  VoiceCmd vad_command() const;
  float friend_volume(net::proto::UserId user) const;
  bool is_muted_for_me(net::proto::UserId user) const;

  // The global keys: available, or not (then the push modes never silence). Each step that
  // changes the effective silence yields its SetSilenced.
  VoiceCmds set_keys_available(bool available);
  VoiceCmds set_push_held(bool held);
  // Mute flips unless deafened; a call hears of it through a voice_state frame.
  VoiceCmds toggle_mute();
  VoiceCmds set_deafened(bool on);

  VoiceCmds set_send_mode(config::SendMode mode);
  VoiceCmds set_vad(float sensitivity, float hold_ms);
  VoiceCmds set_jitter(bool fixed, std::uint64_t frames);
  VoiceCmds set_tuning(const config::Tuning& tuning);
  VoiceCmds set_input_gain(float gain);
  VoiceCmds set_output_gain(float gain);
  VoiceCmds set_boost(float db);
  VoiceCmds set_sounds(bool on);
  VoiceCmds set_sounds_volume(float volume);
  VoiceCmds set_denoise(bool on);
  VoiceCmds set_agc(bool on);
  VoiceCmds set_compressor(config::CompressorMode mode);
  VoiceCmds set_echo_guard(bool on);
  VoiceCmds set_normalize(bool on);
  VoiceCmds set_leveling(config::LevelingMode mode);
  VoiceCmds set_friend_volume(net::proto::UserId user, float volume);
  VoiceCmds set_friend_muted(net::proto::UserId user, bool muted);
  // 255 removes the friend's own mode, so the friend follows the global one.
  VoiceCmds set_friend_leveling(net::proto::UserId user, std::uint8_t mode);
};

}  // namespace zarnu::app
