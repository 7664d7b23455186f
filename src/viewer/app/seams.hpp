// What the viewer's window program and entry need of the line protocol and of the peer
// connection, as small interfaces: the real line reader, line writer and connection plug in
// behind them, and the tests put fakes there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/proto/records.hpp"
#include "viewer/host/host.hpp"
#include "viewer/media/assembler.hpp"
#include "viewer/media/conn_stats.hpp"
#include "viewer/media/pli_clock.hpp"
#include "viewer/sound/records.hpp"

namespace zarnu::viewer::app {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// ---- line protocol ---------------------------------------------------------------------

// One line's text (trimmed, not empty) read as one message; the error is the reader's text.
using ParseLine = std::function<std::expected<host::ToViewer, std::string>(std::string_view)>;

// Writes one line to the main client on standard output; a line that cannot be written is
// dropped here, never reported to the caller.
class LineOut {
 public:
  virtual ~LineOut() = default;
  virtual void write(const host::FromViewer& line) = 0;
};

// ---- connection ------------------------------------------------------------------------

enum class LinkState : std::uint8_t { Connecting, Connected, Disconnected, Failed, Closed };

// "Connecting", "Connected", "Disconnected", "Failed", "Closed".
std::string_view link_text(LinkState state);

// The connection's reports to the window.
struct ConnEvent {
  // A local candidate for the main client: its compact JSON text.
  struct Candidate {
    std::string candidate;
    bool operator==(const Candidate&) const = default;
  };
  struct State {
    LinkState state = LinkState::Connecting;
    bool operator==(const State&) const = default;
  };
  struct VideoTrack {
    bool operator==(const VideoTrack&) const = default;
  };
  struct AudioTrack {
    bool operator==(const AudioTrack&) const = default;
  };
  struct AudioPackets {
    std::uint64_t bytes = 0;
    bool operator==(const AudioPackets&) const = default;
  };
  // Totals since the connection began.
  struct VideoPackets {
    std::uint64_t bytes = 0;
    std::uint64_t recovered = 0;
    std::uint64_t gaps_given_up = 0;
    bool operator==(const VideoPackets&) const = default;
  };
  std::variant<Candidate, State, VideoTrack, AudioTrack, AudioPackets, VideoPackets> value;
  bool operator==(const ConnEvent&) const = default;
};

// One received game-sound packet.
using SoundPacket = sound::SoundPacket;

// Where the connection hands what it receives; each gives false once nobody takes it.
struct ConnectionSinks {
  std::function<bool(media::AssembledFrame)> frames;
  std::function<bool(SoundPacket)> sounds;
  std::function<bool(ConnEvent)> events;
};

// An answered connection as the window holds it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::expected<void, std::string> add_candidate(
      const net::proto::RTCIceCandidateInit& candidate) = 0;
  // Closes the peer connection; errors are ignored.
  virtual void close() = 0;
  // The connection's keyframe-request clock.
  virtual std::shared_ptr<media::PliClock> keyframes() const = 0;
  // The connection's statistics record.
  virtual std::shared_ptr<media::ConnStats> stats() const = 0;
  // How long frame assembly waits for missing pieces.
  virtual void set_hold(std::chrono::milliseconds hold) = 0;
  // The route text of the connection's link; none when it cannot be told. Blocks.
  virtual std::optional<std::string> route(bool force_relay) = 0;
};

struct OfferRequest {
  std::string sdp;
  host::IceWire ice;
  ConnectionSinks sinks;
};

struct Answered {
  std::shared_ptr<Connection> connection;
  std::string sdp;  // the answer
};

// The connection task: answers the offer; blocks until it has the answer or failed.
using Answerer = std::function<std::expected<Answered, std::string>(OfferRequest request)>;

}  // namespace zarnu::viewer::app
