// One peer connection's protocol state without I/O: datagrams (with their transport
// context) and instants in; datagrams, events and the next deadline out. It holds the
// ICE agent, DTLS and SRTP, the interceptor chain and the media sections, and speaks
// offer/answer over them. Not thread-safe: the connection keeps it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <peerlink/dtls/certificate.hpp>
#include <peerlink/dtls/session.hpp>
#include <peerlink/ice/agent.hpp>
#include <peerlink/interceptor/chain.hpp>
#include <peerlink/interceptor/registry.hpp>
#include <peerlink/media_stream/track_local.hpp>
#include <peerlink/peer_connection/configuration.hpp>
#include <peerlink/peer_connection/events.hpp>
#include <peerlink/peer_connection/jsep.hpp>
#include <peerlink/peer_connection/media_engine.hpp>
#include <peerlink/peer_connection/session_description.hpp>
#include <peerlink/peer_connection/stats.hpp>
#include <peerlink/proto/transport.hpp>
#include <peerlink/sctp/data_channel_entry.hpp>
#include <peerlink/srtp/session.hpp>

namespace peerlink::peer_connection {

using proto::TaggedDatagram;

// Events waiting to be polled, at most; older ones are dropped and counted.
inline constexpr std::size_t MAX_PENDING_EVENTS = 4096;
// Datagrams waiting to be polled, at most.
inline constexpr std::size_t MAX_PENDING_TRANSMITS = 4096;
// Media sections per connection.
inline constexpr std::size_t MAX_TRANSCEIVERS = 64;

struct CoreConfig {
  RTCConfiguration configuration;
  MediaEngine media_engine;
  interceptor::Registry interceptors;
  Settings settings;
};

// What a sender sends: the local track's description and its one stream.
struct SenderTrack {
  std::string stream_id;
  std::string track_id;
  CodecKind kind = CodecKind::Audio;
  std::uint32_t ssrc = 0;
};

// What a sender sends with: codecs, header extensions, its encodings, and the id of
// this set (16 letters, new each time the set changes).
struct RtpEncodingParameters {
  std::string rid;
  std::optional<std::uint32_t> ssrc;
  std::optional<double> scale_resolution_down_by;
  bool operator==(const RtpEncodingParameters&) const = default;
};
struct RtpSendParameters {
  std::vector<RtpHeaderExtensionParameters> header_extensions;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpEncodingParameters> encodings;
  std::string transaction_id;
  bool operator==(const RtpSendParameters&) const = default;
};

// A data channel's options; absent fields take the defaults (ordered, fully reliable,
// no protocol, the DCEP handshake).
struct RTCDataChannelInit {
  std::optional<bool> ordered;
  std::optional<std::uint16_t> max_packet_life_time;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::string> protocol;
  std::optional<std::uint16_t> negotiated;  // a stream id agreed out of band
};

// A message a data channel received, by the channel's id.
struct DataChannelReceived {
  std::uint64_t id = 0;
  sctp::RTCDataChannelMessage message;
};

// What the SCTP transport handle reads.
struct SctpTransportInfo {
  bool association = false;  // the association exists
  bool open = false;         // and is established
  std::optional<std::uint64_t> max_message_size;
  std::optional<std::uint16_t> max_channels;
};

// What the DTLS and ICE transport handles read: copies of the core's records.
struct IceParameters {
  std::string username_fragment;
  std::string password;
  bool ice_lite = false;
  bool operator==(const IceParameters&) const = default;
};
struct IceCandidatePair {
  ice::Candidate local;
  ice::Candidate remote;
};
struct TransportInfo {
  // DTLS: 0 new, then the session's state plus one (connecting, connected, failed,
  // closed); the peer's certificate once known.
  std::uint8_t dtls_state = 0;
  std::vector<std::vector<std::uint8_t>> remote_certificates;
  bool controlling = false;
  RTCIceConnectionState ice_state = RTCIceConnectionState::New;
  RTCIceGatheringState gathering_state = RTCIceGatheringState::New;
  std::vector<ice::Candidate> local_candidates;
  std::vector<ice::Candidate> remote_candidates;
  std::optional<IceCandidatePair> selected_pair;
  IceParameters local_parameters;  // the newer set while a restart waits
  std::optional<IceParameters> remote_parameters;
};

// First-byte classes of RFC 7983.
enum class PacketClass : std::uint8_t { Stun, Dtls, Rtp, Rtcp, Unknown };
PacketClass classify(std::span<const std::uint8_t> datagram);

// Inbound media the core could not place or would not take.
struct DropCounters {
  std::uint64_t unknown_class = 0;
  std::uint64_t before_dtls = 0;
  std::uint64_t srtp_refused = 0;
  std::uint64_t srtp_protect_refused = 0;  // outbound packets SRTP would not protect
  std::uint64_t unrouted_ssrc = 0;  // no section claims the SSRC
  std::uint64_t over_stream_limit = 0;
  std::uint64_t malformed = 0;
  std::uint64_t events = 0;  // pending events pushed out
  std::uint64_t transmits = 0;
};

class Core {
 public:
  static Result<Core> create(CoreConfig config, Instant now);

  Core(Core&&) noexcept;
  Core& operator=(Core&&) noexcept;
  ~Core();

  // Offer/answer.
  Result<RTCSessionDescription> create_offer(bool ice_restart = false);
  Result<RTCSessionDescription> create_answer();
  Result<void> set_local_description(RTCSessionDescription description, Instant now);
  Result<void> set_remote_description(RTCSessionDescription description, Instant now);
  // A candidate line with or without its "candidate:" prefix; an empty line ends the
  // remote candidates and does nothing.
  Result<void> add_remote_candidate(std::string_view line);
  // New local credentials at the next offer.
  void restart_ice();
  RTCSignalingState signaling_state() const;
  // The latest description of each side; the current one is the last that negotiation
  // settled, the pending one is set while an offer (or provisional answer) waits.
  const std::optional<RTCSessionDescription>& local_description() const;
  const std::optional<RTCSessionDescription>& remote_description() const;
  std::optional<RTCSessionDescription> current_local_description() const;
  std::optional<RTCSessionDescription> pending_local_description() const;
  std::optional<RTCSessionDescription> current_remote_description() const;
  std::optional<RTCSessionDescription> pending_remote_description() const;
  // 2 until a remote offer or answer is set; then 1 when it offers "trickle", else 0.
  std::uint8_t can_trickle_ice_candidates() const;

  // Media sections. The index of a section never changes.
  Result<std::size_t> add_transceiver(CodecKind kind, Direction direction);
  // A section sending this track (an unused matching section is reused).
  Result<std::size_t> add_track(SenderTrack track);
  Result<void> remove_track(std::size_t index);
  Result<void> set_direction(std::size_t index, Direction direction);
  Result<void> set_codec_preferences(std::size_t index, std::vector<RtpCodecParameters> codecs);
  Result<void> stop_transceiver(std::size_t index);
  std::size_t transceiver_count() const;
  std::optional<std::string> mid(std::size_t index) const;
  Result<Direction> direction(std::size_t index) const;
  // None until negotiated.
  Result<std::optional<Direction>> current_direction(std::size_t index) const;
  Result<std::vector<RtpCodecParameters>> negotiated_codecs(std::size_t index) const;
  Result<std::vector<RtpHeaderExtensionParameters>> negotiated_extensions(std::size_t index) const;
  // A new section that sends this track, whatever others are free.
  Result<std::size_t> add_transceiver_from_track(SenderTrack track, Direction direction);
  Result<CodecKind> kind(std::size_t index) const;
  // None while the section has no sender.
  std::optional<SenderTrack> sender_track(std::size_t index) const;
  // The same kind only: "new track must be of the same kind as previous".
  Result<void> replace_sender_track(std::size_t index, SenderTrack track);
  // A non-empty list gives the sender its first stream id; an empty one the track's own.
  Result<void> set_sender_streams(std::size_t index, std::vector<std::string> stream_ids);
  // Built at the first request and kept until the sender's set changes.
  Result<RtpSendParameters> send_parameters(std::size_t index);
  // The same encodings by number and rid; video scale-down factors of at least 1.
  Result<void> set_send_parameters(std::size_t index, RtpSendParameters parameters);
  // The encodings of the streams the section receives (SSRC and codec).
  Result<std::vector<media_stream::track_local::Encoding>> receive_encodings(
      std::size_t index) const;

  // Local candidates the driver gathered; each is reported as an OnIceCandidate event.
  Result<void> add_local_candidate(ice::Candidate candidate);
  void end_of_local_candidates();

  // Media out: one RTP packet of a section's sender. Refused unless its SSRC is the
  // sender's and its payload type negotiated; dropped (and counted) before DTLS is up.
  Result<void> write_rtp(std::size_t index, proto::rtp::Packet packet, Instant now);
  Result<void> write_rtcp(interceptor::RtcpCompound packets, Instant now);

  // Datagrams and time.
  void handle_read(TaggedDatagram datagram);
  void handle_timeout(Instant now);
  std::optional<TaggedDatagram> poll_transmit();
  std::optional<CoreEvent> poll_event();
  std::optional<Instant> poll_timeout();

  // The configuration; a new one may change the ICE servers and policy only.
  const RTCConfiguration& configuration() const;
  Result<void> set_configuration(RTCConfiguration configuration);
  // A local description with the candidates gathered so far in its sections.
  RTCSessionDescription with_local_candidates(RTCSessionDescription description) const;
  // A STUN or TURN server the driver could not use: reported as OnIceCandidateError.
  void add_candidate_error(OnIceCandidateError error);

  // Data channels, by ids from the core's own counter (not stream ids). A channel made
  // before the association exists waits Connecting and opens with it; the first one
  // makes offers carry the application section.
  Result<std::uint64_t> create_data_channel(std::string label, RTCDataChannelInit init,
                                            Instant now);
  const sctp::DataChannelEntry* data_channel(std::uint64_t id) const;
  void set_buffered_amount_high_threshold(std::uint64_t id, std::uint32_t value);
  void set_buffered_amount_low_threshold(std::uint64_t id, std::uint32_t value);
  sctp::Result<void> data_channel_send(std::uint64_t id, bool is_string,
                                       std::vector<std::uint8_t> data, Instant now);
  sctp::Result<void> close_data_channel(std::uint64_t id);
  // Received messages, oldest first; a channel the peer opened is announced before as
  // OnDataChannel.
  std::optional<DataChannelReceived> poll_data_channel_message();
  bool has_sctp_transport() const;
  SctpTransportInfo sctp_transport() const;
  // A remote track's end (its section no longer receives, or stopped).
  std::optional<TrackState> poll_track_state();

  TransportInfo transport_info() const;

  StatsReport get_stats(Instant now) const;
  RTCPeerConnectionState connection_state() const;
  RTCIceConnectionState ice_connection_state() const;
  // The target the chain last set for an outgoing stream, in bit/s.
  std::optional<double> target_bitrate(std::uint32_t ssrc) const;
  const DropCounters& drops() const;
  // The SRTP profile DTLS negotiated, once it has.
  std::optional<srtp::Profile> srtp_profile() const;
  const interceptor::MediaEngine& media_engine() const;
  void close();

  struct State;

 private:
  explicit Core(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace peerlink::peer_connection
