// An IP address and port, compared and hashed over both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace peerlink::proto {

// Holds an address and port as one value convertible to and from Asio's UDP and TCP endpoints.
// Equality, ordering and the hash below use the same two fields, so a new field must join all of
// them.
struct SocketAddr {
  // An IPv6 default, so is_v4() is false until an IPv4 address is assigned.
  boost::asio::ip::address ip = boost::asio::ip::address_v6::any();
  std::uint16_t port = 0;

  static SocketAddr from(const boost::asio::ip::udp::endpoint& e) {
    return {e.address(), e.port()};
  }
  static SocketAddr from(const boost::asio::ip::tcp::endpoint& e) {
    return {e.address(), e.port()};
  }
  // "192.0.2.1:3478" or "[2001:db8::1]:3478"; nothing else.
  static std::optional<SocketAddr> parse(std::string_view text);

  boost::asio::ip::udp::endpoint udp() const { return {ip, port}; }
  boost::asio::ip::tcp::endpoint tcp() const { return {ip, port}; }
  bool is_v4() const { return ip.is_v4(); }
  std::string to_string() const;

  bool operator==(const SocketAddr&) const = default;
  bool operator<(const SocketAddr& o) const { return ip < o.ip || (ip == o.ip && port < o.port); }
};

}  // namespace peerlink::proto

template <>
struct std::hash<peerlink::proto::SocketAddr> {
  std::size_t operator()(const peerlink::proto::SocketAddr& a) const noexcept {
    // Ports 1 and 2 on one address give h * 31 + 1 and h * 31 + 2, so they never collide.
    return std::hash<boost::asio::ip::address>()(a.ip) * 31 + a.port;
  }
};
