/*
 * Prepares what a peer connection needs before it starts: timing settings, local bind addresses
 * and the RED codec entry. The bind list begins with IPv4; network_types then asks ipv6_route for
 * a source address, which comes from probe_source and must pass is_global_ipv6 before it is added.
 * The probe runs anew on each such call, so the result follows the routes the system has at that
 * moment.
 */
#include "rtc_setup/rtc_setup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace zarnu::rtc_setup {

peerlink::peer_connection::Settings link_settings(std::chrono::milliseconds relay_wait) {
  namespace pc = peerlink::peer_connection;
  // The count is cast to unsigned, so relay_wait must not be negative: -1 would become an enormous
  // wait.
  auto of = [](std::chrono::milliseconds ms) {
    return pc::OptionalDuration::of(
        peerlink::proto::Duration::from_millis(static_cast<std::uint64_t>(ms.count())));
  };
  using Ms = std::chrono::milliseconds;
  pc::Settings s;
  s.disconnected_timeout = of(Ms(2000));
  s.keepalive_interval = of(Ms(500));
  s.check_interval = of(Ms(50));
  s.host_acceptance_wait = of(Ms(0));
  s.srflx_acceptance_wait = of(Ms(100));
  s.prflx_acceptance_wait = of(Ms(100));
  s.relay_acceptance_wait = of(relay_wait);
  s.max_binding_requests = 28;
  // The secure transport's replay window, wide enough for a burst of late packets.
  s.srtp_replay_window = 2048;
  return s;
}
namespace {

constexpr std::string_view IPV4_ANY = "0.0.0.0:0";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Only "1", with blanks around it allowed, turns IPv6 off; "true" or an empty value does not.
bool no_ipv6() {
  const char* v = std::getenv("ZARNU_NO_IPV6");
  return v && trim(v) == "1";
}

// Owns one descriptor and closes it on every return path of the probe. Copying is deleted because
// two owners would close the same number twice; a negative descriptor from a failed socket call is
// left alone.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Connecting a UDP socket sends no packet: the system only picks a route and fixes the local
// address, which getsockname then reads back.
std::optional<std::string> probe_source(std::string_view target, uint16_t port) {
  Socket s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return std::nullopt;
  // IPv6 only: an IPv4-mapped route must not pass for an IPv6 one.
  const int on = 1;
  if (::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return std::nullopt;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;

  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  // Both flags keep getaddrinfo from looking up names, so the target must be a literal address; a
  // host name ends the probe with no result.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host(target);
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) != 0) continue;
    sockaddr_in6 local{};
    socklen_t len = sizeof local;
    if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin6_family == AF_INET6) {
      char text[INET6_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET6, &local.sin6_addr, text, sizeof text)) out = text;
    }
    // The first address that connects settles the result, even if its local name could not be
    // read.
    break;
  }
  ::freeaddrinfo(found);
  return out;
}

std::optional<std::string> ipv6_route(std::string_view target, uint16_t port) {
  auto source = probe_source(target, port);
  // The system may choose a link-local (fe80::) or unique local (fd00::) source; neither counts as
  // an IPv6 route here.
  if (!source || !is_global_ipv6(*source)) return std::nullopt;
  return source;
}

std::optional<std::string> ipv6_route() {
  return ipv6_route(PROBE_TARGET, PROBE_PORT);
}

std::vector<std::string> network_types(std::string_view target, uint16_t port) {
  std::vector<std::string> out{std::string(IPV4_ANY)};
  // This comes before the probe, so no socket is opened when IPv6 is turned off.
  if (no_ipv6()) return out;
  // Port 0 leaves the choice of port to the system. With no global source the list stays IPv4
  // only.
  if (auto v6 = ipv6_route(target, port)) out.push_back("[" + *v6 + "]:0");
  return out;
}

std::vector<std::string> network_types() {
  return network_types(PROBE_TARGET, PROBE_PORT);
}

bool is_global_ipv6(const std::array<uint8_t, 16>& a) {
  // The mask keeps the top three bits, which must be 001: 0x2A gives 0x20 and passes, while 0xFD
  // gives 0xE0 and fails.
  if ((a[0] & 0xE0) != 0x20) return false;
  if (a[0] == 0x20 && a[1] == 0x02) return false;
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x00) return false;
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return false;
  return true;
}

bool is_global_ipv6(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise. It refuses brackets
  // and ports, so only a bare address can pass.
  const std::string s(text);
  std::array<uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) return false;
  return is_global_ipv6(bytes);
}

peerlink::peer_connection::RtpCodecParameters red_codec() {
  peerlink::peer_connection::RtpCodecParameters codec;
  codec.capability.mime_type = "audio/red";
  codec.capability.clock_rate = 48000;
  codec.capability.channels = 2;
  // Gives "111/111": the redundant and the primary block both carry the Opus payload type, so the
  // text follows that constant.
  codec.capability.sdp_fmtp_line = fmt::format("{0}/{0}", OPUS_PAYLOAD_TYPE);
  codec.payload_type = RED_PAYLOAD_TYPE;
  return codec;
}

}  // namespace zarnu::rtc_setup
