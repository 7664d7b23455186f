#include <peerlink/proto/candidate_text.hpp>

#include <array>
#include <limits>

#include "text.hpp"

namespace peerlink::proto::ice {

namespace {

using Error = std::unexpected<CandidateTextError>;

Error other(std::string message) {
  return Error(CandidateTextError{CandidateTextErrorKind::Other, std::move(message)});
}

// Unsigned decimal with one optional leading "+", checked digit by digit: the first
// bad character or the first overflow decides the error.
template <class T>
std::expected<T, CandidateTextError> parse_uint(std::string_view field) {
  auto invalid = [] {
    return Error(CandidateTextError{CandidateTextErrorKind::ParseInt,
                                    "parse int: invalid digit found in string"});
  };
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return invalid();
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<T>::max()) {
      return Error(CandidateTextError{CandidateTextErrorKind::ParseInt,
                                      "parse int: number too large to fit in target type"});
    }
  }
  return static_cast<T>(value);
}

bool is_candidate_type(std::string_view type) {
  return type == "host" || type == "srflx" || type == "prflx" || type == "relay";
}

}  // namespace

std::expected<CandidateText, CandidateTextError> parse_candidate_text(std::string_view text) {
  if (text.size() > MAX_CANDIDATE_TEXT) {
    return other("candidate line longer than " + std::to_string(MAX_CANDIDATE_TEXT) + " bytes");
  }
  const std::vector<std::string_view> f = detail::split_unicode_whitespace(text);
  if (f.size() < 8) {
    return other("ErrAttributeTooShortIceCandidate (" + std::to_string(f.size()) + ")");
  }

  CandidateText c;
  c.foundation = f[0];
  auto component = parse_uint<std::uint16_t>(f[1]);
  if (!component) return Error(component.error());
  c.transport = f[2];
  auto priority = parse_uint<std::uint32_t>(f[3]);
  if (!priority) return Error(priority.error());
  c.address = f[4];
  auto port = parse_uint<std::uint16_t>(f[5]);
  if (!port) return Error(port.error());
  c.component = *component;
  c.priority = *priority;
  c.port = *port;
  c.type = f[7];

  std::size_t next = 8;
  if (f.size() > 8) {
    if (f[8] == "raddr") {
      if (f.size() < 12) return other("ErrParseRelatedAddr: incorrect length");
      auto related_port = parse_uint<std::uint16_t>(f[11]);
      if (!related_port) return Error(related_port.error());
      c.related = CandidateRelated{std::string(f[9]), *related_port};
      next = 12;
    } else if (f[8] == "tcptype") {
      if (f.size() < 10) return other("ErrParseType: incorrect length");
      c.tcp_type = std::string(f[9]);
      next = 10;
    }
  }
  if (!is_candidate_type(c.type)) return other("ErrUnknownCandidateType (" + c.type + ")");

  for (std::size_t i = next; i < f.size(); i += 2) {
    c.extensions.push_back(
        {std::string(f[i]), i + 1 < f.size() ? std::string(f[i + 1]) : std::string()});
  }
  return c;
}

std::string format_candidate_text(const CandidateText& c) {
  std::string out;
  out.reserve(96);
  out += c.foundation;
  out += ' ';
  out += std::to_string(c.component);
  out += ' ';
  out += c.transport;
  out += ' ';
  out += std::to_string(c.priority);
  out += ' ';
  out += c.address;
  out += ' ';
  out += std::to_string(c.port);
  out += " typ ";
  out += c.type;
  if (c.tcp_type) {
    out += " tcptype ";
    out += *c.tcp_type;
  }
  if (c.related) {
    out += " raddr ";
    out += c.related->address;
    out += " rport ";
    out += std::to_string(c.related->port);
  }
  for (const auto& e : c.extensions) {
    out += ' ';
    out += e.name;
    if (!e.value.empty()) {
      out += ' ';
      out += e.value;
    }
  }
  return out;
}

}  // namespace peerlink::proto::ice
