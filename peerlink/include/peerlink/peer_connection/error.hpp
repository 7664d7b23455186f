// Failures of the peer connection and its handles, as values: a kind with its fixed
// text, or the general error carrying a text of its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace peerlink::peer_connection {

enum class ErrorKind {
  ErrConnectionClosed,
  ErrSignalingStateProposedTransitionInvalid,
  ErrSessionDescriptionInvalid,
  ErrNoRemoteDescription,
  ErrCodecNotFound,
  ErrCodecInvalid,
  ErrTooManyCodecs,
  ErrHeaderExtensionInvalid,
  ErrRtpTransceiverNotExisted,
  ErrRtpSenderNotExisted,
  ErrRtpReceiverNotExisted,
  ErrSenderWithNoCodecs,
  ErrTransceiverStopped,
  ErrSdpAnswerWithoutOffer,
  ErrBundleMissing,
  ErrRtcpMuxRequired,
  ErrIceCredentialsMissing,
  ErrFingerprintMissing,
  ErrSetupInvalid,
  ErrMediaSectionMismatch,
  ErrInvalidModification,
  ErrRtpTransceiverCodecUnsupported,
  ErrRtpSenderNewTrackHasIncorrectKind,
  ErrDtlsTransportNotExisted,
  ErrSctpTransportNotExisted,
  Ice,    // the ICE agent's error, its text as detail
  Dtls,   // the DTLS/SRTP layer's error, its text as detail
  Other,  // the general error: the detail alone
};

std::string_view error_kind_text(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string detail;

  explicit Error(ErrorKind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
  // The general error with a text of its own.
  static Error general(std::string text) { return Error(ErrorKind::Other, std::move(text)); }
  // The kind's text, then ": " and the detail when there is one; Other gives the detail.
  std::string message() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string detail = {}) {
  return std::unexpected(Error(kind, std::move(detail)));
}

}  // namespace peerlink::peer_connection
