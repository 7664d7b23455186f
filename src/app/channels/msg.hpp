// The channel-name box's messages: a new channel or a renamed one.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "app/message_parts.hpp"
#include "net/proto/ids.hpp"
#include "net/proto/records.hpp"

namespace zarnu::app::channels {

using net::proto::ChannelId;
using net::proto::ChannelKind;

struct NewChannelClicked {
  ChannelKind kind = ChannelKind::Text;
};
struct RenameChannelClicked {
  ChannelId channel;
};
struct ChannelNameEdited : Text {};
struct ChannelNameSubmitted : None {};
struct ChannelBoxClosed : None {};
struct ChannelSaved {
  struct New {
    ChannelKind kind = ChannelKind::Text;
  };
  struct Rename {
    ChannelId channel;
  };
  std::variant<New, Rename> target;
  std::expected<net::proto::Channel, std::string> result;
};

using Msg = FeatureMsg<NewChannelClicked, RenameChannelClicked, ChannelNameEdited,
                       ChannelNameSubmitted, ChannelBoxClosed, ChannelSaved>;

}  // namespace zarnu::app::channels
