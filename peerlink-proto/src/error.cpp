#include <peerlink/proto/error.hpp>

namespace peerlink::proto {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view text;
};

KindInfo info(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ErrUnexpectedEof:
      return {"ErrUnexpectedEof", "unexpected end of data"};
    case ErrorKind::ErrStunHeaderBits:
      return {"ErrStunHeaderBits", "the first two bits of a STUN message are not zero"};
    case ErrorKind::ErrBadMagicCookie:
      return {"ErrBadMagicCookie", "STUN magic cookie mismatch"};
    case ErrorKind::ErrBadMessageLength:
      return {"ErrBadMessageLength", "STUN message length does not match the data"};
    case ErrorKind::ErrAttributeOverflow:
      return {"ErrAttributeOverflow", "attribute runs past the end of the message"};
    case ErrorKind::ErrBadPadding:
      return {"ErrBadPadding",
              "STUN message length is not a multiple of 4 (attribute padding missing)"};
    case ErrorKind::ErrMessageTooLong:
      return {"ErrMessageTooLong", "STUN message too long"};
    case ErrorKind::ErrAttributeNotFound:
      return {"ErrAttributeNotFound", "attribute not found"};
    case ErrorKind::ErrAttributeSizeInvalid:
      return {"ErrAttributeSizeInvalid", "attribute size is invalid"};
    case ErrorKind::ErrBadAddressFamily:
      return {"ErrBadAddressFamily", "unknown address family"};
    case ErrorKind::ErrInvalidErrorCode:
      return {"ErrInvalidErrorCode", "invalid error code"};
    case ErrorKind::ErrIntegrityMismatch:
      return {"ErrIntegrityMismatch", "integrity check failed"};
    case ErrorKind::ErrFingerprintMismatch:
      return {"ErrFingerprintMismatch", "fingerprint check failed"};
    case ErrorKind::ErrInvalidChannelNumber:
      return {"ErrInvalidChannelNumber", "channel number not in [0x4000, 0x7FFF]"};
    case ErrorKind::ErrBadChannelDataLength:
      return {"ErrBadChannelDataLength", "channel data length does not fit the data"};
    case ErrorKind::ErrRtpBadVersion:
      return {"ErrRtpBadVersion", "RTP version is not 2"};
    case ErrorKind::ErrRtpHeaderInvalid:
      return {"ErrRtpHeaderInvalid", "RTP header is malformed"};
    case ErrorKind::ErrRtpBadPadding:
      return {"ErrRtpBadPadding", "RTP padding does not fit the packet"};
    case ErrorKind::ErrRtpExtensionInvalid:
      return {"ErrRtpExtensionInvalid", "RTP header extension is malformed"};
    case ErrorKind::ErrRtcpBadVersion:
      return {"ErrRtcpBadVersion", "RTCP version is not 2"};
    case ErrorKind::ErrRtcpBadLength:
      return {"ErrRtcpBadLength", "RTCP length does not fit the data"};
    case ErrorKind::ErrRtcpBadPadding:
      return {"ErrRtcpBadPadding", "RTCP padding does not fit the packet"};
    case ErrorKind::ErrRtcpInvalidPacket:
      return {"ErrRtcpInvalidPacket", "RTCP packet is malformed"};
    case ErrorKind::ErrRtcpFieldOutOfRange:
      return {"ErrRtcpFieldOutOfRange", "RTCP field out of range"};
    case ErrorKind::Utf8:
      return {"Utf8", "invalid UTF-8"};
    case ErrorKind::Crypto:
      return {"Crypto", "cryptographic operation failed"};
    case ErrorKind::ErrAddressParseFailed:
      return {"ErrAddressParseFailed", "failed to parse address"};
    case ErrorKind::ErrDetermineNetworkType:
      return {"ErrDetermineNetworkType", "unable to determine networkType"};
    case ErrorKind::ParseInt:
      return {"ParseInt", "parse int"};
    case ErrorKind::Url:
      return {"Url", "url parse"};
    case ErrorKind::Other:
      return {"Other", ""};
    case ErrorKind::ErrInvalidUrl:
      return {"ErrInvalidUrl", "invalid url"};
    case ErrorKind::ErrSchemeType:
      return {"ErrSchemeType", "unknown scheme type"};
    case ErrorKind::ErrHost:
      return {"ErrHost", "invalid hostname"};
    case ErrorKind::ErrStunQuery:
      return {"ErrStunQuery", "queries not supported in stun address"};
    case ErrorKind::ErrInvalidQuery:
      return {"ErrInvalidQuery", "invalid query"};
    case ErrorKind::ErrProtoType:
      return {"ErrProtoType", "invalid transport protocol type"};
    case ErrorKind::ErrNonStunmessage:
      return {"ErrNonStunmessage", "non-STUN message from STUN server"};
    case ErrorKind::ErrUnhandledStunpacket:
      return {"ErrUnhandledStunpacket", "unhandled STUN packet"};
    case ErrorKind::ErrUnexpectedStunrequestMessage:
      return {"ErrUnexpectedStunrequestMessage", "unexpected STUN request message"};
    case ErrorKind::ErrPasswordEmpty:
      return {"ErrPasswordEmpty", "password is empty"};
    case ErrorKind::ErrInvalidMdnsHostName:
      return {"ErrInvalidMdnsHostName",
              "invalid mDNS HostName, must end with .local and can only contain a single '.'"};
    case ErrorKind::ErrLiteUsingNonHostCandidates:
      return {"ErrLiteUsingNonHostCandidates", "lite agents must only use host candidates"};
    case ErrorKind::ErrUselessUrlsProvided:
      return {"ErrUselessUrlsProvided", "agent does not need URL with selected candidate types"};
    case ErrorKind::ErrLocalUfragInsufficientBits:
      return {"ErrLocalUfragInsufficientBits", "local username fragment is less than 24 bits long"};
    case ErrorKind::ErrLocalPwdInsufficientBits:
      return {"ErrLocalPwdInsufficientBits", "local password is less than 128 bits long"};
    case ErrorKind::ErrRemoteUfragEmpty:
      return {"ErrRemoteUfragEmpty", "remote ufrag is empty"};
    case ErrorKind::ErrRemotePwdEmpty:
      return {"ErrRemotePwdEmpty", "remote pwd is empty"};
    case ErrorKind::ErrNilTurnSocket:
      return {"ErrNilTurnSocket", "no TURN server address"};
    case ErrorKind::ErrChannelBindNotFound:
      return {"ErrChannelBindNotFound", "no binding found for channel"};
    case ErrorKind::ErrStreamNotExisted:
      return {"ErrStreamNotExisted", "no relay allocation for that address"};
    case ErrorKind::ErrConnClosed:
      return {"ErrConnClosed", "relay allocation closed"};
    case ErrorKind::ErrNoPermission:
      return {"ErrNoPermission", "no permission for the peer"};
    case ErrorKind::ErrTryAgain:
      return {"ErrTryAgain", "try again"};
    case ErrorKind::ErrUnexpectedResponse:
      return {"ErrUnexpectedResponse", "unexpected response type"};
    case ErrorKind::Io:
      return {"Io", "io"};
  }
  return {"Unknown", "unknown error"};
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  return info(kind).name;
}

std::string_view error_kind_text(ErrorKind kind) {
  return info(kind).text;
}

std::string Error::message() const {
  std::string text(error_kind_text(kind));
  if (text.empty()) return detail;
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace peerlink::proto
