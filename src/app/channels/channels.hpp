// The channel-name box as a small program: its update decides, and says what the window
// should do (a save request, focus, the new channel put in the directory and opened).
#pragma once

#include <optional>
#include <span>
#include <variant>

#include "app/channel_editor.hpp"
#include "app/channels/msg.hpp"
#include "app/channels/state.hpp"
#include "net/proto/records.hpp"

namespace zarnu::app::channels {

// What the box reads of the session.
struct Context {
  std::span<const net::proto::Channel> channels;  // the directory's, for names and renames
};

struct Effects {
  enum class Focus : std::uint8_t { None, Box, BoxSelected };
  Focus focus = Focus::None;
  bool emoji_picker_closed = false;          // the box and the picker share the place
  std::optional<ChannelRequest> request;     // a create or rename to send
  std::optional<net::proto::Channel> saved;  // goes into the directory
  std::optional<ChannelId> open;             // a text channel of ours, shown in the chat
};

Effects update(State& state, Msg msg, const Context& context);

}  // namespace zarnu::app::channels
