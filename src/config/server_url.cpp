#include "config/server_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "text/unicode.hpp"

namespace zarnu::config {

namespace {

// The host of an address written without a scheme: the authority ends at the first
// "/", "?" or "#"; user information before an "@" and a ":port" are dropped; an IPv6
// literal is in brackets, or bare when the authority has more than one ":".
std::string_view host_of(std::string_view address) {
  auto authority = address.substr(0, address.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
  }
  const auto colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
    return authority;
  return authority.substr(0, colon);
}

bool is_loopback_host(std::string_view host) {
  if (text::ascii_iequals(host, "localhost")) return true;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 &&
         std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

}  // namespace

std::string normalize_server_url(std::string_view typed) {
  auto address = text::trim(typed);
  while (address.ends_with('/')) address.remove_suffix(1);
  if (address.empty()) return std::string(DEFAULT_SERVER);
  if (address.starts_with("http://") || address.starts_with("https://"))
    return std::string(address);
  const std::string_view scheme = is_loopback_host(host_of(address)) ? "http://" : "https://";
  return std::string(scheme) + std::string(address);
}

}  // namespace zarnu::config
