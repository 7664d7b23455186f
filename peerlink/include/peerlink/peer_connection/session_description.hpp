// A session description with its type, as signalling carries it.
#pragma once

#include <string>

#include <peerlink/peer_connection/error.hpp>
#include <peerlink/peer_connection/signaling.hpp>
#include <peerlink/proto/sdp.hpp>

namespace peerlink::peer_connection {

struct RTCSessionDescription {
  RTCSdpType sdp_type = RTCSdpType::Unspecified;
  std::string sdp;
  proto::sdp::SessionDescription parsed;

  // Parse the text; fail with the reader's text when it does not read.
  static Result<RTCSessionDescription> offer(std::string sdp);
  static Result<RTCSessionDescription> answer(std::string sdp);
  static Result<RTCSessionDescription> pranswer(std::string sdp);
  static RTCSessionDescription rollback() { return {RTCSdpType::Rollback, {}, {}}; }
  static RTCSessionDescription of(RTCSdpType type, proto::sdp::SessionDescription parsed);
};

}  // namespace peerlink::peer_connection
