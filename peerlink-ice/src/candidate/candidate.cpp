/*
 * Builds ICE candidates from parameters or from a candidate line, derives their priority and
 * foundation, and writes them back as a line. The constructors run check_params first, then parse
 * the address, then settle the network type from the address family. A host name ending in
 * ".local" skips the last two steps and waits for set_ip. unmarshal_candidate turns a parsed line
 * into CandidateParams and goes through the same constructors, so both sources meet the same
 * checks. Foundation and priority are worked out on each call unless an override is set.
 */
#include <peerlink/ice/candidate.hpp>

#include <arpa/inet.h>

#include <array>
#include <random>

#include <peerlink/proto/candidate_text.hpp>

#include "text.hpp"

namespace peerlink::ice {

using proto::ErrorKind;
using proto::fail;

// These names go into the candidate line and into the foundation hash, so a changed spelling
// changes both.
std::string_view to_string(CandidateType type) {
  switch (type) {
    case CandidateType::Host:
      return "host";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::Relay:
      return "relay";
    case CandidateType::Unspecified:
      break;
  }
  return "Unknown candidate type";
}

// Becomes the top byte of the priority, so host (126) outranks prflx (110), srflx (100) and relay
// (0) whatever the local preference is.
std::uint32_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::Host:
      return 126;
    case CandidateType::ServerReflexive:
      return 100;
    case CandidateType::PeerReflexive:
      return 110;
    case CandidateType::Relay:
    case CandidateType::Unspecified:
      break;
  }
  return 0;
}

// Keeps the address family, unlike transport_text, which lets the foundation hash tell udp4 from
// udp6.
std::string_view to_string(NetworkType type) {
  switch (type) {
    case NetworkType::Udp4:
      return "udp4";
    case NetworkType::Udp6:
      return "udp6";
    case NetworkType::Tcp4:
      return "tcp4";
    case NetworkType::Tcp6:
      return "tcp6";
    case NetworkType::Unspecified:
      break;
  }
  return "unspecified";
}

// Drops the address family for the candidate line; unmarshal_candidate gets it back from the
// address itself.
std::string_view transport_text(NetworkType type) {
  switch (type) {
    case NetworkType::Udp4:
    case NetworkType::Udp6:
      return "udp";
    case NetworkType::Tcp4:
    case NetworkType::Tcp6:
      return "tcp";
    case NetworkType::Unspecified:
      break;
  }
  return "Unspecified";
}

bool is_tcp(NetworkType type) {
  return type == NetworkType::Tcp4 || type == NetworkType::Tcp6;
}

std::string_view to_string(TcpType type) {
  switch (type) {
    case TcpType::Active:
      return "active";
    case TcpType::Passive:
      return "passive";
    case TcpType::SimultaneousOpen:
      return "so";
    case TcpType::Unspecified:
      break;
  }
  return "unspecified";
}

// Reverse of to_string for TcpType. The match is case-sensitive, and other text gives Unspecified
// instead of an error.
TcpType tcp_type_from(std::string_view text) {
  if (text == "active") return TcpType::Active;
  if (text == "passive") return TcpType::Passive;
  if (text == "so") return TcpType::SimultaneousOpen;
  return TcpType::Unspecified;
}

namespace {

// Entry n is the CRC remainder of the single byte n, worked out bit by bit at compile time. The
// polynomial is in reflected form, so bits leave at the low end and the shift goes right.
constexpr std::array<std::uint32_t, 256> make_crc32c_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr auto CRC32C_TABLE = make_crc32c_table();

// Direction preference of RFC 6544 section 4.2.
std::uint32_t direction_preference(CandidateType type, TcpType tcp) {
  switch (type) {
    case CandidateType::Host:
    case CandidateType::Relay:
      switch (tcp) {
        case TcpType::Active:
          return 6;
        case TcpType::Passive:
          return 4;
        case TcpType::SimultaneousOpen:
          return 2;
        case TcpType::Unspecified:
          return 0;
      }
      break;
    // Reflexive candidates rank simultaneous open first, where host and relay candidates rank
    // active first.
    case CandidateType::ServerReflexive:
    case CandidateType::PeerReflexive:
      switch (tcp) {
        case TcpType::SimultaneousOpen:
          return 6;
        case TcpType::Active:
          return 4;
        case TcpType::Passive:
          return 2;
        case TcpType::Unspecified:
          return 0;
      }
      break;
    case CandidateType::Unspecified:
      break;
  }
  return 0;
}

// Gives "candidate:" and 32 random characters, 42 in all. The generator is thread_local, so
// threads share no state and need no lock; each thread seeds its own once.
std::string random_id() {
  static constexpr std::string_view ALPHABET =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
  std::string id = "candidate:";
  for (int i = 0; i < 32; ++i) id += ALPHABET[pick(generator)];
  return id;
}

// Only the first three letters count, in either case, and the family comes from the address, not
// from the text: "UDP6" with an IPv4 address gives Udp4. Shorter text or another prefix fails.
Result<NetworkType> determine_network_type(std::string_view network, bool v4) {
  if (network.size() >= 3) {
    std::string prefix(network.substr(0, 3));
    for (char& c : prefix) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (prefix == "udp") return v4 ? NetworkType::Udp4 : NetworkType::Udp6;
    if (prefix == "tcp") return v4 ? NetworkType::Tcp4 : NetworkType::Tcp6;
  }
  return fail(ErrorKind::ErrDetermineNetworkType);
}

// The checks that keep every accepted candidate writable as a line its reader takes back.
Result<void> check_params(const CandidateParams& p, bool related) {
  if (p.component == 0 || p.component > MAX_COMPONENT) {
    return fail(ErrorKind::Other, "ErrInvalidComponent (" + std::to_string(p.component) + ")");
  }
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"foundation", &p.foundation}, {"address", &p.address}, {"raddr", &p.rel_addr}};
  for (const auto& [name, text] : texts) {
    // A host candidate is built without its raddr, so whatever stands there cannot refuse it.
    if (!related && name == "raddr") continue;
    if (text->size() > MAX_CANDIDATE_FIELD) {
      return fail(ErrorKind::Other, "ErrCandidateFieldTooLong (" + std::string(name) + ")");
    }
    // Blanks separate the fields of a candidate line, so one inside a field would shift those
    // after it.
    if (detail::contains_whitespace(*text)) {
      return fail(ErrorKind::Other, "ErrWhitespaceInCandidate (" + std::string(name) + ")");
    }
  }
  // marshal leaves out a related address whose text is empty, so a port given without one would be
  // lost between writing and reading the line.
  if (related && p.rel_addr.empty() && p.rel_port != 0) {
    return fail(ErrorKind::Other,
                "ErrRelatedPortWithoutAddress (" + std::to_string(p.rel_port) + ")");
  }
  return {};
}

// Common path of the srflx, prflx and relay constructors. The address is parsed before the network
// type because the type needs its family. A name in place of an address, ".local" included, is
// refused with ErrAddressParseFailed.
Result<Candidate> new_candidate_with_related(const CandidateParams& p, CandidateType type) {
  if (auto checked = check_params(p, true); !checked) return std::unexpected(checked.error());
  auto ip = candidate::parse_ip(p.address);
  if (!ip) return fail(ErrorKind::ErrAddressParseFailed);
  auto network_type = determine_network_type(p.network, ip->is_v4());
  if (!network_type) return std::unexpected(network_type.error());
  Candidate c;
  c.id = p.id.empty() ? random_id() : p.id;
  c.network_type = *network_type;
  c.candidate_type = type;
  c.component = p.component;
  c.address = p.address;
  c.port = p.port;
  // Present even when the address text is empty. equal then tells the candidate from one without a
  // related address, while marshal writes both alike.
  c.related_address = CandidateRelatedAddress{p.rel_addr, p.rel_port};
  c.resolved_addr = SocketAddr{*ip, p.port};
  c.foundation_override = p.foundation;
  c.priority_override = p.priority;
  // A peer-reflexive candidate is learnt from a peer's check and not from a server, so a URL given
  // for it is dropped.
  if (type != CandidateType::PeerReflexive) c.url = p.url;
  return c;
}

}  // namespace

// An override of zero counts as none. Otherwise the type fills the top byte, the local preference
// the middle 16 bits, and 256 minus the component the rest. A UDP host candidate of component 1
// gets (126 << 24) + (65535 << 8) + 255 = 2130706431.
std::uint32_t Candidate::priority() const {
  if (priority_override != 0) return priority_override;
  std::uint32_t local_preference = 65535;
  if (is_tcp(network_type)) {
    // The direction takes the top three bits above 13 set bits: an active host candidate gets (6
    // << 13) + 8191 = 57343. That is the largest value possible here, so TCP stays below the 65535
    // of UDP within one type.
    local_preference = (direction_preference(candidate_type, tcp_type) << 13) + 8191;
  }
  return (type_preference(candidate_type) << 24) + (local_preference << 8) +
         (256u - static_cast<std::uint32_t>(component));
}

std::string Candidate::foundation() const {
  if (!foundation_override.empty()) return foundation_override;
  std::string input;
  input += to_string(candidate_type);
  input += address;
  input += to_string(network_type);
  return std::to_string(candidate::crc32c(
      std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())));
}

// Leaves out id, component, priority and foundation, so candidates that differ only there compare
// equal.
bool Candidate::equal(const Candidate& o) const {
  return network_type == o.network_type && candidate_type == o.candidate_type &&
         address == o.address && port == o.port && tcp_type == o.tcp_type &&
         related_address == o.related_address;
}

// Completes a candidate made from a ".local" name once its address is known, using the network
// text and the port that new_candidate_host kept. The type is settled first, so a failure leaves
// the candidate unchanged; the address field keeps the name.
Result<void> Candidate::set_ip(const boost::asio::ip::address& ip) {
  auto type = determine_network_type(network, ip.is_v4());
  if (!type) return std::unexpected(type.error());
  network_type = *type;
  resolved_addr = SocketAddr{ip, port};
  return {};
}

// Writes the effective foundation and priority, so values computed here come back as overrides
// when the line is read.
std::string Candidate::marshal() const {
  proto::ice::CandidateText text;
  text.foundation = foundation();
  text.component = component;
  text.transport = transport_text(network_type);
  text.priority = priority();
  text.address = address;
  text.port = port;
  text.type = to_string(candidate_type);
  if (tcp_type != TcpType::Unspecified) text.tcp_type = std::string(to_string(tcp_type));
  // An empty related address has no line form; the reader gives it back as absent text.
  if (related_address && !related_address->address.empty()) {
    text.related = proto::ice::CandidateRelated{related_address->address, related_address->port};
  }
  return proto::ice::format_candidate_text(text);
}

std::string Candidate::fmt() const {
  std::string out;
  out += to_string(network_type);
  out += ' ';
  out += to_string(candidate_type);
  out += ' ';
  out += address;
  out += ':';
  out += std::to_string(port);
  if (related_address) {
    out += " related ";
    out += related_address->address;
    out += ':';
    out += std::to_string(related_address->port);
  }
  return out;
}

namespace candidate {

// Starts from all ones and inverts at the end, as CRC-32C requires. The low byte of the running
// value, mixed with the input byte, picks the table entry. Empty input gives 0.
std::uint32_t crc32c(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = CRC32C_TABLE[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string z(text);
  if (z.find(':') != std::string::npos) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    if (inet_pton(AF_INET6, z.c_str(), bytes.data()) != 1) return std::nullopt;
    return boost::asio::ip::address_v6(bytes);
  }
  boost::asio::ip::address_v4::bytes_type bytes{};
  if (inet_pton(AF_INET, z.c_str(), bytes.data()) != 1) return std::nullopt;
  return boost::asio::ip::address_v4(bytes);
}

Result<Candidate> new_candidate_host(const CandidateParams& p) {
  if (auto checked = check_params(p, false); !checked) return std::unexpected(checked.error());
  Candidate c;
  c.id = p.id.empty() ? random_id() : p.id;
  if (p.address.ends_with(".local")) {
    c.network_type = NetworkType::Udp4;
    c.resolved_addr = SocketAddr{boost::asio::ip::address_v4::any(), 0};
  } else {
    auto ip = parse_ip(p.address);
    if (!ip) return fail(ErrorKind::ErrAddressParseFailed);
    auto type = determine_network_type(p.network, ip->is_v4());
    if (!type) return std::unexpected(type.error());
    c.network_type = *type;
    c.resolved_addr = SocketAddr{*ip, p.port};
  }
  c.candidate_type = CandidateType::Host;
  c.component = p.component;
  c.address = p.address;
  c.port = p.port;
  c.tcp_type = p.tcp_type;
  c.foundation_override = p.foundation;
  c.priority_override = p.priority;
  c.network = p.network;
  return c;
}

Result<Candidate> new_candidate_server_reflexive(const CandidateParams& p) {
  return new_candidate_with_related(p, CandidateType::ServerReflexive);
}

Result<Candidate> new_candidate_peer_reflexive(const CandidateParams& p) {
  return new_candidate_with_related(p, CandidateType::PeerReflexive);
}

Result<Candidate> new_candidate_relay(const CandidateParams& p) {
  return new_candidate_with_related(p, CandidateType::Relay);
}

Result<Candidate> unmarshal_candidate(std::string_view text) {
  auto parsed = proto::ice::parse_candidate_text(text);
  if (!parsed) {
    const auto& e = parsed.error();
    if (e.kind == proto::ice::CandidateTextErrorKind::ParseInt) {
      // The error kind already says that an integer failed to parse, so "parse int: x" is passed
      // on as ParseInt with just "x".
      constexpr std::string_view PREFIX = "parse int: ";
      std::string_view detail = e.message;
      if (detail.starts_with(PREFIX)) detail.remove_prefix(PREFIX.size());
      return fail(ErrorKind::ParseInt, std::string(detail));
    }
    return fail(ErrorKind::Other, e.message);
  }
  CandidateParams p;
  p.network = parsed->transport;
  p.address = parsed->address;
  p.port = parsed->port;
  p.component = parsed->component;
  p.priority = parsed->priority;
  p.foundation = parsed->foundation;
  if (parsed->type == "host") {
    if (parsed->tcp_type) p.tcp_type = tcp_type_from(*parsed->tcp_type);
    return new_candidate_host(p);
  }
  if (parsed->related) {
    p.rel_addr = parsed->related->address;
    p.rel_port = parsed->related->port;
  }
  if (parsed->type == "srflx") return new_candidate_server_reflexive(p);
  if (parsed->type == "prflx") return new_candidate_peer_reflexive(p);
  // Reached by any type text other than the three tested above.
  return new_candidate_relay(p);
}

}  // namespace candidate

}  // namespace peerlink::ice
