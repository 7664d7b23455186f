// Failures of the DTLS and SRTP transports, as values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace peerlink::dtls {

enum class ErrorKind {
  Crypto,                  // OpenSSL refused an operation
  Handshake,               // the DTLS handshake failed
  FingerprintMismatch,     // the peer's certificate is not the one signalled
  FingerprintMissing,      // the remote description has no fingerprint
  FingerprintUnsupported,  // no signalled fingerprint uses a hash we accept
  SetupRole,               // an a=setup value that fixes no role
  NotConnected,            // application data before the peer is verified
  Closed,                  // the session is closed or failed
  MessageTooLarge,         // a write larger than one DTLS record
  SrtpInit,                // libsrtp2 refused a session
  SrtpAuth,                // an SRTP/SRTCP packet failed authentication
  SrtpReplay,              // an SRTP/SRTCP packet was replayed or is too old
  SrtpMalformed,           // not an SRTP/SRTCP packet libsrtp2 can process
  KeyingMaterial,          // exported keying material of the wrong size
};

std::string_view error_kind_text(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string detail;

  explicit Error(ErrorKind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
  // The kind's text, then ": " and the detail when there is one.
  std::string message() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string detail = {}) {
  return std::unexpected(Error(kind, std::move(detail)));
}

}  // namespace peerlink::dtls
