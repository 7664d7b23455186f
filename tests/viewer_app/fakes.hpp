// Test stand-ins for the viewer window program: a clock moved by hand, a line writer that
// keeps the lines the updates return, and a connection that records what it is asked.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <toolkit/task.hpp>

#include "viewer/app/program.hpp"
#include "viewer/app/state.hpp"

namespace zarnu::viewer::app::testing {

using namespace std::chrono_literals;

struct FakeClock {
  // Starting 1000 s after the epoch leaves room to subtract spans from the time without going
  // below a default Instant.
  Instant now = Instant{} + 1000s;
  void advance(Clock::duration by) { now += by; }
};

class FakeLineOut final : public LineOut {
 public:
  void write(const host::FromViewer& line) override { lines.push_back(line); }
  template <class T>
  std::vector<T> all() const {
    // Picks by the variant's alternative and keeps the order of writing; lines of other kinds are
    // skipped, so an empty result means none of this kind was written.
    std::vector<T> out;
    for (const auto& line : lines)
      if (const auto* t = std::get_if<T>(&line.value)) out.push_back(*t);
    return out;
  }
  std::vector<host::FromViewer> lines;
};

class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(std::function<Instant()> now)
      : stats_(std::make_shared<media::ConnStats>()),
        keyframes_(std::make_shared<media::PliClock>(stats_, std::move(now))) {
    // The callback holds a bare this, so the connection must outlive any use of the clock that
    // keyframes() hands out; the harness sees to it by keeping every connection it made.
    keyframes_->set_track([this] { ++plis; });
  }
  std::expected<void, std::string> add_candidate(
      const net::proto::RTCIceCandidateInit& candidate) override {
    // The candidate text "refuse" makes the call fail and is not recorded, which lets a test drive
    // the error path by its input alone.
    if (candidate.candidate == "refuse") return std::unexpected(std::string("refused"));
    candidates.push_back(candidate.candidate);
    return {};
  }
  void close() override { ++closes; }
  std::shared_ptr<media::PliClock> keyframes() const override { return keyframes_; }
  std::shared_ptr<media::ConnStats> stats() const override { return stats_; }
  void set_hold(std::chrono::milliseconds h) override { hold = h; }
  std::optional<std::string> route(bool force_relay) override {
    ++routes;
    relay_asked = force_relay;
    return std::string("direct udp");
  }

  std::vector<std::string> candidates;
  int closes = 0;
  int plis = 0;
  int routes = 0;
  bool relay_asked = false;
  std::optional<std::chrono::milliseconds> hold;

 private:
  // Must stay declared before keyframes_: members are initialised in this order, and the clock is
  // built from stats_.
  std::shared_ptr<media::ConnStats> stats_;
  std::shared_ptr<media::PliClock> keyframes_;
};

// The program with fakes under it.
struct Harness {
  // `keep_awake_backend`: the keep-awake request's backend; none asks nothing of the system.
  explicit Harness(
      std::function<std::unique_ptr<platform::keep_awake::Backend>()> keep_awake_backend = {}) {
    // The performer's callback and the seams below capture this, so a harness must stay where it
    // was built and not be moved or copied.
    performer.emplace(
        out, [this] { ++exit_watchers; },
        awake::KeepAwake("while watching", false,
                         keep_awake_backend ? keep_awake_backend() : nullptr));
    ViewerSeams seams;
    seams.now = [this] { return clock.now; };
    seams.answer = [this](OfferRequest request) -> std::expected<Answered, std::string> {
      // Recorded before the error check, so a refused offer is counted in offers but adds no
      // connection.
      offers.push_back(request.sdp);
      if (answer_error) return std::unexpected(*answer_error);
      // Each accepted offer gets a connection of its own, appended last, which is why connection()
      // means the newest one.
      auto connection = std::make_shared<FakeConnection>([this] { return clock.now; });
      connections.push_back(connection);
      return Answered{connection, "answer for " + request.sdp};
    };
    seams.monitors = [this] { return monitors; };
    seams.monitor_areas = [this] { return monitor_areas; };
    seams.no_first_keyframe_hold = no_hold;
    auto [state, task] = boot(shared, std::move(seams));
    app.emplace(std::move(state));
  }

  // Runs the message's update, performs its effects as the run loop does (the keep-awake
  // request settled), then runs the jobs of its tasks, feeding their messages back.
  ViewerTask send(ViewerMsg message) {
    // The update only returns effects and a task; they are carried out here in that order, so a
    // job already sees what the effects have done.
    ViewerStep step = update(*app, std::move(message));
    performer->perform(std::move(step.effects));
    performer->keep_awake().settle();
    ViewerTask task = std::move(step.task);
    tasks.push_back(task);
    // Recursive and depth first: all that follows from one reply is finished before the next reply
    // is sent. The caller gets only its own message's task; those of the replies are found in
    // tasks.
    for (auto& reply : run_jobs(task)) send(std::move(reply));
    return task;
  }
  template <class M>
  ViewerTask send_msg(M m) {
    return send(ViewerMsg{std::move(m)});
  }
  template <class L>
  ViewerTask line(L l) {
    return send(ViewerMsg{msg::Inbox{host::ToViewer{std::move(l)}}});
  }
  template <class E>
  ViewerTask event(E e) {
    return send(ViewerMsg{msg::ConnectionEvent{ConnEvent{std::move(e)}}});
  }
  template <class N>
  ViewerTask note(N n) {
    return send(ViewerMsg{msg::DecoderNote{decode::DecoderNote{std::move(n)}}});
  }
  // Ticks every 100 ms for `span`.
  void run_for(Clock::duration span) {
    // The end is fixed at the start and the clock moves before each tick, so a span that is no
    // multiple of 100 ms is rounded up: 250 ms gives three ticks and ends 300 ms later. A zero
    // span sends none.
    const Instant end = clock.now + span;
    while (clock.now < end) {
      clock.advance(100ms);
      send_msg(msg::Tick{});
    }
  }
  void answer_offer() { line(host::to_viewer::Offer{"offer"}); }
  // Needs an offer answered before it; with no connection yet, back() on the empty vector is
  // undefined.
  FakeConnection& connection() { return *connections.back(); }
  // Only puts the frame into the shared slot and sends no message; a test follows it with a
  // Picture note to tell the update. Widening w first keeps the byte count, 1280 * 720 * 4 =
  // 3,686,400 by default, out of 32-bit arithmetic.
  void picture(std::uint64_t generation, std::uint32_t w = 1280, std::uint32_t h = 720) {
    DecodedFrame frame;
    frame.width = w;
    frame.height = h;
    frame.generation = generation;
    frame.pixels = Rgba{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
    shared.slot->put(std::move(frame));
  }

  // Runs the jobs on the calling thread, one after another, so no test has to wait. Other items
  // are passed over, and a result that holds no ViewerMsg is dropped.
  static std::vector<ViewerMsg> run_jobs(const ViewerTask& task) {
    std::vector<ViewerMsg> replies;
    for (const auto& item : task.items()) {
      if (const auto* job = std::get_if<std::shared_ptr<toolkit::core::BlockingJob>>(&item)) {
        const auto boxed = (*job)->run();
        if (const auto* value =
                dynamic_cast<const toolkit::core::MsgValue<ViewerMsg>*>(boxed.get()))
          replies.push_back(value->value());
      }
    }
    return replies;
  }
  // Looks through the tasks of all messages sent so far, replies included, so it stays true once
  // an exit was asked for.
  bool exits() const {
    for (const auto& task : tasks)
      for (const auto& item : task.items())
        if (std::holds_alternative<toolkit::core::ExitItem>(item)) return true;
    return false;
  }

  FakeClock clock;
  bool no_hold = false;
  std::shared_ptr<FakeLineOut> out = std::make_shared<FakeLineOut>();
  ViewerShared shared;
  std::vector<platform::desktop::Rect> monitors;
  std::vector<MonitorArea> monitor_areas;
  std::optional<std::string> answer_error;
  std::vector<std::string> offers;
  std::vector<std::shared_ptr<FakeConnection>> connections;
  std::vector<ViewerTask> tasks;
  int exit_watchers = 0;
  // Built in the constructor's body, hence optional. Being declared last, performer and app are
  // destroyed first, while the clock, the lists and the shared state their callbacks use still
  // exist.
  std::optional<Performer> performer;
  std::optional<ViewerApp> app;
};

// The window operations of a task.
inline std::vector<toolkit::core::WindowOp> window_ops(const ViewerTask& task) {
  std::vector<toolkit::core::WindowOp> ops;
  for (const auto& item : task.items())
    if (const auto* op = std::get_if<toolkit::core::WindowOp>(&item)) ops.push_back(*op);
  return ops;
}

}  // namespace zarnu::viewer::app::testing
