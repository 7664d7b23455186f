// The viewer's peer connection: it answers the streamer's offer and turns what the
// connection delivers into the viewer's inputs (assembled frames, game-sound packets,
// events for the window). The operations are coroutines for any executor: they do their
// peer-connection work on the connection's runtime, where its driver and readers run.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <peerlink/peer_connection/configuration.hpp>
#include <peerlink/peer_connection/events.hpp>
#include <peerlink/proto/rtp.hpp>
#include <peerlink/proto/shared_bytes.hpp>
#include <peerlink/runtime/async_runtime.hpp>

#include "viewer/host/host.hpp"
#include "viewer/media/assembler.hpp"
#include "viewer/media/conn_stats.hpp"
#include "viewer/media/pli_clock.hpp"
#include "viewer/media/video_reader.hpp"

namespace peerlink::peer_connection {
class PeerConnection;
class MediaEngine;
}  // namespace peerlink::peer_connection

namespace zarnu::viewer::conn {

using media::Instant;

inline constexpr std::uint8_t H264_PAYLOAD_TYPE = 102;
inline constexpr std::uint8_t AV1_PAYLOAD_TYPE = media::AV1_PAYLOAD_TYPE;
inline constexpr std::uint8_t OPUS_PAYLOAD_TYPE = 111;
inline constexpr std::uint64_t INITIAL_HOLD_MS = 600;
inline constexpr std::size_t SOCKET_BUFFER_BYTES = 4'194'304;
inline constexpr std::uint64_t AUDIO_PACKETS_EVERY = 100;

// One received game-sound packet.
struct SoundPacket {
  Instant arrival;                       // when it was read from the track
  peerlink::proto::SharedBytes payload;  // one Opus packet
  std::uint32_t rtp_time = 0;            // 48 kHz
  std::uint16_t sequence = 0;
  std::uint64_t reader = 0;  // the number of the reader that read it
  bool operator==(const SoundPacket&) const = default;
};

// The link state of a State event.
inline constexpr std::uint8_t STATE_CONNECTING = 0;  // also new and unspecified
inline constexpr std::uint8_t STATE_CONNECTED = 1;
inline constexpr std::uint8_t STATE_DISCONNECTED = 2;
inline constexpr std::uint8_t STATE_FAILED = 3;
inline constexpr std::uint8_t STATE_CLOSED = 4;

std::uint8_t link_state(peerlink::peer_connection::RTCPeerConnectionState state);

namespace conn_event {
// The compact JSON text of the local candidate's `RTCIceCandidateInit`.
struct Candidate {
  std::string text;
  bool operator==(const Candidate&) const = default;
};
struct State {
  std::uint8_t state = STATE_CONNECTING;
  bool operator==(const State&) const = default;
};
struct VideoTrack {
  bool operator==(const VideoTrack&) const = default;
};
struct AudioTrack {
  bool operator==(const AudioTrack&) const = default;
};
// Every 100th game-sound packet of a reader.
struct AudioPackets {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;  // payload bytes
  bool operator==(const AudioPackets&) const = default;
};
using VideoPackets = media::VideoPackets;
}  // namespace conn_event

// The connection's reports to the window.
struct ConnEvent {
  std::variant<conn_event::Candidate, conn_event::State, conn_event::VideoTrack,
               conn_event::AudioTrack, conn_event::AudioPackets, conn_event::VideoPackets>
      value;
  bool operator==(const ConnEvent&) const = default;
};

// Where the connection's output goes; each may be called from any thread.
using FrameSink = std::function<bool(media::AssembledFrame)>;  // false: the decode thread is gone
using SoundSink = std::function<bool(SoundPacket)>;            // false: the sound thread is gone
using EventSink = std::function<void(ConnEvent)>;

struct Sinks {
  FrameSink frames;
  SoundSink sound;
  EventSink events;
};

// What the connection is built with besides the offer and the ICE settings.
struct Setup {
  bool av1 = false;                         // register AV1: this PC decodes it
  std::vector<std::string> bind_addresses;  // local addresses to gather on
  // The runtime the peer connection runs on (driven by its own workers); none: the one the
  // calling thread drives.
  std::shared_ptr<peerlink::runtime::AsyncRuntime> runtime;
};
// AV1 as `decode::av1_available` says (it honours ZARNU_VIEWER_NO_AV1), the client's
// usual bind addresses, and the given runtime.
Setup default_setup(std::shared_ptr<peerlink::runtime::AsyncRuntime> runtime = nullptr);

// The answered connection as the window holds it; copies share everything.
struct ConnectionHandle {
  std::shared_ptr<peerlink::peer_connection::PeerConnection> connection;
  std::shared_ptr<media::PliClock> pli;  // also carries the statistics record
  // The video reader's reorder hold in ms; the window sets it on every tick.
  std::shared_ptr<std::atomic<std::uint64_t>> hold;
  // Set by close: from then on nothing of this connection reaches the sinks.
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<peerlink::runtime::AsyncRuntime> runtime;
};

struct Answered {
  ConnectionHandle handle;
  std::string sdp;  // the answer, to send at once; the local candidates follow as events
};

// Builds the viewer's peer connection from the streamer's offer and answers it. The error
// is the media stack's or the builder's own text, or "no peer-connection runtime" when the
// setup names none and the calling thread drives none.
::boost::asio::awaitable<std::expected<Answered, std::string>> run(std::string offer_sdp,
                                                                   host::IceWire ice, Sinks sinks,
                                                                   Setup setup);
// With `default_setup()`.
::boost::asio::awaitable<std::expected<Answered, std::string>> run(std::string offer_sdp,
                                                                   host::IceWire ice, Sinks sinks);

// Adds one remote candidate, given as the JSON text of its `RTCIceCandidateInit`. The error
// is the JSON reader's message (with line and column) or the connection's.
::boost::asio::awaitable<std::expected<void, std::string>> add_candidate(ConnectionHandle handle,
                                                                         std::string text);

// Marks the connection closed and closes its peer connection; a close failure is ignored.
::boost::asio::awaitable<void> close(ConnectionHandle handle);

// The link's route label for the stats line ("direct · 18 ms", "relay · ..."), allowing
// 1 s for the statistics; none when they do not come or name no route.
::boost::asio::awaitable<std::optional<std::string>> route(ConnectionHandle handle,
                                                           bool force_relay);

// The one connection a viewer keeps. A newer answer takes the place and closes the
// connection before it; an answer that finishes after a newer one was taken closes itself.
class ConnectionSlot {
 public:
  // The answer SDP, or the error of `run` ("a newer offer was answered" for the second case).
  ::boost::asio::awaitable<std::expected<std::string, std::string>> answer(std::string offer_sdp,
                                                                           host::IceWire ice,
                                                                           Sinks sinks,
                                                                           Setup setup);
  std::optional<ConnectionHandle> current() const;
  // Closes the current connection, if any; an answer still under way closes itself.
  ::boost::asio::awaitable<void> close();

 private:
  mutable std::mutex mutex_;
  std::uint64_t started_ = 0;
  std::uint64_t installed_ = 0;
  bool shut_ = false;
  std::optional<ConnectionHandle> current_;
};

// The ICE servers of the settings: the STUN URLs, then the TURN server with its
// credentials; a TURN URL without credentials goes with empty ones.
std::vector<peerlink::peer_connection::RTCIceServer> ice_servers(const host::IceWire& ice);
// The servers and the transport policy: relay only when force_relay is set.
peerlink::peer_connection::RTCConfiguration configuration(const host::IceWire& ice);
// The ICE timings of the viewer's link, as the voice and stream links have them.
peerlink::peer_connection::Settings link_settings(bool force_relay);

// The game-sound reader's per-packet step. The connection runs the loop around it.
class AudioReader {
 public:
  // `number` from media::next_reader_number(): every packet carries it.
  AudioReader(std::uint64_t number, SoundSink sound, EventSink events);

  // False ends the reader (the sound thread is gone).
  bool on_packet(const peerlink::proto::rtp::Packet& packet, Instant now);

  std::uint64_t number() const { return number_; }
  std::uint64_t packets() const { return packets_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t number_;
  SoundSink sound_;
  EventSink events_;
  std::uint64_t packets_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace zarnu::viewer::conn
