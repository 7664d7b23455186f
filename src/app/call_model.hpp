// The call as the main window's views read it, until the voice engine and its call model
// exist: idle, holding the audio values the engine would be given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/audio_settings.hpp"
#include "net/proto/ids.hpp"

namespace zarnu::app {

struct CallModel {
  enum class State : std::uint8_t { Idle, Joining, InCall };

  State state = State::Idle;
  std::optional<net::proto::ChannelId> channel;
  std::vector<net::proto::UserId> members;  // in room order
  config::AudioValues audio;
  std::optional<std::string> voice_notice;

  bool idle() const { return state == State::Idle; }
  bool in_call() const { return state == State::InCall; }
};

// A command for the voice engine. Its kinds come with the engine; until then a command is
// known by its kind's name, which is all that is logged when it is dropped.
struct VoiceCmd {
  std::string kind;
};

}  // namespace zarnu::app
