// One output of the call model: a frame for the server, a command for the voice engine, or
// opening or closing the call's audio (the glue picks the devices).
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "net/proto/client_msg.hpp"
#include "voice/commands/voice_cmd.hpp"

namespace zarnu::voice::model {

using commands::UserId;
using commands::VoiceCmd;
using net::proto::ChannelId;
using net::proto::ClientMsg;

namespace action {
struct Send {
  ClientMsg msg;
  bool operator==(const Send&) const = default;
};
struct Cmd {
  VoiceCmd cmd;
  bool operator==(const Cmd&) const = default;
};
struct OpenCallAudio {
  bool operator==(const OpenCallAudio&) const = default;
};
struct CloseCallAudio {
  bool operator==(const CloseCallAudio&) const = default;
};
}  // namespace action

struct VoiceAction {
  using Variant =
      std::variant<action::Send, action::Cmd, action::OpenCallAudio, action::CloseCallAudio>;

  static constexpr std::uint8_t SEND_TAG = 40;
  static constexpr std::uint8_t OPEN_TAG = 42;
  static constexpr std::uint8_t CLOSE_TAG = 43;

  Variant value;

  bool operator==(const VoiceAction&) const = default;

  // The tag space shared with the commands: a command's kind + 2, 40 a frame for the
  // server, 42 open and 43 close the call's audio.
  std::uint8_t tag() const;
};

using VoiceActions = std::vector<VoiceAction>;

inline VoiceAction send(ClientMsg msg) {
  return {action::Send{std::move(msg)}};
}
inline VoiceAction cmd(VoiceCmd command) {
  return {action::Cmd{std::move(command)}};
}

inline std::uint8_t VoiceAction::tag() const {
  switch (value.index()) {
    case 0:
      return SEND_TAG;
    case 1:
      return std::get<action::Cmd>(value).cmd.tag();
    case 2:
      return OPEN_TAG;
    default:
      return CLOSE_TAG;
  }
}

}  // namespace zarnu::voice::model
