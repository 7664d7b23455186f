// STUN and TURN server URLs (RFC 7064, RFC 7065): "stun:host[:port]",
// "turn:host[:port][?transport=udp|tcp]" and their secure forms.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <peerlink/proto/error.hpp>

namespace peerlink::ice::url {

enum class SchemeType : std::uint8_t { Stun, Stuns, Turn, Turns, Unknown };
enum class ProtoType : std::uint8_t { Udp, Tcp, Unknown };

std::string_view to_string(SchemeType scheme);
std::string_view to_string(ProtoType proto);

struct IceUrl {
  SchemeType scheme = SchemeType::Unknown;
  std::string host;  // an IPv6 address without brackets
  std::uint16_t port = 0;
  // Empty after parsing; the holder of the server entry fills them in. Never written.
  std::string username;
  std::string password;
  ProtoType proto = ProtoType::Unknown;

  static proto::Result<IceUrl> parse(std::string_view text);
  // "stun:host:3478", "turn:[2001:db8::1]:3478?transport=udp".
  std::string fmt() const;

  bool operator==(const IceUrl&) const = default;
};

// The written form, the user name and "<redacted>" for the password; also what
// GoogleTest prints.
std::ostream& operator<<(std::ostream& out, const IceUrl& url);

}  // namespace peerlink::ice::url
