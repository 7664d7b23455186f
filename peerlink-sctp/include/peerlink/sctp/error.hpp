// Failures of the SCTP association and its data channels, as values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace peerlink::sctp {

enum class ErrorKind {
  NotOpenYet,         // "data channel is not open yet"
  ChannelClosed,      // "data channel closed"
  MessageTooLarge,    // "outbound packet larger than maximum message size"
  SendBufferFull,     // "data channel send buffer full"
  InvalidOptions,     // both reliability limits, or a label or protocol too long
  StreamsExhausted,   // no free stream id of our parity
  StreamInUse,        // a negotiated id that a channel holds
  AssociationClosed,  // the association is closed
  Usrsctp,            // usrsctp refused an operation
  DcepMalformed,      // a DCEP message that does not decode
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

}  // namespace peerlink::sctp
