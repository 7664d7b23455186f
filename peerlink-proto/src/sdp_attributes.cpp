/*
 * Reads and writes the values of typed SDP attributes, the text after "a=name:". Each attribute
 * type pairs a parse that checks a value with a to_value that builds the text again.
 * check_attribute chooses the parser by attribute name and keeps just its verdict, so it serves as
 * a validator while the raw text is stored elsewhere. Failures are returned as a reason, with no
 * exception thrown for bad input.
 */
#include <peerlink/proto/sdp_attributes.hpp>

#include <algorithm>
#include <array>

#include <peerlink/proto/candidate_text.hpp>

#include "text.hpp"

namespace peerlink::proto::sdp {

namespace {

using detail::parse_decimal;

// RFC 8866 token-char.
bool is_token(std::string_view s) {
  // An empty string is no token, so callers catch missing fields with the same test: the rtpmap
  // value "96" leaves an empty encoding and fails here.
  if (s.empty()) return false;
  for (char c : s) {
    // Plain char may be signed. As unsigned, bytes from 0x80 up lie outside the three ranges and
    // the symbol list, so non-ASCII text is refused.
    const auto u = static_cast<unsigned char>(c);
    const bool ok = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                    std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Splits at the first blank: the head and the rest (rest empty without a blank).
std::pair<std::string_view, std::string_view> split_first(std::string_view s, char sep = ' ') {
  const auto at = s.find(sep);
  if (at == std::string_view::npos) return {s, {}};
  // Drops one separator, not a run of them: "96  x" with two blanks gives "96" and " x", and the
  // next split then has an empty head.
  return {s.substr(0, at), s.substr(at + 1)};
}

// An RTP payload type has seven bits, so 128 to 255 fit the integer type but are refused.
std::optional<std::uint8_t> read_payload_type(std::string_view s) {
  auto pt = parse_decimal<std::uint8_t>(s);
  if (!pt || *pt > 127) return std::nullopt;
  return pt;
}

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Changes ASCII letters alone and does not depend on the locale, unlike std::tolower.
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// Returns -1 for a character that is no hex digit; callers must test for it before they shift or
// combine the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An empty value is still a value, so "rtcp-mux:" is refused like "rtcp-mux:x".
SdpResult<void> no_value(std::string_view name, const std::optional<std::string>& value) {
  if (value) return sdp_fail(std::string(name) + " takes no value");
  return {};
}

// T must supply NAME and a static parse. A missing value is reported here, which lets each parse
// take plain text, though that text may be empty.
template <class T>
SdpResult<void> check_typed(const std::optional<std::string>& value) {
  if (!value) return sdp_fail(std::string(T::NAME) + " needs a value");
  if (auto v = T::parse(*value); !v) return std::unexpected(v.error());
  return {};
}

}  // namespace

std::string_view direction_name(Direction direction) {
  switch (direction) {
    case Direction::SendRecv:
      return "sendrecv";
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::Inactive:
      return "inactive";
  }
  // Reached for a value with no case above; without it control would run off the end of the
  // function.
  return "sendrecv";
}

// Compares against direction_name, so each spelling is kept in one place. The match is
// case-sensitive, unlike that of Setup::parse.
std::optional<Direction> direction_from_name(std::string_view name) {
  for (auto d :
       {Direction::SendRecv, Direction::SendOnly, Direction::RecvOnly, Direction::Inactive}) {
    if (direction_name(d) == name) return d;
  }
  return std::nullopt;
}

std::string_view setup_role_name(SetupRole role) {
  switch (role) {
    case SetupRole::Active:
      return "active";
    case SetupRole::Passive:
      return "passive";
    case SetupRole::ActPass:
      return "actpass";
    case SetupRole::HoldConn:
      return "holdconn";
  }
  return "actpass";
}

// For example "111 opus/48000/2" gives payload type 111, encoding "opus", clock rate 48000 and 2
// channels, while "0 PCMU/8000" leaves channels unset.
SdpResult<Rtpmap> Rtpmap::parse(std::string_view value) {
  // Some stacks end the value with a blank.
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  auto [pt_text, rest] = split_first(value);
  auto pt = read_payload_type(pt_text);
  if (!pt) return sdp_fail("invalid payload type");
  auto [encoding, after] = split_first(rest, '/');
  if (!is_token(encoding)) return sdp_fail("invalid encoding name");
  auto [clock, channels] = split_first(after, '/');
  auto rate = parse_decimal<std::uint32_t>(clock);
  if (!rate) return sdp_fail("invalid clock rate");
  Rtpmap m{*pt, std::string(encoding), *rate, std::nullopt};
  // Looks for the slash because channels is empty for both "8000" and "8000/", and just the first
  // means that no count was given.
  if (after.find('/') != std::string_view::npos) {
    auto n = parse_decimal<std::uint16_t>(channels);
    if (!n) return sdp_fail("invalid channel count");
    m.channels = *n;
  }
  return m;
}

std::string Rtpmap::to_value() const {
  std::string out =
      std::to_string(payload_type) + ' ' + encoding + '/' + std::to_string(clock_rate);
  if (channels) out += '/' + std::to_string(*channels);
  return out;
}

// The parameters stay one raw string, as their syntax depends on the codec; fmtp_parameters splits
// them on demand. The format is a token and may be a name.
SdpResult<Fmtp> Fmtp::parse(std::string_view value) {
  auto [format, parameters] = split_first(value);
  if (!is_token(format)) return sdp_fail("invalid format");
  return Fmtp{std::string(format), std::string(parameters)};
}

std::string Fmtp::to_value() const {
  return parameters.empty() ? format : format + ' ' + parameters;
}

// For example "minptime=10; useinbandfec=1" gives ("minptime", "10") and ("useinbandfec", "1"). A
// piece without "=" such as "0-15" gets an empty value, and pieces without a name are skipped. The
// first "=" splits, so "a=Zw==" keeps the value "Zw==". Order and duplicates are preserved.
std::vector<std::pair<std::string, std::string>> fmtp_parameters(std::string_view parameters) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!parameters.empty()) {
    auto [piece, rest] = split_first(parameters, ';');
    // Moves on before the continue below; otherwise an empty piece, as in ";;", would loop
    // forever.
    parameters = rest;
    auto [name, value] = split_first(piece, '=');
    std::string n = trim_blanks(name);
    if (n.empty()) continue;
    out.emplace_back(std::move(n), trim_blanks(value));
  }
  return out;
}

// For example "96 nack pli" gives type "nack" and parameter "pli"; further words stay in
// parameter. "*" leaves payload_type unset, and to_value turns that back into "*".
SdpResult<RtcpFb> RtcpFb::parse(std::string_view value) {
  auto [pt_text, rest] = split_first(value);
  RtcpFb fb;
  if (pt_text != "*") {
    auto pt = read_payload_type(pt_text);
    if (!pt) return sdp_fail("invalid payload type");
    fb.payload_type = *pt;
  }
  auto [type, parameter] = split_first(rest);
  if (!is_token(type)) return sdp_fail("invalid feedback type");
  fb.type = type;
  fb.parameter = parameter;
  return fb;
}

std::string RtcpFb::to_value() const {
  std::string out = payload_type ? std::to_string(*payload_type) : std::string("*");
  out += ' ';
  out += type;
  if (!parameter.empty()) out += ' ' + parameter;
  return out;
}

SdpResult<Extmap> Extmap::parse(std::string_view value) {
  auto [head, rest] = split_first(value);
  auto [id_text, direction_text] = split_first(head, '/');
  auto id = parse_decimal<std::uint16_t>(id_text);
  // Two ranges pass: 1 to 255, which fit one byte, and 4096 to 4351. The test of id itself comes
  // first, as *id may not be read after a failed parse.
  if (!id || *id == 0 || (*id > 255 && *id < 4096) || *id > 4351) {
    return sdp_fail("invalid extension id");
  }
  Extmap e;
  e.id = *id;
  // "3" leaves the direction unset, while "3/" has an empty direction that matches no name and
  // fails.
  if (head.find('/') != std::string_view::npos) {
    e.direction = direction_from_name(direction_text);
    if (!e.direction) return sdp_fail("invalid extension direction");
  }
  auto [uri, attributes] = split_first(rest);
  // Also catches two blanks after the id, because the second one starts rest and leaves an empty
  // URI.
  if (uri.empty()) return sdp_fail("missing extension URI");
  e.uri = uri;
  e.attributes = attributes;
  return e;
}

std::string Extmap::to_value() const {
  std::string out = std::to_string(id);
  if (direction) {
    out += '/';
    out += direction_name(*direction);
  }
  out += ' ' + uri;
  if (!attributes.empty()) out += ' ' + attributes;
  return out;
}

SdpResult<Fingerprint> Fingerprint::parse(std::string_view value) {
  auto [hash, digest] = split_first(value);
  if (!is_token(hash)) return sdp_fail("invalid hash function");
  Fingerprint f;
  // Stored in lower case, so "SHA-256" and "sha-256" compare equal afterwards.
  for (char c : hash) f.hash_function += to_lower(c);
  // "AB:CD:...": two hex digits a byte, ":" between bytes.
  if (digest.size() < 2 || digest.size() > 64 * 3 - 1 || digest.size() % 3 != 2) {
    return sdp_fail("invalid fingerprint");
  }
  // Thanks to the length rule digest[i + 1] exists in each round. For "AB:CD", i is 0 and then 3,
  // and the last pair has no colon to test.
  for (std::size_t i = 0; i < digest.size(); i += 3) {
    const int hi = hex_value(digest[i]);
    const int lo = hex_value(digest[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < digest.size() && digest[i + 2] != ':')) {
      return sdp_fail("invalid fingerprint");
    }
    // "AB" gives hi 10 and lo 11, and 10 << 4 | 11 is 171, or 0xAB.
    f.digest.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return f;
}

// Writes upper-case digits whatever case was parsed, so the text can differ from the input while
// the bytes are the same.
std::string Fingerprint::to_value() const {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out = hash_function;
  out += ' ';
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out += ':';
    out += DIGITS[digest[i] >> 4];
    out += DIGITS[digest[i] & 0xF];
  }
  return out;
}

// Case is ignored on reading, and to_value writes the lower-case name.
SdpResult<Setup> Setup::parse(std::string_view value) {
  for (auto r : {SetupRole::Active, SetupRole::Passive, SetupRole::ActPass, SetupRole::HoldConn}) {
    if (equal_ignoring_case(setup_role_name(r), value)) return Setup{r};
  }
  return sdp_fail("invalid setup role");
}

std::string Setup::to_value() const {
  return std::string(setup_role_name(role));
}

// The semantics may stand alone: "BUNDLE" gives a group without mids, whereas SsrcGroup::parse
// demands at least one ssrc.
SdpResult<Group> Group::parse(std::string_view value) {
  const auto fields = detail::split_blanks(value);
  if (fields.empty() || !is_token(fields[0])) return sdp_fail("invalid group semantics");
  Group g{std::string(fields[0]), {}};
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (!is_token(fields[i])) return sdp_fail("invalid mid in group");
    g.mids.emplace_back(fields[i]);
  }
  return g;
}

std::string Group::to_value() const {
  std::string out = semantics;
  for (const auto& mid : mids) out += ' ' + mid;
  return out;
}

// The track id is optional. A third word fails: "s t u" leaves "t u" as the track, and a token
// cannot hold a blank.
SdpResult<Msid> Msid::parse(std::string_view value) {
  auto [stream, track] = split_first(value);
  if (!is_token(stream)) return sdp_fail("invalid msid stream id");
  if (!track.empty() && !is_token(track)) return sdp_fail("invalid msid track id");
  return Msid{std::string(stream), std::string(track)};
}

std::string Msid::to_value() const {
  return track_id.empty() ? stream_id : stream_id + ' ' + track_id;
}

// For example "1234 cname:abc" gives ssrc 1234, attribute "cname" and value "abc". The first colon
// splits, so the value may hold more of them; without a colon the value stays unset.
SdpResult<Ssrc> Ssrc::parse(std::string_view value) {
  auto [id_text, rest] = split_first(value);
  auto id = parse_decimal<std::uint32_t>(id_text);
  if (!id) return sdp_fail("invalid ssrc");
  const auto colon = rest.find(':');
  const std::string_view attribute = rest.substr(0, colon);
  if (!is_token(attribute)) return sdp_fail("invalid ssrc attribute");
  Ssrc s{*id, std::string(attribute), std::nullopt};
  if (colon != std::string_view::npos) s.value = std::string(rest.substr(colon + 1));
  return s;
}

std::string Ssrc::to_value() const {
  std::string out = std::to_string(ssrc) + ' ' + attribute;
  if (value) out += ':' + *value;
  return out;
}

SdpResult<SsrcGroup> SsrcGroup::parse(std::string_view value) {
  const auto fields = detail::split_blanks(value);
  if (fields.empty() || !is_token(fields[0])) return sdp_fail("invalid ssrc-group semantics");
  if (fields.size() < 2) return sdp_fail("ssrc-group without ssrcs");
  SsrcGroup g{std::string(fields[0]), {}};
  for (std::size_t i = 1; i < fields.size(); ++i) {
    auto id = parse_decimal<std::uint32_t>(fields[i]);
    if (!id) return sdp_fail("invalid ssrc");
    g.ssrcs.push_back(*id);
  }
  return g;
}

std::string SsrcGroup::to_value() const {
  std::string out = semantics;
  for (auto id : ssrcs) out += ' ' + std::to_string(id);
  return out;
}

// Names are matched exactly, and an unknown name passes with whatever value it has, so extensions
// survive parsing. An attribute with a new typed parser needs a line here, or parse will store its
// values unchecked.
SdpResult<void> check_attribute(std::string_view name, const std::optional<std::string>& value) {
  if (name == Rtpmap::NAME) return check_typed<Rtpmap>(value);
  if (name == Fmtp::NAME) return check_typed<Fmtp>(value);
  if (name == RtcpFb::NAME) return check_typed<RtcpFb>(value);
  if (name == Extmap::NAME) return check_typed<Extmap>(value);
  if (name == Fingerprint::NAME) return check_typed<Fingerprint>(value);
  if (name == Setup::NAME) return check_typed<Setup>(value);
  if (name == Group::NAME) return check_typed<Group>(value);
  if (name == Msid::NAME) return check_typed<Msid>(value);
  if (name == Ssrc::NAME) return check_typed<Ssrc>(value);
  if (name == SsrcGroup::NAME) return check_typed<SsrcGroup>(value);
  if (name == "candidate") {
    if (!value) return sdp_fail("candidate needs a value");
    // The candidate parser has its own error type, so its message is carried over into an
    // SdpError.
    if (auto c = ice::parse_candidate_text(*value); !c) return sdp_fail(c.error().message);
    return {};
  }
  if (name == "mid") {
    if (!value || !is_token(*value)) return sdp_fail("invalid mid");
    return {};
  }
  if (name == "ice-options") {
    if (!value) return sdp_fail("ice-options needs a value");
    for (auto option : detail::split_blanks(*value)) {
      if (!is_token(option)) return sdp_fail("invalid ice option");
    }
    return {};
  }
  if (name == "sctp-port") {
    if (!value || !parse_decimal<std::uint16_t>(*value)) return sdp_fail("invalid sctp-port");
    return {};
  }
  if (name == "max-message-size") {
    if (!value || !parse_decimal<std::uint64_t>(*value))
      return sdp_fail("invalid max-message-size");
    return {};
  }
  // These attributes say everything by their name. The last four are the spellings of
  // direction_name, so a new direction needs an entry in both places.
  static constexpr std::array<std::string_view, 8> FLAGS = {
      "rtcp-mux", "rtcp-rsize", "end-of-candidates", "ice-lite",
      "sendrecv", "sendonly",   "recvonly",          "inactive"};
  for (auto f : FLAGS) {
    if (name == f) return no_value(name, value);
  }
  return {};
}

}  // namespace peerlink::proto::sdp
