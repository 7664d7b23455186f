/*
 * Turns address texts into non-blocking sockets that the runtime can drive, and returns them keyed
 * by the local address each one reports. For both UDP and TCP, bind_sockets resolves the texts,
 * then takes each entry through socket creation and bind, the non-blocking flag and the runtime's
 * wrapper, in that order. An entry that cannot be bound is logged and skipped; other errors end
 * the call, and the partly filled result is discarded. The mDNS socket takes its own path, since
 * it shares a fixed port and joins a multicast group.
 */
#include <peerlink/peer_connection/driver/bind.hpp>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <peerlink/peer_connection/driver/log.hpp>

namespace peerlink::peer_connection::driver {

using runtime::IoError;
using runtime::IoResult;
using runtime::OwnedFd;
using runtime::SocketAddr;

namespace {

// Returns the length of the structure filled in for the address family, which bind takes along
// with the pointer.
socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.ip.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    const auto b = a.ip.to_v4().to_bytes();
    std::memcpy(&s->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  const auto v6 = a.ip.to_v6();
  const auto b = v6.to_bytes();
  std::memcpy(&s->sin6_addr, b.data(), 16);
  // A link-local IPv6 address is ambiguous without its scope, which names the interface; bind
  // would refuse it.
  s->sin6_scope_id = v6.scope_id();
  return sizeof(sockaddr_in6);
}

// A bound socket, or the error of making or binding it.
IoResult<OwnedFd> bind_one(const SocketAddr& addr, int type) {
  OwnedFd fd(::socket(addr.ip.is_v4() ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  // Without V6ONLY, a wildcard IPv6 socket on Linux also claims the IPv4 side of its port, and an
  // IPv4 wildcard bind on the same port would then fail.
  if (!addr.ip.is_v4()) {
    const int on = 1;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // Lets a listener bind again while old connections on its port sit in TIME_WAIT. UDP goes
  // without it, so a second bind to the same address and port fails.
  if (type == SOCK_STREAM) {
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_storage ss;
  const socklen_t len = to_sockaddr(addr, ss);
  // The error is built from errno before fd is destroyed, so cleanup cannot overwrite the code.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return std::unexpected(IoError::from_errno(errno));
  if (type == SOCK_STREAM && ::listen(fd.get(), 64) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return fd;
}

// Reads the flags first so that O_NONBLOCK is added to those already set instead of replacing
// them.
IoResult<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

void log_bind_failure(std::string_view kind, const BindAddr& entry, const IoError& error) {
  if (entry.expanded) {
    log::warn(DRIVER_LOG_TARGET, fmt::format("Skipping {} bind on local address {}: {}", kind,
                                             entry.addr.to_string(), error.to_string()));
  } else {
    log::error(DRIVER_LOG_TARGET, fmt::format("Failed to bind {} on address {}: {}", kind,
                                              entry.addr.to_string(), error.to_string()));
  }
}

}  // namespace

// Succeeds with empty maps when no entry could be bound, so a caller that needs a socket must
// check for that.
IoResult<BoundSockets> bind_sockets(runtime::Runtime& rt, const std::vector<std::string>& udp_texts,
                                    const std::vector<std::string>& tcp_texts,
                                    const BindAddrOptions& options) {
  BoundSockets out;
  auto udp = resolve_bind_addrs(udp_texts, options);
  if (!udp) return std::unexpected(udp.error());
  for (const BindAddr& entry : *udp) {
    auto fd = bind_one(entry.addr, SOCK_DGRAM);
    if (!fd) {
      log_bind_failure("UDP", entry, fd.error());
      continue;
    }
    if (auto r = set_nonblocking(fd->get()); !r) return std::unexpected(r.error());
    auto socket = rt.wrap_udp_socket(std::move(*fd));
    if (!socket) return std::unexpected(socket.error());
    // The key is the address read back from the socket: a request for port 0 is stored under the
    // port the system picked.
    auto local = (*socket)->local_addr();
    if (!local) return std::unexpected(local.error());
    out.udp[*local] = std::move(*socket);
  }
  // Resolved only after the UDP sockets exist, so an error here gives those up too.
  auto tcp = resolve_bind_addrs(tcp_texts, options);
  if (!tcp) return std::unexpected(tcp.error());
  for (const BindAddr& entry : *tcp) {
    auto fd = bind_one(entry.addr, SOCK_STREAM);
    if (!fd) {
      log_bind_failure("TCP", entry, fd.error());
      continue;
    }
    if (auto r = set_nonblocking(fd->get()); !r) return std::unexpected(r.error());
    auto listener = rt.wrap_tcp_listener(std::move(*fd));
    if (!listener) return std::unexpected(listener.error());
    auto local = (*listener)->local_addr();
    if (!local) return std::unexpected(local.error());
    out.tcp[*local] = std::move(*listener);
  }
  return out;
}

IoResult<std::shared_ptr<runtime::AsyncUdpSocket>> bind_mdns_socket(runtime::Runtime& rt) {
  OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  const int on = 1;
  // Must precede bind: another mDNS responder on the host may already hold the port. Failure here
  // is an error, while SO_REUSEPORT below is only attempted.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return std::unexpected(IoError::from_errno(errno));
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5353);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return std::unexpected(IoError::from_errno(errno));
  // With INADDR_ANY as the interface, the system chooses the one on which the group is joined.
  // inet_addr already yields network byte order, so it needs no htonl.
  ip_mreq group{};
  group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return rt.wrap_udp_socket(std::move(fd));
}

}  // namespace peerlink::peer_connection::driver
