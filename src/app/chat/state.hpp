// What the chat shows and edits: the composer and its notice, the messages sent and not yet
// echoed, the edit and delete in progress, the emoji picker and the lists' scroll places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/proto/ids.hpp"

namespace zarnu::app::chat {

using net::proto::ChannelId;
using net::proto::MessageId;

// A message being edited: its text when editing began, the composer text from before
// the edit, and whether it carries attachments.
struct EditState {
  MessageId message;
  ChannelId channel;
  std::string previous_text;
  std::string saved_composer;
  bool has_attachments = false;
};

// The part of a scrolling list on screen: its top's distance from the list's top and its
// height. Before the first scroll report, a tall one from the top.
struct ListWindow {
  float offset = 0;
  float height = 1200;
  bool operator==(const ListWindow&) const = default;
};

// A message handed to the link whose echo from the server has not come yet.
struct UnconfirmedSend {
  ChannelId channel;
  std::string text;                // as typed
  std::string sent;                // as the server stores it
  std::optional<MessageId> after;  // the channel's newest message when it was sent
  bool asked = false;              // its channel's fresh history is asked for
};

struct State {
  static constexpr std::size_t MAX_UNCONFIRMED = 256;

  std::string composer;
  std::optional<std::string> composer_notice;
  // Sent and waiting for their echo, oldest first.
  std::deque<UnconfirmedSend> unconfirmed;
  // Sent, but the link dropped before their echo: the server may have them or not. The
  // channel's fresh history after the next "ready" decides.
  std::deque<UnconfirmedSend> unheard;
  std::optional<EditState> edit;
  std::optional<MessageId> delete_pending;
  bool file_hovering = false;
  bool emoji_picker_open = false;
  std::uint8_t emoji_category = 0;
  std::string emoji_search;
  std::unordered_map<MessageId, float> row_heights;
  float list_position = 1.0f;  // relative position of the message list, 0..1
  // The visible parts of the members column and the channel list as their last scrolls
  // reported them: their long runs of rows are built near there only.
  ListWindow members_window;
  ListWindow channels_window;
};

}  // namespace zarnu::app::chat
