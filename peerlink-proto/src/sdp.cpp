/*
 * Parses SDP text into a session with its media sections and writes it back with CRLF line ends.
 * SessionDescription::parse splits the text, handles v=, o=, s= and m= itself and hands the other
 * lines to a SectionReader, which checks them and stores them as text in the section that is open.
 * Getters such as candidates() and codecs() parse that stored text again at each call, so edits to
 * the attributes show at once. Passwords and keys are replaced in error lines and in the redacted
 * form, while to_string writes them in full.
 */
#include <peerlink/proto/sdp.hpp>

#include <algorithm>
#include <ostream>

#include "text.hpp"

namespace peerlink::proto {

// The password parameter is left unnamed, so streaming it cannot print its text.
std::ostream& operator<<(std::ostream& out, const IcePassword&) {
  return out << REDACTED;
}

std::ostream& operator<<(std::ostream& out, const IceCredentials& credentials) {
  return out << "IceCredentials { ufrag: \"" << credentials.ufrag << "\", pwd: " << REDACTED
             << " }";
}

}  // namespace peerlink::proto

namespace peerlink::proto::sdp {

namespace {

using detail::parse_decimal;
using detail::split_blanks;

// Bytes of a failing line kept in an error. shown_line adds three dots after a cut, so the shown
// text can reach 83 bytes.
constexpr std::size_t MAX_ERROR_LINE = 80;
constexpr std::string_view ICE_PWD = "ice-pwd";

bool is_ice_pwd_line(std::string_view line) {
  return line.starts_with("a=ice-pwd:");
}

// The line as an error shows it: cut, and without an ICE password or key.
std::string shown_line(std::string_view line) {
  // The secret lines are handled before the length cut; otherwise the first 80 bytes of a password
  // line would end up in the error.
  if (is_ice_pwd_line(line)) return "a=ice-pwd:" + std::string(REDACTED);
  if (line.starts_with("k=")) return "k=" + std::string(REDACTED);
  if (line.size() <= MAX_ERROR_LINE) return std::string(line);
  return std::string(line.substr(0, MAX_ERROR_LINE)) + "...";
}

// Attaches the line to a reason. The helpers see just the value after "x=", so parse takes their
// reason and wraps it again here with number and text.
std::unexpected<SdpError> line_fail(std::size_t number, std::string_view line, std::string reason) {
  return std::unexpected(SdpError{std::move(reason), number, shown_line(line)});
}

// The session id stays text and is checked for digits alone, so an id too large for 64 bits is
// accepted and written back unchanged. The version is stored as a number and must fit 64 bits.
SdpResult<Origin> parse_origin(std::string_view value) {
  const auto f = split_blanks(value);
  if (f.size() != 6) return sdp_fail("o= needs 6 fields");
  const bool id_digits = std::ranges::all_of(f[1], [](char c) { return c >= '0' && c <= '9'; });
  auto version = parse_decimal<std::uint64_t>(f[2]);
  if (!id_digits || !version) return sdp_fail("invalid session id or version in o=");
  return Origin{std::string(f[0]), std::string(f[1]), *version,
                std::string(f[3]), std::string(f[4]), std::string(f[5])};
}

std::string origin_value(const Origin& o) {
  return o.username + ' ' + o.session_id + ' ' + std::to_string(o.session_version) + ' ' +
         o.net_type + ' ' + o.address_type + ' ' + o.address;
}

SdpResult<Connection> parse_connection(std::string_view value) {
  const auto f = split_blanks(value);
  if (f.size() != 3) return sdp_fail("c= needs 3 fields");
  return Connection{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

// Checks the syntax and drops the parsed result, because SectionReader stores the raw value. Types
// without a case pass unchecked.
SdpResult<void> check_line(char type, std::string_view value) {
  switch (type) {
    case 'c':
      if (auto c = parse_connection(value); !c) return std::unexpected(c.error());
      return {};
    case 'b': {
      const auto colon = value.find(':');
      // A type must stand before the colon: "AS:128" passes, while ":128" and "AS" fail.
      if (colon == 0 || colon == std::string_view::npos ||
          !parse_decimal<std::uint64_t>(value.substr(colon + 1))) {
        return sdp_fail("b= needs type:bandwidth");
      }
      return {};
    }
    case 't': {
      const auto f = split_blanks(value);
      if (f.size() != 2 || !parse_decimal<std::uint64_t>(f[0]) ||
          !parse_decimal<std::uint64_t>(f[1])) {
        return sdp_fail("t= needs start and stop times");
      }
      return {};
    }
  }
  return {};
}

// For example "audio 49170/2 RTP/AVP 0 8" gives port 49170, port_count 2, protocol "RTP/AVP" and
// the formats "0" and "8". Three fields are enough, so the format list may be empty.
SdpResult<MediaDescription> parse_media_line(std::string_view value) {
  const auto f = split_blanks(value);
  if (f.size() < 3) return sdp_fail("m= needs media, port and protocol");
  MediaDescription m;
  m.media = f[0];
  auto [port_text, count_text] = std::pair{f[1].substr(0, f[1].find('/')), std::string_view()};
  if (f[1].find('/') != std::string_view::npos) count_text = f[1].substr(f[1].find('/') + 1);
  auto port = parse_decimal<std::uint16_t>(port_text);
  if (!port) return sdp_fail("invalid port in m=");
  m.port = *port;
  // Tests for the slash itself, not for an empty count_text: "9" has no count, but "9/" must go
  // through the number parser.
  if (f[1].find('/') != std::string_view::npos) {
    auto count = parse_decimal<std::uint16_t>(count_text);
    if (!count) return sdp_fail("invalid port count in m=");
    m.port_count = *count;
  }
  m.protocol = f[2];
  for (std::size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
  return m;
}

std::string media_line_value(const MediaDescription& m) {
  std::string out = m.media + ' ' + std::to_string(m.port);
  if (m.port_count) out += '/' + std::to_string(*m.port_count);
  out += ' ' + m.protocol;
  for (const auto& f : m.formats) out += ' ' + f;
  return out;
}

// Types that belong before the first m= line. Others, such as c=, b=, i= and k=, may also appear
// inside a media section.
bool session_only(char type) {
  return std::string_view("vosuepztr").find(type) != std::string_view::npos;
}

void write_line(std::string& out, char type, std::string_view value) {
  out += type;
  out += '=';
  out += value;
  out += "\r\n";
}

// Lines go out before attributes because SectionReader::add refuses a line that follows an
// attribute; in the other order the written text could not be parsed again.
void write_section(std::string& out, const Section& s, bool redact) {
  for (const auto& l : s.lines) {
    write_line(out, l.type, redact && l.type == 'k' ? REDACTED : std::string_view(l.value));
  }
  for (const auto& a : s.attributes) {
    out += "a=";
    out += a.name;
    if (a.value) {
      out += ':';
      out += redact && a.name == ICE_PWD ? REDACTED : std::string_view(*a.value);
    }
    out += "\r\n";
  }
}

std::string write(const SessionDescription& d, bool redact) {
  std::string out;
  out.reserve(2048);
  write_line(out, 'v', "0");
  write_line(out, 'o', origin_value(d.origin));
  write_line(out, 's', d.session_name);
  // The session is itself a Section. Its own lines must be written before the first m=, since
  // whatever follows an m= line belongs to that media section.
  write_section(out, d, redact);
  for (const auto& m : d.media) {
    write_line(out, 'm', media_line_value(m));
    write_section(out, m, redact);
  }
  return out;
}

// Fills one section's lines and attributes, checking each as it comes.
struct SectionReader {
  // Not owned. It points at the session first and then at the newest entry of d.media. Growth of
  // that vector may move its entries, so parse sets a new pointer after each push_back.
  Section* section = nullptr;
  bool media = false;
  // Counted for each section, as parse starts a new reader with 0 at every m= line.
  std::size_t candidates = 0;

  SdpResult<void> add(char type, std::string_view value) {
    if (type == 'a') {
      // Without a colon, find gives npos and the whole text becomes the name, with value unset.
      // "x:" gives an empty value that is set, and write_section keeps the two apart by writing
      // the colon again.
      const auto colon = value.find(':');
      Attribute a{std::string(value.substr(0, colon)), std::nullopt};
      if (colon != std::string_view::npos) a.value = std::string(value.substr(colon + 1));
      if (a.name.empty()) return sdp_fail("attribute without a name");
      // candidates() quietly skips text it cannot parse, so a bad value has to be reported here,
      // where parse can still add the line number.
      if (auto ok = check_attribute(a.name, a.value); !ok) return ok;
      // The count rises before the comparison, so exactly MAX_CANDIDATES entries are accepted.
      if (a.name == "candidate" && ++candidates > MAX_CANDIDATES) {
        return sdp_fail("more than " + std::to_string(MAX_CANDIDATES) + " candidates");
      }
      section->attributes.push_back(std::move(a));
      return {};
    }
    // The first attribute closes the ordinary lines of a section; after it come more attributes or
    // the next m= line.
    if (!section->attributes.empty())
      return sdp_fail(std::string(1, type) + "= line after attributes");
    if (media && session_only(type))
      return sdp_fail(std::string(1, type) + "= line inside a media section");
    if (auto ok = check_line(type, value); !ok) return ok;
    section->lines.push_back(Line{type, std::string(value)});
    return {};
  }
};

}  // namespace

std::string SdpError::message() const {
  if (line == 0) return reason;
  return "line " + std::to_string(line) + " (" + line_text + "): " + reason;
}

std::string Connection::to_value() const {
  return net_type + ' ' + address_type + ' ' + address;
}

// The first match wins when a name is repeated. Adding or removing attributes can leave the
// returned pointer dangling.
const Attribute* Section::attribute(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Gives one entry per match, with an empty view where the attribute has no value. The views point
// into this section's strings, so they must not outlive it or a change to its attributes.
std::vector<std::string_view> Section::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& a : attributes) {
    if (a.name == name) out.push_back(a.value ? std::string_view(*a.value) : std::string_view());
  }
  return out;
}

// Appends without the checks that parse applies, so the caller answers for a well-formed name and
// value. Both texts are copied.
void Section::add_attribute(std::string_view name, std::optional<std::string_view> value) {
  attributes.push_back(Attribute{
      std::string(name), value ? std::optional<std::string>(std::string(*value)) : std::nullopt});
}

std::size_t Section::remove_attributes(std::string_view name) {
  return std::erase_if(attributes, [&](const Attribute& a) { return a.name == name; });
}

// Looks at this section alone. A media section without its own c= line gives nullopt, and falling
// back to the session's line is left to the caller.
std::optional<Connection> Section::connection() const {
  for (const auto& l : lines) {
    if (l.type != 'c') continue;
    if (auto c = parse_connection(l.value)) return *c;
  }
  return std::nullopt;
}

// The attribute name is the direction, so values are not looked at. The first one found wins, and
// nullopt means none was given, not sendrecv.
std::optional<Direction> Section::direction() const {
  for (const auto& a : attributes) {
    if (auto d = direction_from_name(a.name)) return d;
  }
  return std::nullopt;
}

std::optional<std::string> Section::ice_ufrag() const {
  for (const auto& a : attributes) {
    if (a.name == "ice-ufrag" && a.value) return *a.value;
  }
  return std::nullopt;
}

std::optional<IcePassword> Section::ice_pwd() const {
  for (const auto& a : attributes) {
    if (a.name == ICE_PWD && a.value) return IcePassword(*a.value);
  }
  return std::nullopt;
}

std::vector<std::string> Section::ice_options() const {
  std::vector<std::string> out;
  if (const auto* a = attribute("ice-options"); a && a->value) {
    for (auto option : split_blanks(*a->value)) out.emplace_back(option);
  }
  return out;
}

std::vector<ice::CandidateText> Section::candidates() const {
  std::vector<ice::CandidateText> out;
  for (const auto& a : attributes) {
    if (a.name != "candidate" || !a.value) continue;
    if (auto c = ice::parse_candidate_text(*a.value)) out.push_back(std::move(*c));
  }
  return out;
}

std::optional<std::string> MediaDescription::mid() const {
  if (const auto* a = attribute("mid"); a && a->value) return *a->value;
  return std::nullopt;
}

// Joins rtpmap, fmtp and rtcp-fb by payload type, in the order of the formats on the m= line. A
// format that is no small number, or that has no rtpmap, is left out, so the result can be shorter
// than formats.
std::vector<Codec> MediaDescription::codecs() const {
  const auto maps = all<Rtpmap>();
  const auto fmtps = all<Fmtp>();
  const auto feedback = all<RtcpFb>();
  std::vector<Codec> out;
  for (const auto& format : formats) {
    auto pt = parse_decimal<std::uint8_t>(format);
    if (!pt) continue;
    auto map = std::ranges::find(maps, *pt, &Rtpmap::payload_type);
    if (map == maps.end()) continue;
    Codec c{*pt, map->encoding, map->clock_rate, map->channels, {}, {}};
    // Compared as text, because Fmtp keeps its format as a token that need not be a number.
    if (auto f = std::ranges::find(fmtps, format, &Fmtp::format); f != fmtps.end()) {
      c.fmtp = f->parameters;
    }
    for (const auto& fb : feedback) {
      // An unset payload type was written as "*" and applies to each codec in the section.
      if (!fb.payload_type || *fb.payload_type == *pt) c.feedback.push_back(fb);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::uint16_t> MediaDescription::sctp_port() const {
  if (const auto* a = attribute("sctp-port"); a && a->value)
    return parse_decimal<std::uint16_t>(*a->value);
  return std::nullopt;
}

std::optional<std::uint64_t> MediaDescription::max_message_size() const {
  if (const auto* a = attribute("max-message-size"); a && a->value) {
    return parse_decimal<std::uint64_t>(*a->value);
  }
  return std::nullopt;
}

// Splits the whole text first, under the size and line limits, and then reads the lines by
// position. The first error ends the parse, so a half-filled description is not returned.
SdpResult<SessionDescription> SessionDescription::parse(std::string_view text) {
  if (text.size() > MAX_TEXT_SIZE) {
    return sdp_fail("description longer than " + std::to_string(MAX_TEXT_SIZE) + " bytes");
  }
  // Lines ended by LF or CRLF; the last may lack its end.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Takes off one CR. A second one stays in the line and fails the control character test below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Tested before the push, so MAX_LINES lines are allowed. Blank lines at the end count too, as
    // they are dropped after this loop.
    if (lines.size() == MAX_LINES) {
      return sdp_fail("more than " + std::to_string(MAX_LINES) + " lines");
    }
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();

  SessionDescription d;
  SectionReader reader{&d, false, 0};
  bool timing = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t number = i + 1;
    if (line.size() > MAX_LINE_LENGTH) {
      return line_fail(number, line,
                       "line longer than " + std::to_string(MAX_LINE_LENGTH) + " bytes");
    }
    // The size test comes first to keep line[1] in range. It also refuses a blank line in the
    // middle of the text.
    if (line.size() < 2 || line[1] != '=' ||
        !((line[0] >= 'a' && line[0] <= 'z') || (line[0] >= 'A' && line[0] <= 'Z'))) {
      return line_fail(number, line, "not a type=value line");
    }
    // Checked before a value is copied: with the split at LF, this keeps NUL, CR and LF out of
    // what parse stores.
    if (std::ranges::any_of(line, [](char c) { return c == '\0' || c == '\r'; })) {
      return line_fail(number, line, "control character in line");
    }
    const char type = line[0];
    const std::string_view value = line.substr(2);

    if (i < 3) {
      const char expected = "vos"[i];
      if (type != expected) {
        return line_fail(number, line, std::string("expected a ") + expected + "= line");
      }
      if (type == 'v' && value != "0") return line_fail(number, line, "unsupported version");
      if (type == 'o') {
        auto origin = parse_origin(value);
        if (!origin) return line_fail(number, line, origin.error().reason);
        d.origin = std::move(*origin);
      }
      if (type == 's') {
        if (value.empty()) return line_fail(number, line, "empty session name");
        d.session_name = value;
      }
      continue;
    }
    if (type == 'm') {
      if (!timing) return line_fail(number, line, "no t= line before the media sections");
      if (d.media.size() == MAX_MEDIA_SECTIONS) {
        return line_fail(number, line,
                         "more than " + std::to_string(MAX_MEDIA_SECTIONS) + " media sections");
      }
      auto m = parse_media_line(value);
      if (!m) return line_fail(number, line, m.error().reason);
      d.media.push_back(std::move(*m));
      reader = SectionReader{&d.media.back(), true, 0};
      continue;
    }
    // The three opening lines were consumed by position above, so meeting one of these types here
    // means a repeat.
    if (type == 'v' || type == 'o' || type == 's') {
      return line_fail(number, line, std::string(1, type) + "= line repeated");
    }
    // A t= inside a media section does not count and is refused by add. Setting the flag before
    // the check does no harm, as a bad t= line ends the parse.
    if (type == 't' && !reader.media) timing = true;
    if (auto ok = reader.add(type, value); !ok) return line_fail(number, line, ok.error().reason);
  }
  // Needed for text that ends early, such as an empty one: the loop can object just to lines that
  // exist.
  if (lines.size() < 3) return sdp_fail("description without v=, o= and s= lines");
  if (!timing) return sdp_fail("no t= line");
  return d;
}

std::string SessionDescription::to_string() const {
  return write(*this, false);
}

// Hides the values of k= and ice-pwd alone. Candidates, fingerprints and the ufrag stay readable.
std::string SessionDescription::to_redacted_string() const {
  return write(*this, true);
}

const MediaDescription* SessionDescription::media_with_mid(std::string_view mid) const {
  for (const auto& m : media) {
    // An optional without a value equals no string, so a bare "mid" does not match even an empty
    // argument.
    if (const auto* a = m.attribute("mid"); a && a->value == mid) return &m;
  }
  return nullptr;
}

// The first BUNDLE group is used. No such group and a group without mids both give an empty list.
std::vector<std::string> SessionDescription::bundle_mids() const {
  for (const auto& g : all<Group>()) {
    if (g.semantics == "BUNDLE") return g.mids;
  }
  return {};
}

// Finds ufrag and password independently, each in the first place that has it: the session, then
// media sections not marked inactive, then inactive ones. If section 1 is inactive with ufrag "x"
// and section 2 is active with "y", the result uses "y". Text that does not parse, or a missing
// half, gives nullopt.
std::optional<IceCredentials> ice_credentials_of(std::string_view text) {
  auto d = SessionDescription::parse(text);
  if (!d) return std::nullopt;
  std::optional<std::string> ufrag = d->ice_ufrag();
  std::optional<IcePassword> pwd = d->ice_pwd();
  std::optional<std::string> fallback_ufrag;
  std::optional<IcePassword> fallback_pwd;
  for (const auto& m : d->media) {
    if (m.has_attribute("inactive")) {
      if (!fallback_ufrag) fallback_ufrag = m.ice_ufrag();
      if (!fallback_pwd) fallback_pwd = m.ice_pwd();
    } else {
      if (!ufrag) ufrag = m.ice_ufrag();
      if (!pwd) pwd = m.ice_pwd();
    }
  }
  if (!ufrag) ufrag = std::move(fallback_ufrag);
  if (!pwd) pwd = std::move(fallback_pwd);
  if (!ufrag || !pwd) return std::nullopt;
  return IceCredentials{std::move(*ufrag), std::move(*pwd)};
}

}  // namespace peerlink::proto::sdp
