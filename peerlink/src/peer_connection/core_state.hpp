// The core's state, shared by its offer/answer half (core.cpp) and its datagram half
// (core_io.cpp).
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <peerlink/peer_connection/core.hpp>
#include <peerlink/sctp/association.hpp>
#include <peerlink/sctp/channel_table.hpp>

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
  bool sender_bound = false;                         // bound on the chain
  std::string track_stream_id;                       // the sender's track's own stream
  std::optional<RtpSendParameters> send_parameters;  // cached
  std::vector<RtpCodecParameters> preferences;
  // What negotiation settled.
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpHeaderExtensionParameters> extensions;
  std::vector<RemoteSection::Stream> remote_streams;
  // Remote streams started: SSRC to track id.
  std::map<std::uint32_t, std::string> started;
};

// A data channel by the core's id: its own entry until the association's table holds it.
struct DataChannelSlot {
  sctp::DataChannelEntry entry;
  sctp::ChannelOptions options;
  std::optional<std::uint64_t> table_id;
};

// Data channels the core keeps at most, and received messages waiting to be polled.
inline constexpr std::size_t MAX_DATA_CHANNELS = 1024;
inline constexpr std::size_t MAX_PENDING_DATA_MESSAGES = 4096;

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
  // Data channels over SCTP: the application section's mid, whether both sides took it,
  // the association and its table once DTLS is up.
  std::optional<std::string> data_mid;
  bool data_negotiated = false;
  std::optional<std::uint64_t> remote_max_message_size;
  std::map<std::uint64_t, DataChannelSlot> data_channels;
  std::uint64_t next_data_channel_id = 1;
  // The association is declared before the table that points at it.
  std::optional<sctp::Association> association;
  std::optional<sctp::ChannelTable> channel_table;
  std::deque<DataChannelReceived> data_messages;
  std::deque<TrackState> track_states;
  // A remote offer's new credentials started this restart (a rollback undoes it).
  bool restart_from_remote_offer = false;
  RTCIceGatheringState gathering = RTCIceGatheringState::New;
  bool negotiation_needed = false;
  bool closed = false;
  bool closing = false;  // our own close runs: what ends now is not the peer's doing
  // The peer ended the connection (DTLS close_notify, SCTP abort or shutdown): Closed.
  bool peer_ended = false;
  bool sctp_established = false;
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
  // An inbound packet SRTP refused: counted and logged (the first, then every thousandth).
  void unprotect_refused(std::string_view kind, std::string_view why);
  // The peer ended the connection; `how` names the way, for the log.
  void peer_closed(std::string_view how);
  void route_rtp(proto::rtp::Packet packet, const proto::TransportContext& ctx, Instant now);
  void route_rtcp(interceptor::RtcpCompound compound, const proto::TransportContext& ctx,
                  Instant now);
  void drain_chain(Instant now);
  void protect_refused(std::string_view kind);
  void bind_senders();
  void end_stopped_tracks();

  // core_sctp.cpp
  void maybe_start_sctp(Instant now);
  void drain_sctp(Instant now);
  std::optional<std::uint64_t> core_id_of(std::uint64_t table_id) const;
  bool restart_pending() const;
};

}  // namespace peerlink::peer_connection
