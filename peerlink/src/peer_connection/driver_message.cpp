#include <peerlink/peer_connection/driver_message.hpp>

#include <fmt/format.h>

namespace peerlink::peer_connection {
namespace {

std::string packet_text(const proto::rtp::Packet& p) {
  return fmt::format(
      "RtpPacket {{ payload_type: {}, sequence_number: {}, timestamp: {}, ssrc: {}, "
      "payload: {} bytes }}",
      p.header.payload_type, p.header.sequence_number, p.header.timestamp, p.header.ssrc,
      p.payload.size());
}

}  // namespace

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
          return "IncomingTcpStream";
        else if constexpr (std::is_same_v<T, WriteNotify>)
          return "WriteNotify";
        else if constexpr (std::is_same_v<T, UpdateIceConfiguration>)
          return fmt::format(
              "UpdateIceConfiguration {{ ice_servers: {} servers, ice_transport_policy: {} }}",
              m.ice_servers.size(), m.ice_transport_policy);
        else if constexpr (std::is_same_v<T, IceGathering>)
          return "IceGathering";
        else
          return "Close";
      },
      message);
}

std::string send_error_text(const DriverMessage& message) {
  return "SendError(" + debug_text(message) + ")";
}

}  // namespace peerlink::peer_connection
