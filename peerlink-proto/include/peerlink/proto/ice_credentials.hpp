// ICE username fragment and password (RFC 8839). The password is a secret: its debug
// form is "<redacted>" and it never reaches a log line.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace peerlink::proto {

class IcePassword {
 public:
  IcePassword() = default;
  explicit IcePassword(std::string_view text) : text_(text) {}

  // The text itself, for the places that hand it on (SDP, STUN integrity keys).
  std::string_view expose() const { return text_; }
  bool empty() const { return text_.empty(); }

  bool operator==(const IcePassword&) const = default;

 private:
  std::string text_;
};

struct IceCredentials {
  std::string ufrag;
  IcePassword pwd;

  bool operator==(const IceCredentials&) const = default;
};

inline constexpr std::string_view REDACTED = "<redacted>";

// "<redacted>"; also what GoogleTest prints.
std::ostream& operator<<(std::ostream& out, const IcePassword& password);
// IceCredentials { ufrag: "abcd", pwd: <redacted> }
std::ostream& operator<<(std::ostream& out, const IceCredentials& credentials);

}  // namespace peerlink::proto
