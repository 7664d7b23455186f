// Offers and answers (RFC 8829) as this stack writes and reads them: one BUNDLE group
// and one ICE/DTLS transport for every section, rtcp-mux required, mid, msid and
// a=ssrc with cname per sending section, rtcp-fb and extmap from the media engine,
// trickle ICE, fingerprint and setup. Answers keep the offer's payload types and
// extension ids; a section without a common codec is refused with port 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <peerlink/peer_connection/error.hpp>
#include <peerlink/peer_connection/media_engine.hpp>
#include <peerlink/proto/sdp.hpp>

namespace peerlink::peer_connection {

using proto::sdp::Direction;
using proto::sdp::SessionDescription;
using proto::sdp::SetupRole;

// Remote SSRCs one section may announce; more are ignored.
inline constexpr std::size_t MAX_SECTION_SSRCS = 16;
inline constexpr std::uint16_t SCTP_PORT = 5000;
inline constexpr std::uint64_t MAX_MESSAGE_SIZE = 262144;

// What every section shares: credentials, certificate fingerprint, DTLS role.
struct LocalTransport {
  std::string ice_ufrag;
  proto::IcePassword ice_pwd;
  proto::sdp::Fingerprint fingerprint;
  SetupRole setup = SetupRole::ActPass;
  bool ice_lite = false;
};

struct LocalStream {
  std::string stream_id;  // "-" for none
  std::string track_id;
  std::uint32_t ssrc = 0;
  std::string cname;
};

// One media section as the local side wants it.
struct LocalSection {
  std::string mid;
  CodecKind kind = CodecKind::Audio;
  Direction direction = Direction::SendRecv;
  // Codec preferences; empty: the engine's codecs of the kind.
  std::vector<RtpCodecParameters> codecs;
  std::optional<LocalStream> stream;  // when sending
  bool stopped = false;
};

struct SessionIdentity {
  std::string session_id = "0";
  std::uint64_t version = 0;
};

// The direction an answerer takes, by RFC 8829's table, for an offered direction and
// the answerer's own wanted direction.
Direction answer_direction(Direction offered, Direction wanted);
// The same direction seen from the other side (sendonly and recvonly swap).
Direction reverse(Direction direction);

SessionDescription create_offer(const SessionIdentity& identity, const LocalTransport& transport,
                                const std::vector<LocalSection>& sections,
                                const MediaEngine& engine,
                                const std::optional<std::string>& data_mid);

// The answer to `offer` with the local sections matched by mid; a transport setup other
// than actpass (the DTLS role of a running session) is kept, else the answerer is active
// unless the offer is (a section the local
// side has no entry for answers with its wanted direction recvonly); the application
// section is answered when `accept_data` is on.
Result<SessionDescription> create_answer(const SessionIdentity& identity,
                                         const LocalTransport& transport,
                                         const SessionDescription& offer,
                                         const std::vector<LocalSection>& sections,
                                         const MediaEngine& engine, bool accept_data);

// A remote description read for the core: transport, and per section what routing and
// the transceivers need.
struct RemoteSection {
  std::string mid;
  std::string media;  // "audio", "video", "application"
  bool rejected = false;
  Direction direction = Direction::SendRecv;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpHeaderExtensionParameters> extensions;
  struct Stream {
    std::uint32_t ssrc = 0;
    std::string cname;
    std::string stream_id;
    std::string track_id;
  };
  std::vector<Stream> streams;
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint64_t> max_message_size;  // a=max-message-size
};

struct RemoteDescription {
  proto::IceCredentials ice;
  std::vector<proto::sdp::Fingerprint> fingerprints;
  SetupRole setup = SetupRole::ActPass;
  bool ice_lite = false;
  std::vector<RemoteSection> sections;
  std::vector<proto::ice::CandidateText> candidates;
};

// Reads a remote description; refuses sections outside one BUNDLE group, an RTP
// section without rtcp-mux, missing ICE credentials or fingerprint, and a=setup
// holdconn (or actpass in an answer).
Result<RemoteDescription> read_remote_description(const SessionDescription& description,
                                                  bool is_answer);

// The local DTLS role from the remote setup: the peer's active makes us server.
// Returns true when we are the DTLS client.
bool local_is_dtls_client(SetupRole remote_setup, bool remote_is_offer);

}  // namespace peerlink::peer_connection
