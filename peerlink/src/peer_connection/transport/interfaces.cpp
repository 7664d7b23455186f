// Bind-address resolution and wildcard expansion, the interface list from an rtnetlink
// address dump, and the route probe: bind, connect, and an rtnetlink route lookup from
// the address that must leave by the address's own interface.
#include <peerlink/peer_connection/transport/interfaces.hpp>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include <peerlink/proto/log.hpp>

namespace peerlink::peer_connection::driver {

namespace log = proto::log;
using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using proto::SocketAddr;

namespace {

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<address> ip_of(int family, const void* data, std::size_t len) {
  if (family == AF_INET && len >= 4) {
    address_v4::bytes_type b;
    std::memcpy(b.data(), data, 4);
    return address_v4(b);
  }
  if (family == AF_INET6 && len >= 16) {
    address_v6::bytes_type b;
    std::memcpy(b.data(), data, 16);
    return address_v6(b);
  }
  return std::nullopt;
}

// Sends one rtnetlink request and hands every reply message to `each` until the dump
// ends (or, for a single request, its one answer). False with errno set on failure.
template <class Each>
bool netlink_exchange(const void* request, std::size_t len, bool dump, Each each) {
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.fd < 0) return false;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, request, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  std::vector<char> buf(32768);
  for (;;) {
    const ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    auto remaining = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, remaining);
         h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0 && !dump) return true;
        errno = -e->error;
        return false;
      }
      each(h);
      if (!dump) return true;
    }
  }
}

std::string interface_name(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name)) return name;
  return std::to_string(index);
}

// The interface by which the system routes from `source` to `target`, or none.
std::optional<std::uint32_t> route_interface(const address& source, const address& target) {
  struct {
    nlmsghdr header;
    rtmsg route;
    char attrs[64];
  } request{};
  const bool v4 = source.is_v4();
  const std::size_t ip_len = v4 ? 4 : 16;
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = v4 ? AF_INET : AF_INET6;
  request.route.rtm_dst_len = static_cast<unsigned char>(ip_len * 8);
  request.route.rtm_src_len = static_cast<unsigned char>(ip_len * 8);
  auto add = [&](unsigned short type, const address& ip) {
    auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                           NLMSG_ALIGN(request.header.nlmsg_len));
    attr->rta_type = type;
    attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(ip_len));
    if (v4) {
      const auto b = ip.to_v4().to_bytes();
      std::memcpy(RTA_DATA(attr), b.data(), 4);
    } else {
      const auto b = ip.to_v6().to_bytes();
      std::memcpy(RTA_DATA(attr), b.data(), 16);
    }
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attr->rta_len);
  };
  add(RTA_DST, target);
  add(RTA_SRC, source);

  std::optional<std::uint32_t> oif;
  const bool ok = netlink_exchange(&request, request.header.nlmsg_len, false, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(route); RTA_OK(a, len); a = RTA_NEXT(a, len))
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
        std::uint32_t index = 0;
        std::memcpy(&index, RTA_DATA(a), sizeof index);
        oif = index;
      }
  });
  if (!ok) return std::nullopt;
  return oif;
}

// Interface index -> whether the interface is up, from a link dump; empty on failure.
std::map<std::uint32_t, bool> link_states() {
  struct {
    nlmsghdr header;
    ifinfomsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 2;
  request.body.ifi_family = AF_UNSPEC;
  std::map<std::uint32_t, bool> out;
  const bool ok = netlink_exchange(&request, request.header.nlmsg_len, true, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    out[static_cast<std::uint32_t>(link->ifi_index)] = (link->ifi_flags & IFF_UP) != 0;
  });
  if (!ok) out.clear();
  return out;
}

bool contains(const std::vector<BindAddr>& list, const SocketAddr& addr) {
  return std::ranges::any_of(list, [&](const BindAddr& b) { return b.addr == addr; });
}

bool skipped_before_probe(const address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return (b[0] == 169 && b[1] == 254) || ip.to_v4().is_unspecified() || b[0] == 127;
  }
  const auto v6 = ip.to_v6();
  const auto b = v6.to_bytes();
  return v6.is_unspecified() || v6.is_loopback() || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// "host:port" or "[v6]:port" split; none without a port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    return std::pair{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::expected<std::vector<SocketAddr>, runtime::IoError> resolve_text(const std::string& text) {
  if (auto literal = SocketAddr::parse(text)) return std::vector<SocketAddr>{*literal};
  const auto parts = split_host_port(text);
  if (!parts)
    return std::unexpected(
        runtime::IoError::custom(runtime::IoErrorKind::InvalidInput, "invalid socket address"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(runtime::IoError::from_errno(errno));
    return std::unexpected(
        runtime::IoError::custom(runtime::IoErrorKind::Other, ::gai_strerror(rc)));
  }
  std::vector<SocketAddr> out;
  for (auto* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.push_back({*ip_of(AF_INET, &sa->sin_addr, 4), ntohs(sa->sin_port)});
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      auto v6 = ip_of(AF_INET6, &sa->sin6_addr, 16)->to_v6();
      v6.scope_id(sa->sin6_scope_id);
      out.push_back({v6, ntohs(sa->sin6_port)});
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

std::expected<std::vector<InterfaceAddress>, std::string> enumerate_interfaces() {
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_UNSPEC;

  std::vector<InterfaceAddress> out;
  const bool ok = netlink_exchange(&request, request.header.nlmsg_len, true, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* msg = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    std::uint32_t flags = msg->ifa_flags;
    std::optional<address> local, addr;
    std::string label;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(msg); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case IFA_LOCAL:
          local = ip_of(msg->ifa_family, RTA_DATA(a), RTA_PAYLOAD(a));
          break;
        case IFA_ADDRESS:
          addr = ip_of(msg->ifa_family, RTA_DATA(a), RTA_PAYLOAD(a));
          break;
        case IFA_LABEL:
          label.assign(static_cast<const char*>(RTA_DATA(a)),
                       ::strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
          break;
        case IFA_FLAGS:
          if (RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) std::memcpy(&flags, RTA_DATA(a), 4);
          break;
        default:
          break;
      }
    }
    if (flags & IFA_F_DEPRECATED) return;
    // IFA_LOCAL is the interface's own address on point-to-point links.
    const auto ip = local ? local : addr;
    if (!ip) return;
    out.push_back({label.empty() ? interface_name(msg->ifa_index) : label, msg->ifa_index, *ip});
  });
  if (!ok) return std::unexpected(std::string(std::strerror(errno)));
  const auto links = link_states();
  for (auto& a : out)
    if (const auto it = links.find(a.index); it != links.end()) a.up = it->second;
  return out;
}

bool probe_route(const address& ip, const RouteProbeTargets& targets,
                 std::uint32_t interface_index) {
  const bool v4 = ip.is_v4();
  Fd sock(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return false;
  sockaddr_storage local{}, target{};
  socklen_t len = 0;
  if (v4) {
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    auto* t = reinterpret_cast<sockaddr_in*>(&target);
    l->sin_family = t->sin_family = AF_INET;
    const auto lb = ip.to_v4().to_bytes();
    const auto tb = targets.v4.to_bytes();
    std::memcpy(&l->sin_addr, lb.data(), 4);
    std::memcpy(&t->sin_addr, tb.data(), 4);
    t->sin_port = htons(53);
    len = sizeof(sockaddr_in);
  } else {
    auto* l = reinterpret_cast<sockaddr_in6*>(&local);
    auto* t = reinterpret_cast<sockaddr_in6*>(&target);
    l->sin6_family = t->sin6_family = AF_INET6;
    const auto lb = ip.to_v6().to_bytes();
    const auto tb = targets.v6.to_bytes();
    std::memcpy(&l->sin6_addr, lb.data(), 16);
    std::memcpy(&t->sin6_addr, tb.data(), 16);
    t->sin6_port = htons(53);
    len = sizeof(sockaddr_in6);
  }
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&local), len) != 0) return false;
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&target), len) != 0) return false;
  if (interface_index == 0) return true;
  const address target_ip = v4 ? address(targets.v4) : address(targets.v6);
  const auto oif = route_interface(ip, target_ip);
  return oif && *oif == interface_index;
}

void expand_wildcard_addr(const SocketAddr& wildcard, std::vector<BindAddr>& list,
                          const BindAddrOptions& options) {
  auto listed = options.enumerate ? options.enumerate() : enumerate_interfaces();
  if (!listed) {
    log::emit(log::Level::Warn, DRIVER_LOG_TARGET,
              "Failed to enumerate local interfaces for {}: {}", wildcard.to_string(),
              listed.error());
    if (!contains(list, wildcard)) list.push_back({wildcard, false});
    return;
  }
  std::size_t usable = 0;
  for (const auto& a : *listed) {
    if (a.ip.is_v4() != wildcard.ip.is_v4()) continue;
    if (skipped_before_probe(a.ip)) continue;
    const bool routed =
        options.probe ? options.probe(a) : probe_route(a.ip, options.probe_targets, a.index);
    if (!routed) {
      log::emit(log::Level::Debug, DRIVER_LOG_TARGET, "Skipping local address {}: no route from it",
                a.ip.to_string());
      continue;
    }
    ++usable;
    address ip = a.ip;
    if (ip.is_v6()) {
      auto v6 = ip.to_v6();
      v6.scope_id(0);
      ip = v6;
    }
    const SocketAddr addr{ip, wildcard.port};
    if (!contains(list, addr)) list.push_back({addr, true});
  }
  if (usable > 0) return;

  // No route anywhere (a plain link between machines): a bound wildcard would give the
  // unreachable host candidate 0.0.0.0, so the up interfaces stand in, loopback last.
  auto append_all = [&](auto pick) {
    std::size_t added = 0;
    for (const auto& a : *listed) {
      if (a.ip.is_v4() != wildcard.ip.is_v4() || !a.up || !pick(a.ip)) continue;
      ++added;
      address ip = a.ip;
      if (ip.is_v6()) {
        auto v6 = ip.to_v6();
        v6.scope_id(0);
        ip = v6;
      }
      const SocketAddr addr{ip, wildcard.port};
      if (!contains(list, addr)) list.push_back({addr, true});
    }
    return added;
  };
  const auto on_link = [](const address& ip) {
    if (ip.is_unspecified() || ip.is_loopback()) return false;
    if (ip.is_v6()) {
      const auto b = ip.to_v6().to_bytes();
      return !(b[0] == 0xfe && (b[1] & 0xc0) == 0x80);  // link-local needs a scope
    }
    return true;
  };
  if (append_all(on_link) > 0) {
    log::emit(log::Level::Debug, DRIVER_LOG_TARGET,
              "No local address has a route; expanding {} into the interfaces that are up",
              wildcard.to_string());
    return;
  }
  if (append_all([](const address& ip) { return ip.is_loopback(); }) > 0) {
    log::emit(log::Level::Debug, DRIVER_LOG_TARGET,
              "No interface but loopback is up; expanding {} into loopback", wildcard.to_string());
    return;
  }
  log::emit(log::Level::Debug, DRIVER_LOG_TARGET,
            "No usable local interface to expand {} into; binding it as configured",
            wildcard.to_string());
  list.push_back({wildcard, false});
}

std::expected<std::vector<BindAddr>, runtime::IoError> resolve_bind_addrs(
    const std::vector<std::string>& texts, const BindAddrOptions& options) {
  std::vector<BindAddr> list;
  for (const auto& text : texts) {
    auto resolved = resolve_text(text);
    if (!resolved) return std::unexpected(resolved.error());
    for (const auto& addr : *resolved) {
      if (addr.ip.is_unspecified()) {
        expand_wildcard_addr(addr, list, options);
      } else if (!contains(list, addr)) {
        list.push_back({addr, false});
      }
    }
  }
  return list;
}

}  // namespace peerlink::peer_connection::driver

namespace peerlink::peer_connection::transport {

bool is_unreachable_error(std::string_view error_text) {
  for (std::string_view code :
       {"(os error 10051)", "(os error 10065)", "(os error 101)", "(os error 113)"})
    if (error_text.find(code) != std::string_view::npos) return true;
  return false;
}

bool is_unreachable_error(const runtime::IoError& error) {
  return is_unreachable_error(error.to_string());
}

}  // namespace peerlink::peer_connection::transport
