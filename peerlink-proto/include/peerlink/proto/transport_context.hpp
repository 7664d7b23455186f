// The transport context of packets that no datagram carried: what a protocol object
// stamps on a packet it makes itself.
#pragma once

#include <peerlink/proto/transport.hpp>

namespace peerlink::proto {

// Local 127.0.0.1 port 0, peer 127.0.0.1 port 65535, UDP, no ECN.
inline TransportContext default_transport_context() {
  const auto loopback = boost::asio::ip::address_v4::loopback();
  return TransportContext{SocketAddr{loopback, 0}, SocketAddr{loopback, 65535},
                          TransportProtocol::Udp, std::nullopt};
}

}  // namespace peerlink::proto
