// The ICE library log through the peer-link libraries' one hook: one sink for all of them.
#pragma once

#include <peerlink/proto/log.hpp>

namespace peerlink::ice {
namespace log = proto::log;
}  // namespace peerlink::ice
