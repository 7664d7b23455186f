// The chat's messages: the channel shown, the composer, the message list, the emoji
// picker and the actions on a message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <toolkit/controls.hpp>

#include "app/message_parts.hpp"
#include "net/api_bodies.hpp"
#include "net/proto/ids.hpp"

namespace zarnu::app::chat {

using net::proto::ChannelId;
using net::proto::MessageId;

struct ChannelSelected {
  ChannelId channel;
};
struct ComposerEdited : Text {};
struct ComposerSubmitted : None {};
struct MessagesScrolled {
  toolkit::Viewport viewport;
};
struct JumpToNewest : None {};
struct RowMeasured {
  MessageId message;
  float height = 0;
};
struct OpenLink : Text {};
struct EmojiPickerToggled : None {};
struct EmojiCategoryPicked {
  std::uint8_t category = 0;
};
struct EmojiSearchEdited : Text {};
struct EmojiPicked : Text {};
struct EmojiCompleted : Text {};
struct EmojiPickerClosed : None {};
struct HistoryLoaded {
  ChannelId channel;
  // The id before which an older page was asked; none for the first page.
  std::optional<MessageId> older_before;
  std::expected<net::api::HistoryResponse, std::string> page;
};
struct EditMessage {
  MessageId message;
};
struct CancelEdit : None {};
struct AskDelete {
  MessageId message;
};
struct ConfirmDelete {
  MessageId message;
};
struct CancelDelete : None {};

using Msg =
    FeatureMsg<ChannelSelected, ComposerEdited, ComposerSubmitted, MessagesScrolled, JumpToNewest,
               RowMeasured, OpenLink, EmojiPickerToggled, EmojiCategoryPicked, EmojiSearchEdited,
               EmojiPicked, EmojiCompleted, EmojiPickerClosed, HistoryLoaded, EditMessage,
               CancelEdit, AskDelete, ConfirmDelete, CancelDelete>;

}  // namespace zarnu::app::chat
