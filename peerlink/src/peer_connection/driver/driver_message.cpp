/*
 * Renders driver messages as one-line text. A compile-time branch per message type picks what to
 * show, with helpers for packets, ICE servers and the transport policy; the send-error form wraps
 * the same text.
 */
#include <peerlink/peer_connection/driver_message.hpp>

#include <fmt/format.h>

namespace peerlink::peer_connection {
namespace {

// Prints the payload's size and not its bytes, which keeps the line short however large the packet
// is.
std::string packet_text(const proto::rtp::Packet& p) {
  return fmt::format(
      "RtpPacket {{ payload_type: {}, sequence_number: {}, timestamp: {}, ssrc: {}, "
      "payload: {} bytes }}",
      p.header.payload_type, p.header.sequence_number, p.header.timestamp, p.header.ssrc,
      p.payload.size());
}

// The policy arrives as a plain number, so a value outside the named ones is still printed: 7
// gives Unknown(7).
std::string policy_name(std::uint8_t policy) {
  switch (policy) {
    case 0:
      return "Unspecified";
    case 1:
      return "All";
    case 2:
      return "Relay";
    default:
      return fmt::format("Unknown({})", policy);
  }
}

// The credential is replaced by a fixed marker and is not read here. URLs and username do appear,
// so the text still identifies the server; two URLs come out quoted and separated by a comma.
std::string server_text(const RTCIceServer& s) {
  std::string urls;
  for (const auto& u : s.urls) {
    if (!urls.empty()) urls += ", ";
    urls += fmt::format("\"{}\"", u);
  }
  return fmt::format("RTCIceServer {{ urls: [{}], username: \"{}\", credential: <redacted> }}",
                     urls, s.username);
}

}  // namespace

// The branches are if constexpr because each one uses members that only its own type has; a plain
// if would not compile. The last else takes whatever type is not named above it, so a newly added
// alternative would print as Close until it gets its own branch.
std::string debug_text(const DriverMessage& message) {
  using namespace driver_message;
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, SenderRtp>)
          return fmt::format("SenderRtp(RTCRtpSenderId({}), {})", m.sender_id.index,
                             packet_text(m.packet));
        else if constexpr (std::is_same_v<T, SenderRtcp>)
          return fmt::format("SenderRtcp({} packets, RTCRtpSenderId({}))", m.packets.size(),
                             m.sender_id.index);
        else if constexpr (std::is_same_v<T, ReceiverRtcp>)
          return fmt::format("ReceiverRtcp(RTCRtpReceiverId({}), {} packets)", m.receiver_id.index,
                             m.packets.size());
        else if constexpr (std::is_same_v<T, RemoteIceTcpPassiveCandidate>)
          return fmt::format("RemoteIceTcpPassiveCandidate({})", m.candidate.fmt());
        else if constexpr (std::is_same_v<T, IncomingTcpStream>)
          return fmt::format("IncomingTcpStream({}, {})", transport::to_string(m.four_tuple),
                             m.stream ? m.stream->debug() : std::string("None"));
        else if constexpr (std::is_same_v<T, WriteNotify>)
          return "WriteNotify";
        else if constexpr (std::is_same_v<T, UpdateIceConfiguration>) {
          // The separator depends on text already being there, which works because server_text
          // always returns something, even for a server with no URLs.
          std::string servers;
          for (const auto& s : m.ice_servers) {
            if (!servers.empty()) servers += ", ";
            servers += server_text(s);
          }
          return fmt::format(
              "UpdateIceConfiguration {{ ice_servers: [{}], ice_transport_policy: {} }}", servers,
              policy_name(m.ice_transport_policy));
        } else if constexpr (std::is_same_v<T, IceGathering>)
          return "IceGathering";
        else
          return "Close";
      },
      message);
}

// Wraps the message that could not be sent, for example SendError(WriteNotify).
std::string send_error_text(const DriverMessage& message) {
  return "SendError(" + debug_text(message) + ")";
}

}  // namespace peerlink::peer_connection
