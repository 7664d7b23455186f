// SDP session descriptions (RFC 8866) as WebRTC offers and answers use them. Lines are
// kept as written, in order, so writing a parsed description gives its text back (with
// CRLF line ends); typed views of the attributes come from sdp_attributes.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <peerlink/proto/candidate_text.hpp>
#include <peerlink/proto/ice_credentials.hpp>
#include <peerlink/proto/sdp_attributes.hpp>
#include <peerlink/proto/sdp_error.hpp>

namespace peerlink::proto::sdp {

// Bounds on what a peer can send.
inline constexpr std::size_t MAX_TEXT_SIZE = 128 * 1024;
inline constexpr std::size_t MAX_LINES = 4096;
inline constexpr std::size_t MAX_LINE_LENGTH = 4096;
inline constexpr std::size_t MAX_MEDIA_SECTIONS = 64;
inline constexpr std::size_t MAX_CANDIDATES = 64;  // per section

// a=name or a=name:value. A value may be empty ("a=name:").
struct Attribute {
  std::string name;
  std::optional<std::string> value;

  bool operator==(const Attribute&) const = default;
};

template <class T>
Attribute to_attribute(const T& typed) {
  return Attribute{std::string(T::NAME), typed.to_value()};
}
inline Attribute flag(std::string_view name) {
  return Attribute{std::string(name), std::nullopt};
}

// Any other line ("c=IN IP4 0.0.0.0", "b=AS:2500", "t=0 0", an unknown type letter):
// its type letter and the text after "=".
struct Line {
  char type = 0;
  std::string value;

  bool operator==(const Line&) const = default;
};

// o=username sess-id sess-version nettype addrtype address
struct Origin {
  std::string username = "-";
  std::string session_id = "0";  // decimal digits as written, of any length
  std::uint64_t session_version = 0;
  std::string net_type = "IN";
  std::string address_type = "IP4";
  std::string address = "127.0.0.1";

  bool operator==(const Origin&) const = default;
};

// c=nettype addrtype address
struct Connection {
  std::string net_type = "IN";
  std::string address_type = "IP4";
  std::string address = "0.0.0.0";

  std::string to_value() const;
  bool operator==(const Connection&) const = default;
};

// What the session level and a media section have in common: lines other than
// attributes, then attributes, each in their order (RFC 8866 puts attributes last).
struct Section {
  std::vector<Line> lines;
  std::vector<Attribute> attributes;

  const Attribute* attribute(std::string_view name) const;
  bool has_attribute(std::string_view name) const { return attribute(name) != nullptr; }
  // The values of every attribute of that name, in order (an absent value reads "").
  std::vector<std::string_view> values(std::string_view name) const;
  void add_attribute(std::string_view name, std::optional<std::string_view> value = {});
  template <class T>
  void add(const T& typed) {
    attributes.push_back(to_attribute(typed));
  }
  // Removes every attribute of that name; returns how many.
  std::size_t remove_attributes(std::string_view name);

  // Every attribute of T's name that reads as a T (all of them in a parsed description).
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& a : attributes) {
      if (a.name != T::NAME || !a.value) continue;
      if (auto v = T::parse(*a.value)) out.push_back(std::move(*v));
    }
    return out;
  }
  template <class T>
  std::optional<T> first() const {
    for (const auto& a : attributes) {
      if (a.name != T::NAME || !a.value) continue;
      if (auto v = T::parse(*a.value)) return std::move(*v);
    }
    return std::nullopt;
  }

  // The first c= line.
  std::optional<Connection> connection() const;
  // The first of the four direction attributes.
  std::optional<Direction> direction() const;
  // a=ice-ufrag and a=ice-pwd, each the first with a value.
  std::optional<std::string> ice_ufrag() const;
  std::optional<IcePassword> ice_pwd() const;
  // The blank-separated options of the first a=ice-options ("trickle", "ice2").
  std::vector<std::string> ice_options() const;
  std::vector<ice::CandidateText> candidates() const;

  bool operator==(const Section&) const = default;
};

struct MediaDescription : Section {
  std::string media = "audio";  // "audio", "video", "application"
  std::uint16_t port = 9;
  std::optional<std::uint16_t> port_count;     // m=audio 9/2 ...
  std::string protocol = "UDP/TLS/RTP/SAVPF";  // "UDP/DTLS/SCTP" for data channels
  std::vector<std::string> formats;            // payload types, or "webrtc-datachannel"

  std::optional<std::string> mid() const;
  // rtpmap, fmtp and rtcp-fb joined per payload type, in the order of `formats`.
  std::vector<Codec> codecs() const;
  std::optional<std::uint16_t> sctp_port() const;
  std::optional<std::uint64_t> max_message_size() const;

  bool operator==(const MediaDescription&) const = default;
};

struct SessionDescription : Section {
  Origin origin;
  std::string session_name = "-";
  std::vector<MediaDescription> media;

  // Refuses, naming the line: a text, line or section count over the bounds; a line
  // that is not "x=value"; no "v=0", "o=", "s=" as the first three lines; no "t=" line;
  // a malformed o=, c=, b=, t= or m= line; a line other than an attribute after the
  // attributes of its section; a session-only line inside a media section; a known
  // attribute whose value does not read (check_attribute). LF line ends are accepted,
  // a blank line only at the end.
  static SdpResult<SessionDescription> parse(std::string_view text);

  // The wire form, every line ended by CRLF. Carries the ICE password.
  std::string to_string() const;
  // The same with ICE passwords and k= keys replaced by "<redacted>", for logs.
  std::string to_redacted_string() const;

  const MediaDescription* media_with_mid(std::string_view mid) const;
  // The a=group:BUNDLE mids, empty without one.
  std::vector<std::string> bundle_mids() const;

  bool operator==(const SessionDescription&) const = default;
};

// The ICE credentials of a description text: the first ice-ufrag and the first ice-pwd
// (each with a value) of the session level, else of the first media section without
// a=inactive that has one, else of the first inactive section that has one; chosen
// independently. None when the text does not parse or either credential is missing.
std::optional<IceCredentials> ice_credentials_of(std::string_view text);

}  // namespace peerlink::proto::sdp
