#include <peerlink/proto/address.hpp>

#include <arpa/inet.h>

#include <algorithm>

namespace peerlink::proto {

TransportAddress TransportAddress::v4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  TransportAddress a;
  a.family = Family::V4;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

TransportAddress TransportAddress::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) {
  return TransportAddress{Family::V6, ip, port};
}

std::span<const std::uint8_t> TransportAddress::ip_bytes() const {
  return std::span(ip).first(family == Family::V4 ? 4 : 16);
}

std::string TransportAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  const bool v6 = family == Family::V6;
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), text, sizeof text);
  std::string out;
  if (v6) out += '[';
  out += text;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace peerlink::proto
