#include <peerlink/peer_connection/error.hpp>

namespace peerlink::peer_connection {

std::string_view error_kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ErrConnectionClosed:
      return "connection closed";
    case ErrorKind::ErrSignalingStateProposedTransitionInvalid:
      return "invalid proposed signaling state transition";
    case ErrorKind::ErrSessionDescriptionInvalid:
      return "invalid session description";
    case ErrorKind::ErrNoRemoteDescription:
      return "remote description is not set";
    case ErrorKind::ErrCodecNotFound:
      return "codec not found";
    case ErrorKind::ErrCodecInvalid:
      return "invalid codec";
    case ErrorKind::ErrTooManyCodecs:
      return "too many codecs";
    case ErrorKind::ErrHeaderExtensionInvalid:
      return "invalid header extension";
    case ErrorKind::ErrRtpTransceiverNotExisted:
      return "RTPTransceiver not existed";
    case ErrorKind::ErrRtpSenderNotExisted:
      return "RTPSender not existed";
    case ErrorKind::ErrRtpReceiverNotExisted:
      return "RTPReceiver not existed";
    case ErrorKind::ErrSenderWithNoCodecs:
      return "unable to send with no codecs";
    case ErrorKind::ErrTransceiverStopped:
      return "transceiver is stopped";
    case ErrorKind::ErrSdpAnswerWithoutOffer:
      return "no offer to answer";
    case ErrorKind::ErrBundleMissing:
      return "media sections are not in one BUNDLE group";
    case ErrorKind::ErrRtcpMuxRequired:
      return "rtcp-mux is required";
    case ErrorKind::ErrIceCredentialsMissing:
      return "ICE credentials missing";
    case ErrorKind::ErrFingerprintMissing:
      return "fingerprint missing";
    case ErrorKind::ErrSetupInvalid:
      return "invalid setup role";
    case ErrorKind::ErrMediaSectionMismatch:
      return "media sections do not match the offer";
    case ErrorKind::ErrInvalidModification:
      return "Invalid modification error";
    case ErrorKind::ErrRtpTransceiverCodecUnsupported:
      return "unsupported codec type by this transceiver";
    case ErrorKind::ErrRtpSenderNewTrackHasIncorrectKind:
      return "new track must be of the same kind as previous";
    case ErrorKind::ErrDtlsTransportNotExisted:
      return "DTLSTransport not existed";
    case ErrorKind::ErrSctpTransportNotExisted:
      return "SCTPTransport not existed";
    case ErrorKind::Ice:
      return "ice";
    case ErrorKind::Dtls:
      return "dtls";
    case ErrorKind::Other:
      return "";
  }
  return "";
}

std::string Error::message() const {
  if (kind == ErrorKind::Other) return detail;
  std::string out(error_kind_text(kind));
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace peerlink::peer_connection
