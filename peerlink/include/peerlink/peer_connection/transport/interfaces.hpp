// Which local addresses the driver binds: configured address texts resolved, wildcards
// expanded into the machine's interface addresses of their family that have a route of
// their own to the internet (on a machine without any such route, the addresses of the
// interfaces that are up); and the test of a failed send for an unreachable network.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <peerlink/proto/socket_addr.hpp>
#include <peerlink/runtime/io_error.hpp>

namespace peerlink::peer_connection::driver {

inline constexpr std::string_view DRIVER_LOG_TARGET = "peerlink::peer_connection::driver";

struct BindAddr {
  proto::SocketAddr addr;
  bool expanded = false;  // came from expanding a wildcard

  bool operator==(const BindAddr&) const = default;
};

// One address of one interface, as the system lists it.
struct InterfaceAddress {
  std::string name;
  std::uint32_t index = 0;  // the interface's index; 0 when unknown
  boost::asio::ip::address ip;
  bool up = true;  // the interface is administratively up
};

// Every unicast address of every interface, in a stable order; deprecated addresses
// are left out. Linux: an rtnetlink address dump, and a link dump for the up state.
std::expected<std::vector<InterfaceAddress>, std::string> enumerate_interfaces();

// Where the route probe points: public addresses of well-known DNS resolvers, port 53.
// Nothing is ever sent to them.
struct RouteProbeTargets {
  boost::asio::ip::address_v4 v4 = boost::asio::ip::make_address_v4("1.1.1.1");
  boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6("2606:4700:4700::1111");
};

// True when a UDP socket bound to `ip` can connect to the target of its family and,
// when `interface_index` is given, the system's route from `ip` to that target leaves
// by that interface (a weak-host system would otherwise route it out of any other).
bool probe_route(const boost::asio::ip::address& ip, const RouteProbeTargets& targets = {},
                 std::uint32_t interface_index = 0);

using InterfaceEnumerator =
    std::function<std::expected<std::vector<InterfaceAddress>, std::string>()>;
using RouteProber = std::function<bool(const InterfaceAddress&)>;

struct BindAddrOptions {
  RouteProbeTargets probe_targets;
  // Empty: `enumerate_interfaces` and `probe_route` with `probe_targets`.
  InterfaceEnumerator enumerate;
  RouteProber probe;
};

// The configured texts in order, each resolved ("0.0.0.0:0", "[::]:0" and other
// literals stand for themselves, other texts go through the system's resolver),
// wildcards expanded, duplicates left out. The first text that does not resolve fails
// the whole list.
std::expected<std::vector<BindAddr>, runtime::IoError> resolve_bind_addrs(
    const std::vector<std::string>& texts, const BindAddrOptions& options = {});

// Appends the usable interface addresses of the wildcard's family with its port. When no
// address has a route: the addresses of the interfaces that are up (not loopback, nor IPv6
// link-local), else the loopback ones, so that a host candidate still names an address a
// peer on the same link (or machine) can reach. The wildcard itself (not expanded) when the
// interfaces cannot be listed or none of these exists.
void expand_wildcard_addr(const proto::SocketAddr& wildcard, std::vector<BindAddr>& list,
                          const BindAddrOptions& options = {});
inline void expand_wildcard_address(const proto::SocketAddr& wildcard, std::vector<BindAddr>& list,
                                    const BindAddrOptions& options = {}) {
  expand_wildcard_addr(wildcard, list, options);
}

}  // namespace peerlink::peer_connection::driver

namespace peerlink::peer_connection::transport {

// True when the error's display text names a network-unreachable or host-unreachable
// failure, in the Windows Sockets or the Linux numbering.
bool is_unreachable_error(std::string_view error_text);
bool is_unreachable_error(const runtime::IoError& error);

}  // namespace peerlink::peer_connection::transport
