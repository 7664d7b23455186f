// The ICE candidate line (RFC 8839 section 5.1), as carried in "a=candidate" attributes and
// trickled candidates, without the "candidate:" prefix: its fields as text and numbers.
// The candidate record itself (types, priority, resolution) lives with the ICE agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peerlink::proto::ice {

// A longer line is refused; real lines are a few hundred bytes at most.
inline constexpr std::size_t MAX_CANDIDATE_TEXT = 1024;

struct CandidateRelated {
  std::string address;  // as written, normally an IP address
  std::uint16_t port = 0;

  bool operator==(const CandidateRelated&) const = default;
};

// A trailing name/value pair ("generation 0", "ufrag abc", "network-id 1"). A name that
// stands last on the line without a value has an empty value.
struct CandidateExtension {
  std::string name;
  std::string value;

  bool operator==(const CandidateExtension&) const = default;
};

struct CandidateText {
  std::string foundation;
  std::uint16_t component = 1;
  std::string transport;  // as written ("udp", "UDP", "tcp", ...)
  std::uint32_t priority = 0;
  std::string address;  // an IP address or an mDNS ".local" name
  std::uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx" or "relay"
  // Read only when "tcptype" is the first field after the type; any text.
  std::optional<std::string> tcp_type;
  // Read only when "raddr" is the first field after the type.
  std::optional<CandidateRelated> related;
  // Every field after the ones above, in order, paired up.
  std::vector<CandidateExtension> extensions;

  bool operator==(const CandidateText&) const = default;
};

enum class CandidateTextErrorKind {
  ParseInt,  // a number field: "parse int: invalid digit found in string", ...
  Other,     // the line's shape: "ErrAttributeTooShortIceCandidate (7)", ...
};

struct CandidateTextError {
  CandidateTextErrorKind kind = CandidateTextErrorKind::Other;
  std::string message;

  bool operator==(const CandidateTextError&) const = default;
};

// Fields are separated by runs of Unicode white space; leading and trailing white space
// is ignored. Field 7 ("typ") is skipped unread. Only the field after the type decides
// whether "raddr ... rport ..." or "tcptype ..." is read; everything after the fields
// read goes to `extensions`. Failures, first one wins: fewer than 8 fields; the numbers
// in the order component, priority, port; a short raddr or tcptype part, or a bad
// related port; an unknown type (case-sensitive). A line over MAX_CANDIDATE_TEXT bytes
// is refused first.
std::expected<CandidateText, CandidateTextError> parse_candidate_text(std::string_view text);

// Single blanks between fields: foundation, component, transport, priority, address,
// port, "typ", type, then " tcptype T", then " raddr A rport P", then the extensions.
std::string format_candidate_text(const CandidateText& candidate);

}  // namespace peerlink::proto::ice
