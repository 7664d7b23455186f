/*
 * Connects the viewer's seams to the line protocol and to the coroutines of the conn module. The
 * viewer calls these functions synchronously, so on_runtime starts each coroutine on one shared
 * runtime and blocks until it has finished. That runtime is built at the first offer, and
 * end_connections takes it away for good. After that, new offers and calls on connections that
 * still exist get an error instead of running.
 */
#include "viewer/app/wiring.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include "viewer/app/main.hpp"
#include "viewer/app/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/srtp/session.hpp>
#include <platform/desktop.hpp>

#include "log/log.hpp"
#include "viewer/conn/conn.hpp"
#include "viewer/ipc/lines.hpp"

namespace zarnu::viewer::app {

namespace {

// Lines to the main client on standard output, one at a time.
class StdoutLines final : public LineOut {
 public:
  // Descriptor 1 is standard output. The object has no state of its own.
  void write(const host::FromViewer& line) override { ipc::write_line(line, 1); }
};

}  // namespace

std::expected<host::ToViewer, std::string> parse_to_viewer(std::string_view line) {
  return ipc::parse_line<host::ToViewer>(line);
}

// Has no failure of its own to report; the expected type is there to fit the seam.
std::expected<std::shared_ptr<LineOut>, std::string> make_line_out() {
  return std::make_shared<StdoutLines>();
}

namespace {

namespace asio = ::boost::asio;

// Joins several lambdas into one overload set for std::visit, which picks by the type held. A
// variant type without a matching lambda stops the build, so a new event cannot be forgotten here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The viewer's one peer-connection runtime, driven by a worker of its own; none again once
// ended.
struct RuntimeSlot {
  // Guards both fields below, so that ending and building cannot overlap.
  std::mutex mutex;
  std::shared_ptr<peerlink::runtime::AsyncRuntime> runtime;
  bool ended = false;
};
RuntimeSlot& runtime_slot() {
  // Never destroyed: a late connection task still finds it.
  static RuntimeSlot* slot = new RuntimeSlot;
  return *slot;
}

// The lock is held while building, so two first callers cannot make two runtimes. If building or
// starting the worker fails, the slot stays empty and the next call tries again.
std::expected<std::shared_ptr<peerlink::runtime::AsyncRuntime>, std::string> connection_runtime() {
  RuntimeSlot& slot = runtime_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.ended) return std::unexpected(std::string("the viewer is ending"));
  auto& runtime = slot.runtime;
  if (runtime) return runtime;
  auto built = peerlink::runtime::AsyncRuntime::build();
  if (!built) return std::unexpected(built.error().to_string());
  if (auto started = (*built)->start_workers(1, "zarnu-viewer-rt"); !started)
    return std::unexpected(started.error().to_string());
  runtime = std::move(*built);
  return runtime;
}

// Runs `task` on the connection's runtime and waits for its result; the error says why
// there is none (the task threw, or the runtime has shut down).
template <class T>
std::expected<T, std::string> on_runtime(peerlink::runtime::AsyncRuntime& runtime,
                                         asio::awaitable<T> task) {
  // Checked before the start, because a task handed to a runtime without a worker would leave the
  // caller waiting. The calling thread must not be the runtime's own worker: it is the only one,
  // and blocking it would keep the task from ever running.
  if (runtime.is_shut_down()) return std::unexpected(std::string("the viewer is ending"));
  try {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
      return {};
    } else {
      // A task that itself returns an expected gives two levels here: the outer error says that it
      // did not run, the inner one that it ran and failed. Callers check both.
      return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Takes the event by value so that the candidate's text can be moved out of it.
ConnEvent window_event(conn::ConnEvent event) {
  namespace ce = conn::conn_event;
  return std::visit(
      Overloaded{
          [](ce::Candidate& c) -> ConnEvent { return {ConnEvent::Candidate{std::move(c.text)}}; },
          [](ce::State& s) -> ConnEvent {
            // Numbers above 4 become 4 before the cast, so the result stays within 0 to 4 whatever
            // the number was.
            return {ConnEvent::State{static_cast<LinkState>(std::min<std::uint8_t>(s.state, 4))}};
          },
          [](ce::VideoTrack&) -> ConnEvent { return {ConnEvent::VideoTrack{}}; },
          [](ce::AudioTrack&) -> ConnEvent { return {ConnEvent::AudioTrack{}}; },
          [](ce::AudioPackets& a) -> ConnEvent { return {ConnEvent::AudioPackets{a.bytes}}; },
          [](ce::VideoPackets& v) -> ConnEvent {
            return {ConnEvent::VideoPackets{v.bytes, v.recovered, v.gaps}};
          },
      },
      event.value);
}

// Owns one answered connection and shares the runtime, which therefore lives at least as long as
// this object.
class RealConnection final : public Connection {
 public:
  RealConnection(std::shared_ptr<peerlink::runtime::AsyncRuntime> runtime,
                 conn::ConnectionHandle handle)
      : runtime_(std::move(runtime)), handle_(std::move(handle)) {}
  // Blocks until the connection has closed, unless it was closed before or the runtime has shut
  // down.
  ~RealConnection() override { close(); }

  std::expected<void, std::string> add_candidate(
      const net::proto::RTCIceCandidateInit& candidate) override {
    auto added = on_runtime(*runtime_, conn::add_candidate(handle_, candidate.serialize()));
    if (!added) return std::unexpected(added.error());
    return *added;
  }
  void close() override {
    // The exchange lets exactly one caller through, so an explicit close followed by the
    // destructor closes once. The result is dropped: after the runtime's shutdown there is nothing
    // left to wait for.
    if (closed_.exchange(true)) return;
    (void)on_runtime(*runtime_, conn::close(handle_));
  }
  std::shared_ptr<media::PliClock> keyframes() const override { return handle_.pli; }
  std::shared_ptr<media::ConnStats> stats() const override { return handle_.pli->stats(); }
  // The readers share this atomic, so the new hold reaches them without a hop to the runtime. The
  // value must not be negative, as it is stored unsigned.
  void set_hold(std::chrono::milliseconds hold) override {
    handle_.hold->store(static_cast<std::uint64_t>(hold.count()));
  }
  // A query that could not run looks the same to the caller as a route not yet known.
  std::optional<std::string> route(bool force_relay) override {
    auto found = on_runtime(*runtime_, conn::route(handle_, force_relay));
    return found ? *found : std::nullopt;
  }

 private:
  std::shared_ptr<peerlink::runtime::AsyncRuntime> runtime_;
  conn::ConnectionHandle handle_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Wraps the viewer's sinks in those of the conn module, has the offer answered and hands the
// connection over to an object that closes it when destroyed.
std::expected<Answered, std::string> make_connection(OfferRequest request) {
  auto runtime = connection_runtime();
  if (!runtime) return std::unexpected("connection runtime: " + runtime.error());
  conn::Sinks sinks;
  sinks.frames = request.sinks.frames;
  sinks.sound = [sounds = request.sinks.sounds](conn::SoundPacket p) {
    // Without a sound sink, packets are accepted and dropped. Answering false here would end the
    // audio reader.
    if (!sounds) return true;
    return sounds(SoundPacket{p.arrival,
                              std::vector<std::uint8_t>(p.payload.begin(), p.payload.end()),
                              p.rtp_time, p.sequence, p.reader});
  };
  // The lambda keeps its own copy of the sink, as it is called long after the request is gone.
  sinks.events = [events = request.sinks.events](conn::ConnEvent e) {
    if (events) (void)events(window_event(std::move(e)));
  };
  auto ran = on_runtime(**runtime, conn::run(std::move(request.sdp), std::move(request.ice),
                                             std::move(sinks), conn::default_setup(*runtime)));
  if (!ran) return std::unexpected(std::move(ran.error()));
  auto& answered = *ran;
  if (!answered) return std::unexpected(std::move(answered.error()));
  return Answered{std::make_shared<RealConnection>(*runtime, std::move(answered->handle)),
                  std::move(answered->sdp)};
}

void prepare_links() {
  if (!peerlink::srtp::prepare_library()) log::warn(TARGET, "SRTP library did not start");
}

// A second call finds no runtime and does nothing.
void end_connections() {
  std::shared_ptr<peerlink::runtime::AsyncRuntime> runtime;
  {
    RuntimeSlot& slot = runtime_slot();
    std::lock_guard lock(slot.mutex);
    // Set under the same lock that empties the slot, so no offer can build a new runtime in
    // between. The shutdown itself follows outside the lock, since it waits for the worker and
    // would hold up other callers.
    slot.ended = true;
    runtime = std::move(slot.runtime);
  }
  if (runtime) runtime->shutdown();
}

std::vector<MonitorArea> desktop_monitor_areas() {
  const std::optional<platform::desktop::Rect> desktop = platform::desktop::work_area();
  std::vector<MonitorArea> out;
  for (const platform::desktop::Monitor& m : platform::desktop::monitors()) {
    // Starts with the whole monitor as its work area, which stays if the desktop's area is unknown
    // or does not touch this monitor.
    MonitorArea area{m.rect, m.rect, m.primary};
    // The desktop's work area is one rectangle over all monitors: each monitor takes its
    // share of it.
    if (desktop) {
      // The overlap of both rectangles. With monitors at 0 to 1920 and 1920 to 3840, both 1080
      // high, and a desktop area of 3840×1040, each monitor keeps its width and gets 1040 as its
      // bottom.
      const platform::desktop::Rect both{
          std::max(m.rect.left, desktop->left), std::max(m.rect.top, desktop->top),
          std::min(m.rect.right, desktop->right), std::min(m.rect.bottom, desktop->bottom)};
      if (both.left < both.right && both.top < both.bottom) area.work = both;
    }
    out.push_back(area);
  }
  // Puts the primary monitor first and keeps the system's order among the others.
  std::stable_partition(out.begin(), out.end(), [](const MonitorArea& a) { return a.primary; });
  return out;
}

// Sets the seams that this module serves; others keep the defaults of EntrySeams.
EntrySeams wired_seams() {
  EntrySeams seams;
  seams.parse_line = parse_to_viewer;
  seams.line_out = make_line_out;
  seams.answer = make_connection;
  seams.end_connections = end_connections;
  seams.prepare_links = prepare_links;
  return seams;
}

}  // namespace zarnu::viewer::app
