// The interceptors log through the peer-link libraries' one hook: one sink for all of them.
#pragma once

#include <peerlink/proto/log.hpp>

namespace peerlink::interceptor {
namespace log = proto::log;
}  // namespace peerlink::interceptor
