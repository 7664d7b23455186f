#include <peerlink/dtls/error.hpp>

namespace peerlink::dtls {

std::string_view error_kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Crypto:
      return "crypto operation failed";
    case ErrorKind::Handshake:
      return "dtls handshake failed";
    case ErrorKind::FingerprintMismatch:
      return "remote certificate does not match the fingerprint";
    case ErrorKind::FingerprintMissing:
      return "remote fingerprint missing";
    case ErrorKind::FingerprintUnsupported:
      return "remote fingerprint uses an unsupported hash";
    case ErrorKind::SetupRole:
      return "setup role fixes no dtls role";
    case ErrorKind::NotConnected:
      return "dtls session is not connected";
    case ErrorKind::Closed:
      return "dtls session closed";
    case ErrorKind::MessageTooLarge:
      return "message larger than one dtls record";
    case ErrorKind::SrtpInit:
      return "srtp session could not be created";
    case ErrorKind::SrtpAuth:
      return "srtp authentication failed";
    case ErrorKind::SrtpReplay:
      return "srtp replay";
    case ErrorKind::SrtpMalformed:
      return "srtp packet malformed";
    case ErrorKind::KeyingMaterial:
      return "keying material of the wrong size";
  }
  return "unknown error";
}

std::string Error::message() const {
  std::string out(error_kind_text(kind));
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace peerlink::dtls
