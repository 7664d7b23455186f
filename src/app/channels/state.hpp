// The channel-name box while open.
#pragma once

#include <optional>

#include "app/channel_editor.hpp"

namespace zarnu::app::channels {

struct State {
  std::optional<ChannelEditor> channel_box;
};

}  // namespace zarnu::app::channels
