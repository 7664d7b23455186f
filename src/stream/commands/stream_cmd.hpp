// The stream engine as the main window drives it: the commands it takes, the events it
// reports, and its bounded command queue, offered without waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/stream_settings.hpp"
#include "net/proto/client_msg.hpp"
#include "net/proto/ids.hpp"
#include "stream/capture/sources.hpp"
#include "threads/channel.hpp"

namespace zarnu::stream::commands {

using CaptureSource = stream::capture::CaptureSource;

namespace stream_cmd {
struct Start {
  config::IceConfig ice;
  CaptureSource source;
  net::proto::UserId user;
  config::EncoderTarget target;
  bool game_audio = true;
  bool boost = true;
  config::CodecChoice codec = config::CodecChoice::Auto;
};
struct Quality {
  config::EncoderTarget target;
};
struct GameAudio {
  bool on = false;
};
struct Codec {
  config::CodecChoice codec = config::CodecChoice::Auto;
};
struct Boost {
  bool on = false;
};
// The share of the uplink left to the stream while a call shares it; below 1 it yields.
struct VoiceShare {
  float share = 1;
};
struct Stop {};
struct Watch {
  net::proto::UserId viewer;
  // Our voice room's members when the request came; the engine serves no one else.
  std::vector<net::proto::UserId> room;
};
struct Leave {
  net::proto::UserId viewer;
};
struct Answer {
  std::string sdp;
  net::proto::UserId from;
};
// The candidate as the JSON text of an `RTCIceCandidateInit`, as the server carried it.
struct Ice {
  std::string candidate;
  net::proto::UserId from;
};
}  // namespace stream_cmd

struct StreamCmd {
  std::variant<stream_cmd::Start, stream_cmd::Quality, stream_cmd::GameAudio, stream_cmd::Codec,
               stream_cmd::Boost, stream_cmd::VoiceShare, stream_cmd::Stop, stream_cmd::Watch,
               stream_cmd::Leave, stream_cmd::Answer, stream_cmd::Ice>
      value;
  // "Start", "Quality", … ; what a log line names (never the ICE credential).
  std::string_view name() const;
};

enum class StreamSendError : std::uint8_t { Full, Closed };
// "queue full", "queue closed".
std::string_view stream_send_error_text(StreamSendError error);

// The main window's end of the engine's command queue; offering never waits.
class StreamCmdSender {
 public:
  virtual ~StreamCmdSender() = default;
  virtual std::expected<void, StreamSendError> try_send(StreamCmd command) = 0;
};

// The engine's bounded queue of 64 commands: the window offers, the engine takes in order.
class StreamCmdQueue final : public StreamCmdSender {
 public:
  static constexpr std::size_t CAPACITY = 64;

  std::expected<void, StreamSendError> try_send(StreamCmd command) override;
  std::optional<StreamCmd> try_receive();
  // The engine's end is gone: every later offer is refused.
  void close();

  // Run (outside the lock) after each command taken in and when the window's end goes.
  void set_wake(std::function<void()> wake);
  // The window's end is gone: the engine ends once it has taken what is queued.
  void close_sending();
  bool sending_closed() const;

 private:
  threads::Channel<StreamCmd> commands_{CAPACITY, threads::Full::Drop};
};

// The window's end of `queue`: dropping the last copy closes the sending side.
std::shared_ptr<StreamCmdSender> window_end(std::shared_ptr<StreamCmdQueue> queue);

// ---- events ----

namespace sound {
struct On {
  bool operator==(const On&) const = default;
};
struct Off {
  bool operator==(const Off&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
}  // namespace sound
// The game sound's state: sent, switched off, or why it could not start.
using SoundState = std::variant<sound::On, sound::Off, sound::Failed>;

// The engine's verdict on a stream that gets fewer frames out than it aims at.
enum class StarveVerdict : std::uint8_t { Gpu, Upload, Steady, Still, NoPicture };
struct Starvation {
  StarveVerdict verdict = StarveVerdict::Steady;
  std::uint32_t fps = 0;
  bool operator==(const Starvation&) const = default;
};

// One viewer link's route as the engine reports it.
struct StreamRoute {
  std::string route;  // "host→srflx" and the like
  std::string why;    // why it is relayed, empty when direct
  bool relayed = false;
  bool forced = false;
  std::optional<std::uint32_t> rtt_ms;
  bool operator==(const StreamRoute&) const = default;
};

namespace stream_event {
struct Live {
  std::string encoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  SoundState sound;
};
struct Sound {
  SoundState state;
};
struct Codec {
  std::uint8_t codec = 0;
  std::vector<net::proto::UserId> held_back;
};
struct Failed {
  std::string text;
};
struct Ended {
  std::string reason;
};
struct Signal {
  net::proto::ClientMsg msg;
};
// 1 connected; 3 and 4 gone.
struct Viewer {
  net::proto::UserId user;
  std::uint8_t state = 0;
};
struct Starve {
  std::optional<Starvation> verdict;
};
struct Adapted {
  std::optional<std::string> note;
};
struct DropReport {
  std::string text;
};
struct Route {
  net::proto::UserId user;
  StreamRoute route;
};
struct Stats {
  float fps = 0;
  std::uint32_t kbps = 0;
};
}  // namespace stream_event

struct StreamEvent {
  std::variant<stream_event::Live, stream_event::Sound, stream_event::Codec, stream_event::Failed,
               stream_event::Ended, stream_event::Signal, stream_event::Viewer,
               stream_event::Starve, stream_event::Adapted, stream_event::DropReport,
               stream_event::Route, stream_event::Stats>
      value;
  // "Live", "Sound", … ; the kind is the index.
  std::string_view name() const;
};

// The engine's first item: its command queue's sender.
struct StreamCommandSender {
  std::shared_ptr<StreamCmdSender> sender;
};

}  // namespace zarnu::stream::commands
