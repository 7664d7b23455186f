// Binding the driver's sockets: one UDP socket and one ICE-TCP listener per usable
// local address, and the optional mDNS socket.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <peerlink/peer_connection/transport/interfaces.hpp>
#include <peerlink/peer_connection/transport/tcp_transport.hpp>
#include <peerlink/runtime/runtime.hpp>

namespace peerlink::peer_connection::driver {

struct BoundSockets {
  std::map<runtime::SocketAddr, std::shared_ptr<runtime::AsyncUdpSocket>> udp;
  transport::TcpListenerMap tcp;
};

// Binds every address of both lists; an address that cannot be bound is logged and
// skipped. Fails when a text does not resolve or a bound socket cannot be set up.
runtime::IoResult<BoundSockets> bind_sockets(runtime::Runtime& rt,
                                             const std::vector<std::string>& udp_texts,
                                             const std::vector<std::string>& tcp_texts,
                                             const BindAddrOptions& options = {});

// IPv4 port 5353 of any interface with address reuse, joined to 224.0.0.251.
runtime::IoResult<std::shared_ptr<runtime::AsyncUdpSocket>> bind_mdns_socket(runtime::Runtime& rt);

}  // namespace peerlink::peer_connection::driver
