// Readings of the address texts that candidates and statistics carry. They take any text and
// never fail: an unreadable text is simply no address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarnu::rtc_stats {

// True for an IPv6 address, false for IPv4 (or IPv4-mapped IPv6), none for no address. Takes
// a bare address, a socket address ("1.2.3.4:5", "[::1]:5") or a bracketed address.
std::optional<bool> is_ipv6(std::string_view text);

// "[" address "]:" port for a bare IPv6 address, else address ":" port.
std::string host_port(std::string_view address, std::uint16_t port);

// A publicly routable IPv4 address or a global unicast IPv6 address (brackets allowed).
bool is_public(std::string_view text);

}  // namespace zarnu::rtc_stats
