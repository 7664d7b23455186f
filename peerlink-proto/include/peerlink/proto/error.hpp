// Failures of the peerlink protocol codecs, as values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace peerlink::proto {

enum class ErrorKind {
  ErrUnexpectedEof,
  ErrStunHeaderBits,
  ErrBadMagicCookie,
  ErrBadMessageLength,
  ErrAttributeOverflow,
  ErrBadPadding,
  ErrMessageTooLong,
  ErrAttributeNotFound,
  ErrAttributeSizeInvalid,
  ErrBadAddressFamily,
  ErrInvalidErrorCode,
  ErrIntegrityMismatch,
  ErrFingerprintMismatch,
  ErrInvalidChannelNumber,
  ErrBadChannelDataLength,
  ErrRtpBadVersion,
  ErrRtpHeaderInvalid,
  ErrRtpBadPadding,
  ErrRtpExtensionInvalid,
  ErrRtcpBadVersion,
  ErrRtcpBadLength,
  ErrRtcpBadPadding,
  ErrRtcpInvalidPacket,
  ErrRtcpFieldOutOfRange,
  Utf8,
  Crypto,
};

// The kind's name as written in code, e.g. "ErrAttributeNotFound".
std::string_view error_kind_name(ErrorKind kind);
// The kind's fixed display text, e.g. "attribute not found".
std::string_view error_kind_text(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string detail;  // optional context, appended to the display text

  explicit Error(ErrorKind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
  // The display text, then ": " and the detail when there is one.
  std::string message() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string detail = {}) {
  return std::unexpected(Error(kind, std::move(detail)));
}

}  // namespace peerlink::proto
