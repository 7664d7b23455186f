/*
 * Reads STUN and TURN server URLs such as "turn:host:port?transport=udp" into an IceUrl and writes
 * them back. These URLs have no "//", so IceUrl::parse inserts it and lets parse_url split the
 * text as a URL with an authority. It then maps the scheme, cleans the host, fills in the default
 * port and derives the transport from the scheme or the query. The helpers only split and decode;
 * the rules on schemes and queries are in IceUrl::parse.
 */
#include <peerlink/ice/url.hpp>

#include <arpa/inet.h>

#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "text.hpp"

namespace peerlink::ice::url {

using proto::ErrorKind;
using proto::fail;

// fmt writes these names in front of the colon, and they match the lower-case schemes that
// IceUrl::parse accepts.
std::string_view to_string(SchemeType scheme) {
  switch (scheme) {
    case SchemeType::Stun:
      return "stun";
    case SchemeType::Stuns:
      return "stuns";
    case SchemeType::Turn:
      return "turn";
    case SchemeType::Turns:
      return "turns";
    case SchemeType::Unknown:
      break;
  }
  return "unknown";
}

std::string_view to_string(ProtoType proto) {
  switch (proto) {
    case ProtoType::Udp:
      return "udp";
    case ProtoType::Tcp:
      return "tcp";
    case ProtoType::Unknown:
      break;
  }
  return "unknown";
}

namespace {

// The parts of an absolute URL "scheme://authority[?query]" that are used here, read as
// the WHATWG URL Standard reads a URL of a scheme that is not special.
struct UrlParts {
  std::string scheme;  // lower-cased
  std::string host;    // an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
  std::optional<std::string> query;
};

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Applied to hosts without brackets. Some of these characters are already cut off as delimiters
// before the test; the rest, such as a blank or "]", refuse the URL.
bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Cuts the text from the outside in: scheme, fragment, query, path, user info, then host and port.
// Path, fragment and user info are dropped without an error. The string_views point into the local
// text, so whatever is returned is copied into parts first.
proto::Result<UrlParts> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  UrlParts parts;
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) {
    return fail(ErrorKind::Url, "relative URL without a base");
  }
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return fail(ErrorKind::Url, "relative URL without a base");
    }
    // Lower-cased here, so the caller can compare schemes directly: "STUN" arrives as "stun".
    parts.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (!rest.starts_with("//")) return fail(ErrorKind::Url, "relative URL without a base");
  rest.remove_prefix(2);

  // The fragment goes first because it may contain "?", and the query goes before the search for
  // "/" because it may contain that. In "h?a=/b#c?d" this leaves host "h" and query "a=/b".
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last "@" ends the user info, so "a@b@host" leaves "host".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  // Brackets are handled apart because the colons of an IPv6 address would otherwise be taken for
  // the port separator.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(ErrorKind::Url, "invalid IPv6 address");
    host = authority.substr(0, close + 1);
    const std::string literal(authority.substr(1, close - 1));
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, literal.c_str(), bytes) != 1) {
      return fail(ErrorKind::Url, "invalid IPv6 address");
    }
    // After the closing bracket there may be nothing or a colon with a port; "[::1]x" is refused.
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(ErrorKind::Url, "invalid IPv6 address");
      port = after.substr(1);
      has_port = true;
    }
  } else {
    // The first colon splits off the port. A bare "::1" therefore gives an empty host and the port
    // text ":1", which fails as a port number.
    const std::size_t port_colon = authority.find(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      port = authority.substr(port_colon + 1);
      has_port = true;
    }
    for (char c : host) {
      if (is_forbidden_host_char(c)) return fail(ErrorKind::Url, "invalid domain character");
    }
  }
  // A colon with nothing behind it counts as no port, so "host:" gets the default of its scheme.
  if (has_port && !port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return fail(ErrorKind::Url, "invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so value stays below 655360 and cannot overflow however long the
      // text is. Leading zeros pass: "0080" is 80.
      if (value > 65535) return fail(ErrorKind::Url, "invalid port number");
    }
    parts.port = static_cast<std::uint16_t>(value);
  }
  parts.host = std::string(host);
  return parts;
}

// Returns -1 for a character that is no hex digit, which form_decode takes as a sign to leave the
// percent sign as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, percent escapes are decoded.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // "a%20b" becomes "a b". An escape that is cut short or has a wrong digit, such as "%2" or
      // "%zz", is copied as it is.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an escaped "%26" inside a value does not start a new
// pair. Empty pieces are skipped: "a=1&&b" gives ("a", "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      pairs.emplace_back(form_decode(piece.substr(0, eq)), eq == std::string_view::npos
                                                               ? std::string()
                                                               : form_decode(piece.substr(eq + 1)));
    }
    // Goes one past the end after the last piece, which ends the loop; an empty query makes one
    // round and adds nothing.
    start = end + 1;
  }
  return pairs;
}

}  // namespace

proto::Result<IceUrl> IceUrl::parse(std::string_view raw) {
  if (raw.find("//") != std::string_view::npos) return fail(ErrorKind::ErrInvalidUrl);
  const std::size_t colon = raw.find(':');
  if (colon == std::string_view::npos) return fail(ErrorKind::ErrSchemeType);
  std::string text(raw.substr(0, colon));
  text += "://";
  text += raw.substr(colon + 1);

  auto parts = parse_url(text);
  if (!parts) return std::unexpected(parts.error());

  IceUrl url;
  // A scheme outside these four is not refused here but in the last switch, so a host or port
  // error in such a URL is reported first.
  if (parts->scheme == "stun") {
    url.scheme = SchemeType::Stun;
  } else if (parts->scheme == "stuns") {
    url.scheme = SchemeType::Stuns;
  } else if (parts->scheme == "turn") {
    url.scheme = SchemeType::Turn;
  } else if (parts->scheme == "turns") {
    url.scheme = SchemeType::Turns;
  }

  // parse_url has refused plain blanks, but other white space, such as a vertical tab or U+00A0,
  // can still reach this point. The brackets go as well, so "[::1]" is stored as "::1".
  std::string_view host = parts->host;
  while (std::size_t n = detail::whitespace_length(host)) host.remove_prefix(n);
  while (!host.empty() && detail::is_trailing_whitespace(host)) {
    host.remove_suffix(detail::trailing_whitespace_length(host));
  }
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  // A URL without a host name to contact is refused here, also when the URL form
  // would give it an empty one.
  if (host.empty()) return fail(ErrorKind::ErrHost);
  url.host = std::string(host);

  const bool default_udp = url.scheme == SchemeType::Stun || url.scheme == SchemeType::Turn;
  // 3478 for stun and turn, 5349 for stuns and turns, whatever transport the query asks for.
  url.port = parts->port.value_or(default_udp ? 3478 : 5349);

  const auto pairs = parts->query ? query_pairs(*parts->query)
                                  : std::vector<std::pair<std::string, std::string>>{};
  switch (url.scheme) {
    case SchemeType::Stun:
    case SchemeType::Stuns:
      // A lone "?" yields no pairs and passes; a query with content is refused for STUN.
      if (!pairs.empty()) return fail(ErrorKind::ErrStunQuery);
      url.proto = url.scheme == SchemeType::Stun ? ProtoType::Udp : ProtoType::Tcp;
      break;
    case SchemeType::Turn:
    case SchemeType::Turns:
      // TURN takes at most one parameter, and it has to be transport. Name and value are
      // case-sensitive, so "transport=TCP" ends in ErrProtoType.
      if (pairs.size() > 1) return fail(ErrorKind::ErrInvalidQuery);
      if (pairs.empty()) {
        // Without a query the plain scheme means UDP and the secure one TCP.
        url.proto = url.scheme == SchemeType::Turn ? ProtoType::Udp : ProtoType::Tcp;
      } else {
        if (pairs[0].first != "transport") return fail(ErrorKind::ErrInvalidQuery);
        if (pairs[0].second == "udp") {
          url.proto = ProtoType::Udp;
        } else if (pairs[0].second == "tcp") {
          url.proto = ProtoType::Tcp;
        } else {
          return fail(ErrorKind::ErrProtoType);
        }
      }
      break;
    case SchemeType::Unknown:
      return fail(ErrorKind::ErrSchemeType);
  }
  return url;
}

// The port is written even when it is the default: "turn:relay.example.org" comes out as
// "turn:relay.example.org:3478?transport=udp". STUN URLs get no transport, since IceUrl::parse
// would refuse to read it back.
std::string IceUrl::fmt() const {
  std::string out(to_string(scheme));
  out += ':';
  if (host.find("::") != std::string::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  if (scheme == SchemeType::Turn || scheme == SchemeType::Turns) {
    out += "?transport=";
    out += to_string(proto);
  }
  return out;
}

// Writes a fixed word in place of the password, so a printed URL does not disclose it; the user
// name is shown.
std::ostream& operator<<(std::ostream& out, const IceUrl& url) {
  return out << url.fmt() << " username: \"" << url.username << "\" password: <redacted>";
}

}  // namespace peerlink::ice::url
