// The DTLS, SRTP and SCTP libraries log through the peer-link libraries' one hook: one sink for all of them.
#pragma once

#include <peerlink/proto/log.hpp>

namespace peerlink::dtls {
namespace log = proto::log;
}  // namespace peerlink::dtls
