// Address texts shared by the transports.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

#include <peerlink/proto/address.hpp>
#include <peerlink/proto/socket_addr.hpp>

namespace peerlink::peer_connection::transport {

// The IP as a candidate carries it: IPv6 without brackets and without a zone.
inline std::string ip_text(const boost::asio::ip::address& ip) {
  if (ip.is_v6()) return boost::asio::ip::address_v6(ip.to_v6().to_bytes()).to_string();
  return ip.to_string();
}

// "host:port", the host in brackets when it holds a colon (an IPv6 address).
inline std::string host_port_text(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

inline proto::SocketAddr socket_addr_of(const proto::TransportAddress& a) {
  if (a.family == proto::TransportAddress::Family::V4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(a.ip.begin(), 4, b.begin());
    return {boost::asio::ip::address_v4(b), a.port};
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::copy_n(a.ip.begin(), 16, b.begin());
  return {boost::asio::ip::address_v6(b), a.port};
}

}  // namespace peerlink::peer_connection::transport
