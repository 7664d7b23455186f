// Streams: the share picker, going live and stopping, watching a friend and stopping.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/engine_seams.hpp"
#include "app/message_parts.hpp"
#include "net/proto/ids.hpp"

namespace zarnu::app::streams {

using net::proto::UserId;

// Messages derived from None carry no data; the handler works from the session's state.
struct OpenSharePicker : None {};
struct StreamShortcut : None {};
// The H.264 text is a plain string, while the AV1 one may be absent.
struct SourcesListed {
  std::vector<CaptureSource> sources;
  std::string h264;
  std::optional<std::string> av1;
};
// The index refers to the listed sources, so it has meaning only together with that list.
struct SourcePicked {
  std::size_t index = 0;
};
struct GoLive : None {};
struct SharePickerClosed : None {};
struct StopStreaming : None {};
struct Watch {
  UserId user;
};
struct StopWatching {
  UserId user;
};

using Msg = FeatureMsg<OpenSharePicker, StreamShortcut, SourcesListed, SourcePicked, GoLive,
                       SharePickerClosed, StopStreaming, Watch, StopWatching>;

}  // namespace zarnu::app::streams
