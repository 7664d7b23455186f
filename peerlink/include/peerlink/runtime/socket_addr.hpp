// An IP address and port, compared and hashed over both (the protocol library's type).
#pragma once

#include <peerlink/proto/socket_addr.hpp>

namespace peerlink::runtime {

using SocketAddr = proto::SocketAddr;

}  // namespace peerlink::runtime
