#include <peerlink/sctp/error.hpp>

namespace peerlink::sctp {

std::string_view error_kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotOpenYet:
      return "data channel is not open yet";
    case ErrorKind::ChannelClosed:
      return "data channel closed";
    case ErrorKind::MessageTooLarge:
      return "outbound packet larger than maximum message size";
    case ErrorKind::SendBufferFull:
      return "data channel send buffer full";
    case ErrorKind::InvalidOptions:
      return "invalid data channel options";
    case ErrorKind::StreamsExhausted:
      return "no free sctp stream";
    case ErrorKind::StreamInUse:
      return "sctp stream in use";
    case ErrorKind::AssociationClosed:
      return "sctp association closed";
    case ErrorKind::Usrsctp:
      return "usrsctp failed";
    case ErrorKind::DcepMalformed:
      return "malformed dcep message";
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

}  // namespace peerlink::sctp
