// What the core reports: the nine connection events in the handler's order, and the
// media it routed to a track.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <peerlink/ice/agent.hpp>
#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/peer_connection/signaling.hpp>
#include <peerlink/proto/rtp.hpp>

namespace peerlink::peer_connection {

enum class RTCIceGatheringState : std::uint8_t { Unspecified, New, Gathering, Complete };
enum class RTCPeerConnectionState : std::uint8_t {
  Unspecified,
  New,
  Connecting,
  Connected,
  Disconnected,
  Failed,
  Closed,
};
using RTCIceConnectionState = ice::IceConnectionState;

struct RTCRtpReceiverId {
  std::size_t index = 0;
  bool operator==(const RTCRtpReceiverId&) const = default;
};
struct RTCRtpSenderId {
  std::size_t index = 0;
  bool operator==(const RTCRtpSenderId&) const = default;
};

struct RTCTrackEventInit {
  RTCRtpReceiverId receiver_id;
  std::string track_id;
  std::vector<std::string> stream_ids;
  std::uint32_t ssrc = 0;
  std::optional<std::string> rid;
};

struct OnNegotiationNeeded {};
// None: gathering is complete.
struct OnIceCandidate {
  std::optional<ice::Candidate> candidate;
};
struct OnIceCandidateError {
  std::string address;
  std::uint16_t port = 0;
  std::string url;
  std::uint16_t error_code = 0;
  std::string error_text;
};
struct OnSignalingStateChange {
  RTCSignalingState state = RTCSignalingState::Unspecified;
};
struct OnIceConnectionStateChange {
  RTCIceConnectionState state = RTCIceConnectionState::Unspecified;
};
struct OnIceGatheringStateChange {
  RTCIceGatheringState state = RTCIceGatheringState::Unspecified;
};
struct OnPeerConnectionStateChange {
  RTCPeerConnectionState state = RTCPeerConnectionState::Unspecified;
};
struct OnDataChannel {
  std::uint64_t id = 0;
};
// A remote stream started: its receiver, its description and its kind.
struct OnTrack {
  RTCTrackEventInit init;
  std::string stream_id;
  std::string label;
  interceptor::CodecKind kind = interceptor::CodecKind::Audio;
};

using PeerConnectionEvent =
    std::variant<OnNegotiationNeeded, OnIceCandidate, OnIceCandidateError, OnSignalingStateChange,
                 OnIceConnectionStateChange, OnIceGatheringStateChange, OnPeerConnectionStateChange,
                 OnDataChannel, OnTrack>;

// An RTP packet of a remote track.
struct TrackRtp {
  std::string track_id;
  proto::rtp::Packet packet;
};
// RTCP the core attributes to a track id (remote or local).
struct TrackRtcp {
  std::string track_id;
  interceptor::RtcpCompound packets;
};

using CoreEvent = std::variant<PeerConnectionEvent, TrackRtp, TrackRtcp>;

// A remote track's end as the core reports it (Core::poll_track_state): its section
// stopped receiving or the remote description dropped its stream.
enum class TrackStateKind : std::uint8_t { Error, Ending, Ended };
struct TrackState {
  std::string track_id;
  TrackStateKind kind = TrackStateKind::Ended;
};

}  // namespace peerlink::peer_connection
