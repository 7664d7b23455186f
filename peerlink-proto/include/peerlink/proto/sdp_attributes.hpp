// Typed values of the SDP attributes WebRTC uses (RFC 8866, 8843, 8839, 8842, 8841, 8830,
// 8285, 5576, 4585, 5761). Each type names its attribute, reads the text after "a=name:"
// and writes it back; reading then writing gives the canonical form of the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <peerlink/proto/sdp_error.hpp>

namespace peerlink::proto::sdp {

enum class Direction : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };
// "sendrecv", "sendonly", "recvonly", "inactive": each is a flag attribute of that name.
std::string_view direction_name(Direction direction);
std::optional<Direction> direction_from_name(std::string_view name);

enum class SetupRole : std::uint8_t { Active, Passive, ActPass, HoldConn };
std::string_view setup_role_name(SetupRole role);

// a=rtpmap:111 opus/48000/2 (blanks after the value are ignored)
struct Rtpmap {
  static constexpr std::string_view NAME = "rtpmap";
  std::uint8_t payload_type = 0;  // 0..127
  std::string encoding;           // "opus", "H264", "red"
  std::uint32_t clock_rate = 0;
  std::optional<std::uint16_t> channels;

  static SdpResult<Rtpmap> parse(std::string_view value);
  std::string to_value() const;
  bool operator==(const Rtpmap&) const = default;
};

// a=fmtp:111 minptime=10;useinbandfec=1
struct Fmtp {
  static constexpr std::string_view NAME = "fmtp";
  std::string format;      // the payload type for RTP sections
  std::string parameters;  // as written, may be empty

  static SdpResult<Fmtp> parse(std::string_view value);
  std::string to_value() const;
  bool operator==(const Fmtp&) const = default;
};

// "a=1;b=2" → {{"a","1"},{"b","2"}}; a parameter without "=" has an empty value. Blanks
// around each parameter are dropped.
std::vector<std::pair<std::string, std::string>> fmtp_parameters(std::string_view parameters);

// a=rtcp-fb:102 nack pli, a=rtcp-fb:* transport-cc
struct RtcpFb {
  static constexpr std::string_view NAME = "rtcp-fb";
  std::optional<std::uint8_t> payload_type;  // none for "*"
  std::string type;                          // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;                     // "pli", "fir", or empty

  static SdpResult<RtcpFb> parse(std::string_view value);
  std::string to_value() const;
  bool operator==(const RtcpFb&) const = default;
};

// a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
struct Extmap {
  static constexpr std::string_view NAME = "extmap";
  std::uint16_t id = 0;  // 1..255 or 4096..4351 (RFC 8285)
  std::optional<Direction> direction;
  std::string uri;
  std::string attributes;  // extension attributes after the URI, may be empty

  static SdpResult<Extmap> parse(std::string_view value);
  std::string to_value() const;
  bool operator==(const Extmap&) const = default;
};

// a=fingerprint:sha-256 AB:CD:...
struct Fingerprint {
  static constexpr std::string_view NAME = "fingerprint";
  std::string hash_function;         // lower-case: "sha-256"
  std::vector<std::uint8_t> digest;  // 1..64 bytes

  static SdpResult<Fingerprint> parse(std::string_view value);
  // Upper-case hexadecimal pairs joined by ":".
  std::string to_value() const;
  bool operator==(const Fingerprint&) const = default;
};

// a=setup:actpass; the role reads in any case and is written in lower case.
struct Setup {
  static constexpr std::string_view NAME = "setup";
  SetupRole role = SetupRole::ActPass;

  static SdpResult<Setup> parse(std::string_view value);
  std::string to_value() const;
  bool operator==(const Setup&) const = default;
};

// a=group:BUNDLE 0 1 2
struct Group {
  static constexpr std::string_view NAME = "group";
  std::string semantics;  // "BUNDLE", "LS"
  std::vector<std::string> mids;

  static SdpResult<Group> parse(std::string_view value);
  std::string to_value() const;
  bool operator==(const Group&) const = default;
};

// a=msid:stream-id track-id
struct Msid {
  static constexpr std::string_view NAME = "msid";
  std::string stream_id;  // "-" for no stream
  std::string track_id;   // may be empty

  static SdpResult<Msid> parse(std::string_view value);
  std::string to_value() const;
  bool operator==(const Msid&) const = default;
};

// a=ssrc:3735928559 cname:abc
struct Ssrc {
  static constexpr std::string_view NAME = "ssrc";
  std::uint32_t ssrc = 0;
  std::string attribute;             // "cname", "msid", ...
  std::optional<std::string> value;  // after the ":"

  static SdpResult<Ssrc> parse(std::string_view value);
  std::string to_value() const;
  bool operator==(const Ssrc&) const = default;
};

// a=ssrc-group:FID 1111 2222
struct SsrcGroup {
  static constexpr std::string_view NAME = "ssrc-group";
  std::string semantics;  // "FID", "SIM"
  std::vector<std::uint32_t> ssrcs;

  static SdpResult<SsrcGroup> parse(std::string_view value);
  std::string to_value() const;
  bool operator==(const SsrcGroup&) const = default;
};

// One codec of an RTP media section: its rtpmap with the fmtp and rtcp-fb lines of its
// payload type (rtcp-fb "*" lines apply to every codec).
struct Codec {
  std::uint8_t payload_type = 0;
  std::string encoding;
  std::uint32_t clock_rate = 0;
  std::optional<std::uint16_t> channels;
  std::string fmtp;  // the parameters, empty without an fmtp line
  std::vector<RtcpFb> feedback;

  bool operator==(const Codec&) const = default;
};

// Checks the value of an attribute this codec knows (the types above, candidate, mid,
// ice-*, sctp-port, max-message-size, the flag attributes); other names pass.
SdpResult<void> check_attribute(std::string_view name, const std::optional<std::string>& value);

}  // namespace peerlink::proto::sdp
