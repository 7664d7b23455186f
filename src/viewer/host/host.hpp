#pragma once

// The main client's side of the viewer processes: starting one with its pipes and its
// "hello", writing lines to it, reading its lines as events, relaying its log, and reaping
// it once it is let go (killed when it has not exited 2 s later).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <toolkit/subscription.hpp>

#include "config/stream_settings.hpp"
#include "log/log.hpp"
#include "net/proto/records.hpp"
#include "threads/channel.hpp"
#include "viewer/ipc/messages.hpp"

namespace zarnu::viewer::host {

using config::WindowRect;
using ipc::FromViewer;
using ipc::IceWire;
using ipc::ToViewer;
namespace to_viewer = ipc::to_viewer;
namespace from_viewer = ipc::from_viewer;

inline constexpr std::string_view TARGET = "zarnu_client::viewer::host";

// The settings a new viewer starts with.
struct ViewerLaunch {
  std::optional<WindowRect> window;
  std::uint32_t delay_ms = 150;
  float volume = 0.8f;
  bool fullscreen = false;
  bool show_stats = true;
  bool delay_auto = true;
  bool no_av1 = false;  // the viewer offers H.264 only
};

// The end of a viewer's output.
struct ViewerEnd {
  bool operator==(const ViewerEnd&) const = default;
};
// One line the viewer wrote, or the end of its output (always the last event).
using ViewerEvent = std::variant<FromViewer, ViewerEnd>;

// The viewer's events, from its reader thread to the main window, taken as they come: the
// bound is never reached in use; past it an event is dropped and counted. The channel is
// discarded once every `ViewerEvents` handle of it is gone.
inline constexpr std::size_t EVENT_CHANNEL_SIZE = 4096;
using EventChannel = threads::Channel<ViewerEvent>;

// The receiving end of one viewer's events, shared by its process and its subscription.
class ViewerEvents {
 public:
  explicit ViewerEvents(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  ~ViewerEvents() { channel_->discard(); }
  ViewerEvents(const ViewerEvents&) = delete;
  ViewerEvents& operator=(const ViewerEvents&) = delete;
  std::optional<ViewerEvent> receive(std::stop_token stop) { return channel_->receive(stop); }
  std::optional<ViewerEvent> try_receive() { return channel_->try_receive(); }

 private:
  std::shared_ptr<EventChannel> channel_;
};

// The write end of a viewer's standard input; a send never fails towards the caller.
class ViewerPipe {
 public:
  virtual ~ViewerPipe() = default;
  virtual void send(const ToViewer& message) = 0;
};

// The viewer's process as the reaper takes it: its input closed, then given 2 s to end.
class ViewerChild {
 public:
  virtual ~ViewerChild() = default;
  virtual void reap() = 0;
};

// One running viewer. Letting go of it (reap, or dropping it) closes its pipe and reaps
// its process once.
class ViewerProcess {
 public:
  ViewerProcess(std::shared_ptr<ViewerPipe> pipe, std::unique_ptr<ViewerChild> child,
                std::shared_ptr<ViewerEvents> events = nullptr);
  ViewerProcess(ViewerProcess&&) noexcept = default;
  ViewerProcess& operator=(ViewerProcess&& other) noexcept;
  ~ViewerProcess();

  void send(const ToViewer& message) const;
  void reap();
  // From a process-wide counter: 0, 1, 2, … in order of start.
  std::uint64_t id() const { return id_; }
  // The receiving end of the viewer's events; none for a process made without one.
  const std::shared_ptr<ViewerEvents>& events() const { return events_; }

 private:
  std::shared_ptr<ViewerPipe> pipe_;
  std::unique_ptr<ViewerChild> child_;
  std::shared_ptr<ViewerEvents> events_;
  std::uint64_t id_ = 0;
};

// Starts a viewer process for the streamer's stream (this executable with "--viewer")
// and sends its "hello".
std::expected<ViewerProcess, std::string> spawn_viewer(const net::proto::User& streamer,
                                                       const std::string& title, const IceWire& ice,
                                                       const ViewerLaunch& launch);

// The hello line's content for the streamer, title, ICE settings and launch values.
to_viewer::Hello hello_of(const net::proto::User& streamer, const std::string& title,
                          const IceWire& ice, const ViewerLaunch& launch);

// The time of the reap step: the steady clock and real sleeps, or a test's virtual time.
class ReapClock {
 public:
  virtual ~ReapClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// Starts a thread that runs `body` under `name`; the error is the system's description.
using ThreadStarter =
    std::function<std::expected<std::thread, std::string>(std::string name, std::function<void()>)>;
std::expected<std::thread, std::string> start_named_thread(std::string name,
                                                           std::function<void()> body);

// How spawn_viewer starts a viewer; tests start a stand-in program in virtual time.
struct ViewerCommand {
  std::string program;  // run with the one argument "--viewer"
  bool no_av1 = false;
  std::shared_ptr<ReapClock> clock;  // none: the steady clock
  ThreadStarter start_thread = start_named_thread;
};

// spawn_viewer with the program and the rest given.
std::expected<ViewerProcess, std::string> start_viewer(const ViewerCommand& command,
                                                       const to_viewer::Hello& hello);

// The environment of a viewer: `parent` ("NAME=value" entries) with the renderer set to
// the GPU one and ZARNU_VIEWER_NO_AV1=1 when `no_av1`.
std::vector<std::string> viewer_environment(char** parent, bool no_av1);

// "zarnu-viewer-io": reads the viewer's standard output (`fd`, closed at the end) line by
// line; each readable line goes to `deliver` as an event, the end of output as the end
// event. Stops without the end event when `deliver` gives false (nobody listens).
void read_lines(int fd, const std::function<bool(ViewerEvent)>& deliver);

// One line of a viewer's standard error as the log relay takes it.
struct RelayedLine {
  log::Level level;
  std::string text;
  bool operator==(const RelayedLine&) const = default;
};

// The log relay's reading of the viewer's standard error lines: header lines
// ("LEVEL target: text" or a fatal "thread '" report) and their continuation lines; the
// peer-connection stack's lines below ERROR dropped with their continuations.
class LogRelay {
 public:
  // What to log for one line; none: dropped.
  std::optional<RelayedLine> take(std::string_view line);

 private:
  std::optional<log::Level> last_;  // of the last header line
  bool last_dropped_ = false;
};

// "zarnu-viewer-log": relays the viewer's standard error (`fd`, closed at the end) into
// this process's log under TARGET with the field viewer = `pid`.
void forward_log(int fd, pid_t pid);

// Waits for every reap under way and reaps the children left without a reap thread
// (killed once their 2 s have passed). Runs at exit; tests call it to wait for reaping.
void finish_reaping();

// The event stream of one viewer, keyed by its id; `to_msg` turns each event into an
// optional message. None for a process without events.
template <class Msg, class F>
toolkit::Subscription<Msg> event_subscription(const ViewerProcess& process, F to_msg) {
  std::shared_ptr<ViewerEvents> events = process.events();
  if (!events) return toolkit::Subscription<Msg>::none();
  return toolkit::Subscription<Msg>::template channel<ViewerEvent>(
      "viewer " + std::to_string(process.id()), 1,
      [events](toolkit::Sender<ViewerEvent> out) {
        while (auto event = events->receive(out.stop_token())) {
          const bool end = std::holds_alternative<ViewerEnd>(*event);
          if (!out.send(std::move(*event)) || end) return;
        }
      },
      std::move(to_msg));
}

}  // namespace zarnu::viewer::host
