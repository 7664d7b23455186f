// Failures of the SDP codec, as values naming the offending line.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace peerlink::proto::sdp {

struct SdpError {
  std::string reason;     // "invalid payload type"
  std::size_t line = 0;   // 1-based; 0 when not tied to a line
  std::string line_text;  // the line as read, cut to 80 bytes, ICE passwords redacted

  // "line 7 (a=rtpmap:x opus/48000): invalid payload type", or the reason alone.
  std::string message() const;
  bool operator==(const SdpError&) const = default;
};

template <class T>
using SdpResult = std::expected<T, SdpError>;

inline std::unexpected<SdpError> sdp_fail(std::string reason) {
  return std::unexpected(SdpError{std::move(reason), 0, {}});
}

}  // namespace peerlink::proto::sdp
