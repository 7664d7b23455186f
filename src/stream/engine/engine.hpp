// The stream engine: the streamer's side of a live stream on the thread "zarnu-stream".
// `Engine` decides; the task around it owns the live pipeline and one link per viewer and
// performs what the engine gives. The window talks to it through `StreamCmd`s and hears
// from it through `StreamEvent`s.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/stream_settings.hpp"
#include "rtc_stats/records.hpp"
#include "stream/adapt/ladder.hpp"
#include "stream/capture/sources.hpp"
#include "stream/commands/stream_cmd.hpp"
#include "stream/pipeline/pipeline.hpp"
#include "stream/starve/drop_tracker.hpp"
#include "stream/starve/judge.hpp"
#include "stream/transport/link_event.hpp"
#include "stream/tx/fanout_msg.hpp"

namespace zarnu::stream::engine {

// One log target for the engine and its pipeline.
using pipeline::TARGET;

using commands::StreamCmd;
using commands::StreamEvent;
using net::proto::UserId;
using transport::ViewerLinkEvent;

inline constexpr std::size_t COMMAND_SLOTS = commands::StreamCmdQueue::CAPACITY;
// The window's side of the event feed.
inline constexpr std::size_t WINDOW_SLOTS = 128;

// The pipeline's totals and current values, read once a second. The two worst values
// are taken: each read sees the worst since the read before.
struct PipelineTotals {
  std::uint64_t captured = 0;
  std::uint64_t dropped = 0;
  std::uint64_t repeated = 0;
  std::uint64_t encoded = 0;
  std::uint64_t bytes = 0;
  std::uint64_t encode_us_total = 0;
  std::uint64_t encode_calls = 0;
  std::uint64_t worst_encode_us = 0;
  std::uint64_t sent = 0;
  std::uint64_t capture_count = 0;
  std::uint64_t capture_latency_us = 0;
  std::uint64_t worst_capture_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string encoder;
  bool av1 = false;
};

// What the drop tracker's second needs from outside the pipeline's counters.
struct SecondContext {
  std::string foreground;
  capture::DisplayTiming display;
};

// The running pipeline as the engine drives it.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // False once the fan-out thread has ended (the message is dropped).
  virtual bool send(tx::FanoutMsg msg) = 0;
  virtual PipelineTotals read() = 0;
  virtual commands::SoundState sound() const = 0;
  // Starts or stops the game sound; gives the new state.
  virtual commands::SoundState set_game_audio(bool on) = 0;
  // Drops the current boost and, when on, applies a new one; gives what took effect.
  virtual std::string set_boost(bool on) = 0;
  // "off", or which steps of the boost took effect.
  virtual std::string boost_text() const = 0;
  virtual bool has_boost() const = 0;
  virtual bool av1_available() const = 0;
  virtual bool window_source() const = 0;
  virtual SecondContext second_context() = 0;
  // Stops game sound, the fan-out (Stop) and the capture; the threads wind down.
  virtual void stop() = 0;
};

using PipelineStarter = std::function<std::expected<std::unique_ptr<Pipeline>, std::string>(
    const commands::stream_cmd::Start& start, pipeline::NoticeSender notices)>;

// What the engine learns from a viewer's answer.
struct AnswerApplied {
  bool av1 = false;
};

// One viewer's peer connection, as the engine uses it after building it.
class ViewerConnection {
 public:
  virtual ~ViewerConnection() = default;
  // What the fan-out writes to.
  virtual std::shared_ptr<tx::FanoutLink> fanout_link() = 0;
  // Sets the answer as remote description and reads the negotiated payload types; an
  // error means the answer was refused and nothing changed.
  virtual ::boost::asio::awaitable<std::expected<AnswerApplied, std::string>> apply_answer(
      std::string sdp) = 0;
  // The JSON text of an `RTCIceCandidateInit`.
  virtual ::boost::asio::awaitable<std::expected<void, std::string>> add_candidate(
      std::string text) = 0;
  // Marks the link dead and closes its connection.
  virtual ::boost::asio::awaitable<void> close() = 0;
  // The link's route, allowing 1 s; none when the statistics do not come or hold none.
  virtual ::boost::asio::awaitable<std::optional<rtc_stats::LinkRoute>> route(bool force_relay) = 0;
};

struct LinkRequest {
  UserId viewer;
  config::IceConfig ice;
  std::uint32_t bitrate = 0;  // the pipeline's, bit/s
  transport::LinkEventSender events;
};
struct BuiltLink {
  std::shared_ptr<ViewerConnection> connection;
  std::string offer_sdp;
};
using LinkBuilder = std::function<::boost::asio::awaitable<std::expected<BuiltLink, std::string>>(
    LinkRequest request)>;

struct Seams {
  PipelineStarter start_pipeline;
  LinkBuilder build_link;
  // ZARNU_NO_ADAPT, read at each start.
  std::function<const char*()> no_adapt = [] { return std::getenv("ZARNU_NO_ADAPT"); };
};

// The real pipeline and links; the pipeline's parts may be replaced (tests).
Seams real_seams();
Seams real_seams(pipeline::PipelineSeams pipeline);

// The viewer's two SSRCs, from the low 32 bits of its id: they differ in bit 30.
struct ViewerSsrcs {
  std::uint32_t video = 0;
  std::uint32_t audio = 0;
};
ViewerSsrcs viewer_ssrcs(UserId viewer);

using Instant = std::chrono::steady_clock::time_point;

// What a new pipeline shows of itself at once.
struct PipelineStart {
  PipelineTotals totals;
  commands::SoundState sound;
  bool window = false;  // a window, not a monitor
};

// What the engine reads of the live pipeline at each second.
struct PipelineSecond {
  PipelineTotals totals;
  SecondContext context;
  bool boost = false;
  std::string boost_text = "off";
  bool av1_available = false;
};

// What the engine asks of the thread around it. Those that give a result hand it back
// through the `Engine::on_*` named beside them, before the next input.
namespace effect {
// To the window.
struct Emit {
  StreamEvent event;
};
// To the fan-out, and through it the encoder and the links.
struct Fanout {
  tx::FanoutMsg msg;
};
// Starts the pipeline's threads; gives `on_started`.
struct StartPipeline {
  commands::stream_cmd::Start start;
  std::uint64_t generation = 0;
};
// Stops the live pipeline's threads (after its links were closed).
struct StopPipeline {};
// Starts or stops the game sound; gives `on_sound`.
struct GameAudio {
  bool on = false;
};
// Drops the current boost and, when on, raises a new one.
struct Boost {
  bool on = false;
};
// Builds the viewer's link; its events carry `sequence`. Gives `on_link_built`.
struct BuildLink {
  UserId viewer;
  std::uint64_t sequence = 0;
  config::IceConfig ice;
  std::uint32_t bitrate = 0;  // the pipeline's, bit/s
};
// Gives `on_answer_applied`.
struct ApplyAnswer {
  UserId viewer;
  std::uint64_t sequence = 0;
  std::shared_ptr<ViewerConnection> connection;
  std::string sdp;
};
// A refused candidate is only logged.
struct AddCandidate {
  UserId viewer;
  std::shared_ptr<ViewerConnection> connection;
  std::string text;
  bool early = false;  // it came before the answer
};
struct Close {
  std::shared_ptr<ViewerConnection> connection;
};
// Gives `on_route`.
struct AskRoute {
  UserId viewer;
  std::shared_ptr<ViewerConnection> connection;
  bool force_relay = false;
};
// Queued as the link's own event, behind what the links have queued already.
struct Requeue {
  std::uint64_t sequence = 0;
  ViewerLinkEvent event;
};
}  // namespace effect

using Effect =
    std::variant<effect::Emit, effect::Fanout, effect::StartPipeline, effect::StopPipeline,
                 effect::GameAudio, effect::Boost, effect::BuildLink, effect::ApplyAnswer,
                 effect::AddCandidate, effect::Close, effect::AskRoute, effect::Requeue>;

// What one input gives: the effects in the order they are to be performed, and when the
// engine next wants `on_deadline` (none: not until another input).
struct Output {
  std::vector<Effect> effects;
  std::optional<Instant> deadline;
};

// The engine's decisions: fed the window's commands, the links' events, the pipeline's
// notices, the results of its effects and the time; it reads no clock and waits on nothing.
class Engine {
 public:
  // ZARNU_NO_ADAPT, read at each start and each change of quality.
  explicit Engine(std::function<const char*()> no_adapt = {});
  ~Engine();

  Output on_command(StreamCmd cmd);
  Output on_link_event(std::uint64_t sequence, ViewerLinkEvent event);
  // A notice of an earlier pipeline (another generation) is ignored.
  Output on_notice(std::uint64_t generation, pipeline::PipelineNotice notice);
  // The once-a-second look; nothing before the deadline.
  Output on_deadline(Instant now, PipelineSecond second);
  // The window's end is gone: the live pipeline stops.
  Output on_window_gone();

  Output on_started(std::uint64_t generation, std::expected<PipelineStart, std::string> started,
                    Instant now);
  Output on_sound(commands::SoundState sound);
  Output on_link_built(UserId viewer, std::uint64_t sequence,
                       std::expected<BuiltLink, std::string> built);
  Output on_answer_applied(UserId viewer, std::uint64_t sequence,
                           std::expected<AnswerApplied, std::string> applied);
  Output on_route(UserId viewer, std::optional<rtc_stats::LinkRoute> route);

  std::optional<Instant> deadline() const;
  bool live() const { return live_ != nullptr; }
  std::size_t viewers() const;

 private:
  struct Live;
  struct Entry;
  struct Starting;
  class Out;

  void start(Out& out, commands::stream_cmd::Start start);
  void watch(Out& out, commands::stream_cmd::Watch watch);
  void leave(Out& out, UserId viewer);
  void answer(Out& out, commands::stream_cmd::Answer answer);
  void ice(Out& out, commands::stream_cmd::Ice ice);
  void quality(Out& out, const config::EncoderTarget& target);
  void stop_pipeline(Out& out);
  void tick(Out& out, const PipelineSecond& second);
  void routes(Out& out);
  std::optional<adapt::Ladder> ladder_for(const config::EncoderTarget& target) const;

  std::function<const char*()> no_adapt_;
  std::unique_ptr<Live> live_;
  std::unique_ptr<Starting> starting_;
  std::uint64_t link_sequence_ = 0;
  std::uint64_t generation_ = 0;
};

// How many of the links' events, the pipeline's notices and words of a command wait for the
// engine task; when full the next is dropped and counted (a link's sender still says true).
inline constexpr std::size_t INBOX_SIZE = 16384;

// The engine task: waits on the window's commands, the links' events and the pipeline's
// notices, in the order they arrive, with the engine's deadline as its timeout; performs
// what the engine gives and hands it the results. Ends when the window's end of the
// command queue is gone (stopping the pipeline first).
::boost::asio::awaitable<void> run(std::shared_ptr<commands::StreamCmdQueue> commands, Seams seams,
                                   std::function<void(StreamEvent)> emit);

// The body of "zarnu-stream": a runtime of its own running `run` to its end.
void run_thread(std::shared_ptr<commands::StreamCmdQueue> commands,
                std::function<void(StreamEvent)> emit, Seams seams);

// The subscription body: makes the queues, starts "zarnu-stream", hands the window the
// command sender first and then every event in order; `deliver` answers false once the
// window is gone.
using Feed = std::variant<StreamEvent, commands::StreamCommandSender>;
void spawn(const std::function<bool(Feed)>& deliver, const std::function<bool()>& stopped,
           Seams seams = real_seams());

// Waits until every "zarnu-stream" thread has ended, at most `limit`; false when one still
// runs. The program calls it before it exits: an engine still stopping its pipeline while
// the process's exit handlers run corrupts the heap.
bool wait_for_engines(std::chrono::milliseconds limit);

}  // namespace zarnu::stream::engine
