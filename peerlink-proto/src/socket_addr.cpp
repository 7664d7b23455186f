/*
 * Converts between an IP address with port and its text form. Parsing splits host from port by
 * shape, checks the port digit by digit, then lets Boost.Asio judge the host, so a host name is
 * rejected and never looked up. A bracketed host must be IPv6 and a bare one IPv4, the same forms
 * formatting writes.
 */
#include <peerlink/proto/socket_addr.hpp>

namespace peerlink::proto {

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    // A second colon means IPv6 without brackets, where address and port cannot be told apart.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits keep value at 99999 or below, so it cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  boost::system::error_code ec;
  SocketAddr out;
  if (text.starts_with('[')) {
    auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    out.ip = v6;
  } else {
    auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    out.ip = v4;
  }
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

std::string SocketAddr::to_string() const {
  std::string out;
  if (ip.is_v6()) {
    out = '[';
    out += ip.to_string();
    out += ']';
  } else {
    out = ip.to_string();
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace peerlink::proto
