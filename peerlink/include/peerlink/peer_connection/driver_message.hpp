// What the API side posts to a connection's driver, in tag order, with the debug text
// a failed send carries: the kind's name, then its contents.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <peerlink/ice/candidate.hpp>
#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/peer_connection/configuration.hpp>
#include <peerlink/peer_connection/events.hpp>
#include <peerlink/peer_connection/transport/four_tuple.hpp>
#include <peerlink/peer_connection/transport/tcp_transport.hpp>
#include <peerlink/proto/rtp.hpp>
#include <peerlink/runtime/socket.hpp>

namespace peerlink::peer_connection {

namespace driver_message {
struct SenderRtp {
  RTCRtpSenderId sender_id;
  proto::rtp::Packet packet;
};
struct SenderRtcp {
  interceptor::RtcpCompound packets;
  RTCRtpSenderId sender_id;
};
struct ReceiverRtcp {
  RTCRtpReceiverId receiver_id;
  interceptor::RtcpCompound packets;
};
struct RemoteIceTcpPassiveCandidate {
  ice::Candidate candidate;
};
struct IncomingTcpStream {
  transport::FourTuple four_tuple;
  transport::TcpStream stream;
};
struct WriteNotify {};
struct UpdateIceConfiguration {
  std::vector<RTCIceServer> ice_servers;
  std::uint8_t ice_transport_policy = 0;
};
struct IceGathering {};
struct Close {};
}  // namespace driver_message

using DriverMessage =
    std::variant<driver_message::SenderRtp, driver_message::SenderRtcp,
                 driver_message::ReceiverRtcp, driver_message::RemoteIceTcpPassiveCandidate,
                 driver_message::IncomingTcpStream, driver_message::WriteNotify,
                 driver_message::UpdateIceConfiguration, driver_message::IceGathering,
                 driver_message::Close>;

// "IceGathering", "SenderRtp(RTCRtpSenderId(0), RtpPacket { ssrc: 1111, ... })"; an ICE
// server's credential is written as <redacted>.
std::string debug_text(const DriverMessage& message);
// "SendError(" + the message's debug text + ")".
std::string send_error_text(const DriverMessage& message);

}  // namespace peerlink::peer_connection
