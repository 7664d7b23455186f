// The core's state, shared by its offer/answer half (core.cpp) and its datagram half
// (core_io.cpp).
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <peerlink/peer_connection/core.hpp>

namespace peerlink::peer_connection {

// Held DTLS datagrams until a path is known, at most.
inline constexpr std::size_t MAX_HELD_DTLS = 64;

struct Transceiver {
  std::optional<std::string> mid;
  CodecKind kind = CodecKind::Audio;
  Direction direction = Direction::SendRecv;
  std::optional<Direction> current_direction;
  bool stopped = false;
  std::optional<SenderTrack> sender;
  bool sender_bound = false;  // bound on the chain
  std::vector<RtpCodecParameters> preferences;
  // What negotiation settled.
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpHeaderExtensionParameters> extensions;
  std::vector<RemoteSection::Stream> remote_streams;
  // Remote streams started: SSRC to track id.
  std::map<std::uint32_t, std::string> started;
};

struct Path {
  proto::TransportContext context;  // as we send: local is ours
};

struct Core::State {
  CoreConfig config;
  std::shared_ptr<const proto::CryptoProvider> provider;
  std::shared_ptr<const dtls::Certificate> certificate;
  std::optional<ice::IceAgent> agent;
  std::string cname;
  SessionIdentity identity;

  RTCSignalingState signaling = RTCSignalingState::Stable;
  std::optional<RTCSessionDescription> local;
  std::optional<RTCSessionDescription> remote;
  // What a rollback restores.
  std::optional<RTCSessionDescription> stable_local;
  std::optional<RTCSessionDescription> stable_remote;
  std::vector<Transceiver> stable_transceivers;
  std::optional<RemoteDescription> remote_read;
  std::optional<proto::IceCredentials> remote_credentials;  // the ones checks run with

  bool ice_restart_pending = false;
  bool restart_applied_at_answer = false;
  std::optional<bool> controlling;
  bool checks_started = false;
  std::vector<ice::Candidate> pending_remote_candidates;

  std::optional<dtls::Role> dtls_role;
  std::vector<proto::sdp::Fingerprint> remote_fingerprints;
  std::optional<dtls::Session> dtls;
  std::optional<srtp::Session> srtp;
  std::optional<Path> path;
  std::deque<std::vector<std::uint8_t>> held_dtls;

  interceptor::Chain chain{std::vector<std::unique_ptr<interceptor::Interceptor>>{}};
  std::deque<TaggedDatagram> transmits;
  std::deque<CoreEvent> events;
  std::vector<Transceiver> transceivers;
  std::map<std::uint32_t, double> targets;
  DropCounters drops;
  RTCPeerConnectionState pc_state = RTCPeerConnectionState::New;
  RTCIceConnectionState ice_state = RTCIceConnectionState::New;
  bool negotiation_needed = false;
  bool closed = false;
  Instant last_now{};

  // core.cpp
  void push_event(CoreEvent event);
  void set_signaling(RTCSignalingState next);
  void mark_negotiation_needed();
  Result<void> apply_negotiation(const SessionDescription& local_desc,
                                 const RemoteDescription& remote_desc, bool local_is_answer,
                                 Instant now);
  Result<void> start_checks(Instant now);
  void maybe_start_dtls(Instant now);

  // core_io.cpp
  void drain(Instant now);
  void send_datagram(std::vector<std::uint8_t> bytes, Instant now);
  void update_pc_state();
  void route_rtp(proto::rtp::Packet packet, const proto::TransportContext& ctx, Instant now);
  void route_rtcp(interceptor::RtcpCompound compound, const proto::TransportContext& ctx,
                  Instant now);
  void drain_chain(Instant now);
  void bind_senders();
};

}  // namespace peerlink::peer_connection
