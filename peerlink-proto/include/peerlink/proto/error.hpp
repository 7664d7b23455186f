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
  // ICE candidates, server URLs and the agent.
  ErrAddressParseFailed,
  ErrDetermineNetworkType,
  ParseInt,  // "parse int: " and the number error
  Url,       // "url parse: " and the URL parser's message
  Other,     // the detail alone
  ErrInvalidUrl,
  ErrSchemeType,
  ErrHost,
  ErrStunQuery,
  ErrInvalidQuery,
  ErrProtoType,
  ErrNonStunmessage,
  ErrUnhandledStunpacket,
  ErrUnexpectedStunrequestMessage,
  ErrPasswordEmpty,
  ErrInvalidMdnsHostName,
  ErrLiteUsingNonHostCandidates,
  ErrUselessUrlsProvided,
  ErrLocalUfragInsufficientBits,
  ErrLocalPwdInsufficientBits,
  ErrRemoteUfragEmpty,
  ErrRemotePwdEmpty,
  // The TURN client.
  ErrNilTurnSocket,
  ErrChannelBindNotFound,
  ErrStreamNotExisted,
  ErrConnClosed,
  ErrNoPermission,
  ErrTryAgain,
  ErrUnexpectedResponse,
  Io,  // "io: " and the system's message
};

// The kind's name as written in code, e.g. "ErrAttributeNotFound".
std::string_view error_kind_name(ErrorKind kind);
// The kind's fixed display text, e.g. "attribute not found".
std::string_view error_kind_text(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string detail;  // optional context, appended to the display text

  explicit Error(ErrorKind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
  // The display text, then ": " and the detail when there is one; for a kind without
  // a text of its own (Other) the detail alone.
  std::string message() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string detail = {}) {
  return std::unexpected(Error(kind, std::move(detail)));
}

}  // namespace peerlink::proto
