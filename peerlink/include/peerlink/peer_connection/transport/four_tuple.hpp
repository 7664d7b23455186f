// The pair of transport addresses by which the driver and its transports key TCP
// connections, STUN clients, TURN clients and relay routes.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>

#include <peerlink/proto/socket_addr.hpp>

namespace peerlink::peer_connection::transport {

struct FourTuple {
  proto::SocketAddr local_addr;  // our end
  proto::SocketAddr peer_addr;   // the other end

  bool operator==(const FourTuple&) const = default;
};

// "FourTuple { local_addr: 127.0.0.1:5000, peer_addr: [::1]:6000 }": also the log form.
std::string to_string(const FourTuple& four_tuple);
std::ostream& operator<<(std::ostream& out, const FourTuple& four_tuple);

}  // namespace peerlink::peer_connection::transport

template <>
struct std::hash<peerlink::peer_connection::transport::FourTuple> {
  std::size_t operator()(const peerlink::peer_connection::transport::FourTuple& t) const noexcept {
    const std::hash<peerlink::proto::SocketAddr> h;
    return h(t.local_addr) * 1'000'003 ^ h(t.peer_addr);
  }
};
