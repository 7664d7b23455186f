// ICE candidates: the record and its kinds, the four constructors, priority and
// foundation, equality, late resolution of an mDNS name, the log form, and the
// candidate line (without the "candidate:" prefix) written by `Candidate::marshal` and
// read by `candidate::unmarshal_candidate`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include <peerlink/proto/error.hpp>
#include <peerlink/proto/socket_addr.hpp>
#include <peerlink/proto/time.hpp>

namespace peerlink::ice {

using proto::Instant;
using proto::Result;
using proto::SocketAddr;

enum class CandidateType : std::uint8_t {
  Unspecified,
  Host,
  ServerReflexive,
  PeerReflexive,
  Relay
};
// "host", "srflx", "prflx", "relay", "Unknown candidate type".
std::string_view to_string(CandidateType type);
std::uint32_t type_preference(CandidateType type);

enum class NetworkType : std::uint8_t { Unspecified, Udp4, Udp6, Tcp4, Tcp6 };
// The long text: "udp4", "tcp6", "unspecified".
std::string_view to_string(NetworkType type);
// "udp", "tcp" or "Unspecified".
std::string_view transport_text(NetworkType type);
bool is_tcp(NetworkType type);

enum class TcpType : std::uint8_t { Unspecified, Active, Passive, SimultaneousOpen };
// "unspecified", "active", "passive", "so".
std::string_view to_string(TcpType type);
// Exact, case-sensitive; any other text is Unspecified.
TcpType tcp_type_from(std::string_view text);

// Components run from 1 to this; priorities leave 8 bits for 256 - component.
inline constexpr std::uint16_t MAX_COMPONENT = 256;
// Texts that a candidate line carries (foundation, addresses) are at most this long, so
// that every line the writer makes fits the reader's bound.
inline constexpr std::size_t MAX_CANDIDATE_FIELD = 256;

struct CandidateRelatedAddress {
  std::string address;
  std::uint16_t port = 0;

  bool operator==(const CandidateRelatedAddress&) const = default;
};

struct Candidate {
  std::string id;
  NetworkType network_type = NetworkType::Unspecified;
  CandidateType candidate_type = CandidateType::Unspecified;
  std::uint16_t component = 1;
  std::string address;
  std::uint16_t port = 0;
  std::optional<CandidateRelatedAddress> related_address;
  TcpType tcp_type = TcpType::Unspecified;
  SocketAddr resolved_addr;
  std::optional<Instant> last_sent;
  std::optional<Instant> last_received;
  std::string foundation_override;
  std::uint32_t priority_override = 0;
  std::string network;
  std::optional<std::string> url;

  std::uint32_t priority() const;
  std::string foundation() const;
  // Same network type, candidate type, address text, port, TCP type and related address.
  bool equal(const Candidate& other) const;
  // Resolves an mDNS host candidate; the address text keeps the name.
  Result<void> set_ip(const boost::asio::ip::address& ip);
  // The candidate line, without the "candidate:" prefix.
  std::string marshal() const;
  // The log form: "udp4 srflx 203.0.113.7:61000 related 192.168.1.20:50000".
  std::string fmt() const;
};

struct CandidateParams {
  std::string id{};  // empty: "candidate:" and 32 random characters
  std::string network{};
  std::string address{};
  std::uint16_t port = 0;
  std::uint16_t component = 1;
  std::uint32_t priority = 0;               // 0: computed
  std::string foundation{};                 // empty: computed
  TcpType tcp_type = TcpType::Unspecified;  // host only
  std::string rel_addr{};                   // the three other kinds
  std::uint16_t rel_port = 0;
  std::optional<std::string> url{};  // server-reflexive and relay
};

namespace candidate {

Result<Candidate> new_candidate_host(const CandidateParams& params);
Result<Candidate> new_candidate_server_reflexive(const CandidateParams& params);
Result<Candidate> new_candidate_peer_reflexive(const CandidateParams& params);
Result<Candidate> new_candidate_relay(const CandidateParams& params);

Result<Candidate> unmarshal_candidate(std::string_view text);

// The Castagnoli CRC (iSCSI, RFC 3720).
std::uint32_t crc32c(std::span<const std::uint8_t> data);

// An IPv4 address in dotted-quad text or an IPv6 address in standard text, without
// brackets or zone.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text);

}  // namespace candidate

}  // namespace peerlink::ice
