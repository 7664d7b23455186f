/*
 * Runs the voice engine on a thread of its own, between a command queue and an event queue. start
 * makes the queues and the thread; engine_thread starts the runtime's workers, then builds the
 * engine and a separate context for run, the loop, which handles one due source at a time. Events
 * go back through emit, and feed_events carries them to the window and tells the engine to shut
 * down when the window is gone. When the loop ends, the engine is destroyed before the workers are
 * stopped.
 */
#include "voice/engine/engine.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/srtp/session.hpp>

#include "log/log.hpp"
#include "threads/census.hpp"
#include "voice/engine/notes.hpp"
#include "voice/media/send.hpp"

namespace zarnu::voice::engine {

namespace asio = boost::asio;
namespace rt = peerlink::runtime;

namespace {

// Engine threads still running. Never destroyed: an engine that outlives the wait at quit
// must still find it.
threads::Census& running() {
  static auto* census = new threads::Census;
  return *census;
}

// The loop's sources, in the order the rotation counts them.
enum Source : int {
  Commands,
  Notes,
  SecondTick,
  FiftyMsTick,
  // From here on the order must match the deadlines array in run, which is indexed by source minus
  // MonitorOff: MicRetry is 7 and MonitorOff 4, which gives entry 3, mic_retry_at.
  MonitorOff,
  CueOff,
  OpenRetryDue,
  MicRetry,
  Release,
  SOURCE_COUNT
};

// Wakes the waiting loop from any thread; `open` is cleared before the loop's context goes.
struct Waker {
  std::mutex mutex;
  bool open = true;
  asio::steady_timer* timer = nullptr;  // touched on the loop's thread only
};

// Stopping the context makes the workers' run calls return, which the joins wait for; the runtime
// is shut down once no worker is left in it. Also works when just some workers were started. A
// worker must not call this, as it would join itself.
void stop_workers(const std::shared_ptr<rt::AsyncRuntime>& runtime,
                  std::vector<std::thread>& workers) {
  runtime->io().stop();
  for (auto& worker : workers) worker.join();
  workers.clear();
  runtime->shutdown();
}

}  // namespace

void emit(VoiceEngine& engine, VoiceEvent event) {
  auto sent = try_send(engine.events, std::move(event));
  // A full queue loses the event and the caller is not told. Just the first loss is logged, so a
  // stalled window does not flood the log; the total is logged when the engine ends.
  if (!sent && sent.error() == commands::SendError::Full && engine.events.dropped() == 1)
    log::warn(TARGET, "voice events dropped: the window is not taking them",
              {{"slots", EVENT_SLOTS}});
}

asio::awaitable<void> run(VoiceEngine& engine, Rx<VoiceCmd>& commands) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake_timer(executor);
  auto waker = std::make_shared<Waker>();
  waker->timer = &wake_timer;
  // Commands and notes both wake the waiting loop.
  auto wake = [waker, executor] {
    // The post happens under this lock, so Unwake cannot close the gate between the check and the
    // post, and the loop's context is still there to take it.
    std::lock_guard lock(waker->mutex);
    if (!waker->open) return;
    asio::post(executor, [waker] {
      // Runs on the loop's thread, which does not give way between polling and waiting. A wake
      // sent during the poll therefore runs after the wait has begun and is not lost; one that
      // finds no wait changes nothing, as the loop polls again anyway.
      if (waker->timer) waker->timer->cancel();
    });
  };
  commands.channel().on_send(wake);
  engine.links.notes->set_wake(wake);
  struct Unwake {
    std::shared_ptr<Waker> waker;
    Queue<VoiceCmd>& queue;
    NoteChannel& notes;
    ~Unwake() {
      // Runs however the coroutine ends, by an exception too, and before wake_timer is destroyed,
      // as that was declared earlier.
      queue.on_send(nullptr);
      notes.close();
      std::lock_guard lock(waker->mutex);
      waker->open = false;
      waker->timer = nullptr;
    }
  } unwake{waker, commands.channel(), *engine.links.notes};

  // Both timers fire at once, then at their period; a late one catches up tick by tick.
  auto next_second = Clock::now();
  auto next_fifty = next_second;

  for (;;) {
    const auto now = Clock::now();
    const auto& audio = engine.audio;
    const std::array<std::optional<Clock::time_point>, 5> deadlines = {
        audio.monitor_off_at, audio.cue_off_at,
        audio.open_retry ? std::optional(audio.open_retry->due) : std::nullopt,
        audio.mic_retry_at, audio.release_at};

    // No source has priority: the polling order starts at a random one on every pass.
    const int first = std::uniform_int_distribution<int>(0, SOURCE_COUNT - 1)(engine.rng);
    int ready = -1;
    std::optional<VoiceCmd> command;
    std::optional<EngineNote> note;
    bool closed = false;
    // Stops at the first source that is ready, so a pass takes at most one command or note from
    // the queues, and what it takes is what it handles below.
    for (int i = 0; i < SOURCE_COUNT && ready < 0; ++i) {
      const int source = (first + i) % SOURCE_COUNT;
      switch (source) {
        case Commands:
          command = commands.try_receive();
          // Closed means that nothing was left to receive and the senders are gone, so commands
          // already queued are still handled.
          closed = !command && commands.ended();
          if (command || closed) ready = source;
          break;
        case Notes:
          note = engine.links.notes->try_take();
          if (note) ready = source;
          break;
        case SecondTick:
          if (now >= next_second) ready = source;
          break;
        case FiftyMsTick:
          if (now >= next_fifty) ready = source;
          break;
        default:
          if (const auto& due = deadlines[source - MonitorOff]; due && now >= *due) ready = source;
      }
    }

    if (ready < 0) {
      auto until = std::min({next_second, next_fifty, now + std::chrono::hours(1)});
      for (const auto& due : deadlines)
        if (due) until = std::min(until, *due);
      wake_timer.expires_at(until);
      co_await wake_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }

    switch (ready) {
      case Commands:
        if (closed || std::holds_alternative<commands::cmd::Shutdown>(command->value)) {
          co_await hang_up_all(engine);
          stop_audio(engine);
          co_return;
        }
        co_await handle_command(engine, std::move(*command));
        break;
      case Notes:
        co_await on_note(engine, std::move(*note));
        break;
      case SecondTick:
        next_second += std::chrono::seconds(1);
        co_await run_one_second_tick(engine);
        break;
      case FiftyMsTick:
        // Moves on from the due time and not from now: a loop held up until 170 ms after a tick
        // was due runs those for 0, 50, 100 and 150 ms, then waits for 200.
        next_fifty += std::chrono::milliseconds(50);
        echo_guard_tick(engine);
        break;
      case MonitorOff:
        monitor_off_due(engine);
        break;
      case CueOff:
        cue_off_due(engine);
        break;
      case OpenRetryDue:
        open_retry_due(engine);
        break;
      case MicRetry:
        mic_retry(engine);
        break;
      case Release:
        release_due(engine);
        break;
    }
  }
}

void engine_thread(config::IceConfig ice, Tx<VoiceEvent> events, Rx<VoiceCmd> commands,
                   Hooks hooks) {
  std::string failure;
  // Here, before any link: the library's first use takes tens of milliseconds.
  if (!peerlink::srtp::prepare_library()) log::warn(TARGET, "SRTP library did not start");
  std::shared_ptr<rt::AsyncRuntime> runtime;
  std::vector<std::thread> workers;
  if (auto built = rt::AsyncRuntime::build(); !built) {
    failure = built.error().to_string();
  } else {
    runtime = std::move(*built);
    try {
      for (std::size_t i = 0; i < RUNTIME_WORKERS; ++i) {
        workers.emplace_back([runtime] {
          rt::detail::set_thread_name("zarnu-voice-rt");
          media::raise_voice_thread();
          runtime->run();
        });
      }
    } catch (const std::system_error& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) {
    // start has already reported success, so the failure reaches the window as an event. Workers
    // started before the failure are joined first, since destroying a joinable thread ends the
    // program.
    if (runtime) stop_workers(runtime, workers);
    (void)events.send(
        VoiceEvent{commands::event::Notice{std::nullopt, "voice runtime: " + failure}});
    return;
  }

  {
    rt::AsyncRuntime::Enter enter(*runtime);
    asio::io_context loop_io;
    // Declared after loop_io and so destroyed before it. The block ends before stop_workers,
    // because the engine holds the executor of the runtime that the workers run.
    VoiceEngine engine(std::move(ice), std::move(events), std::move(hooks),
                       runtime->io().get_executor());
    engine.clips.notes = [channel = engine.links.notes](ClipNote clip_note) {
      return std::visit([&](auto&& n) { return channel->post(EngineNote{std::move(n)}); },
                        std::move(clip_note));
    };
    // An exception that leaves the loop is logged and ends it: loop_io runs out of work, and the
    // steps below follow as after a shutdown.
    asio::co_spawn(loop_io, run(engine, commands), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log::error(TARGET, "voice engine loop failed", {{"error", e.what()}});
      }
    });
    loop_io.run();
    commands.channel().discard();
    const auto& queue = engine.events.channel();
    log::debug(
        TARGET, "voice events queued at most",
        {{"high_water", queue.high_water()}, {"slots", EVENT_SLOTS}, {"dropped", queue.dropped()}});
  }
  log::debug(TARGET, "voice engine thread ending");
  stop_workers(runtime, workers);
}

std::expected<Started, std::string> start(config::IceConfig ice, Hooks hooks) {
  if (ice.force_relay && !ice.turn) return std::unexpected(std::string(NO_TURN));
  auto [command_tx, command_rx] = make_queue<VoiceCmd>(COMMAND_SLOTS);
  auto [event_tx, event_rx] = make_queue<VoiceEvent>(EVENT_SLOTS);
  std::thread thread;
  // Counted before the thread exists, so that wait_for_engines cannot miss an engine that is just
  // starting. A failed thread start takes the count back below.
  running().started();
  try {
    thread = std::thread([ice = std::move(ice), event_tx = event_tx,
                          command_rx = std::move(command_rx), hooks = std::move(hooks)]() mutable {
      rt::detail::set_thread_name("zarnu-voice");
      engine_thread(std::move(ice), event_tx, std::move(command_rx), std::move(hooks));
      running().ended();
    });
  } catch (const std::system_error& e) {
    running().ended();
    return std::unexpected(std::string(e.what()));
  }
  return Started{std::make_shared<CommandHandle>(command_tx), std::move(thread),
                 std::move(event_rx)};
}

bool wait_for_engines(std::chrono::milliseconds limit) {
  return running().wait_for_none(limit);
}

void feed_events(config::IceConfig ice, const std::function<bool(VoiceFeed)>& deliver,
                 Hooks hooks, const std::function<bool()>& gone) {
  auto started = start(std::move(ice), std::move(hooks));
  if (!started) {
    deliver(commands::feed::Failed{std::move(started.error())});
    return;
  }
  started->thread.detach();
  // The window's handle is the only one left, so dropping it ends the engine; one still
  // held when the window goes (the program quitting) is told to shut down.
  std::weak_ptr<commands::CommandSender> window_handle = started->sender;
  // The lock fails once the window has dropped its handle; the engine then ends by itself and
  // needs no command.
  const auto shut_down = [&] {
    if (auto handle = window_handle.lock()) (void)handle->try_send(commands::cmd::Shutdown{});
  };
  if (!deliver(commands::feed::Ready{std::move(started->sender)})) return shut_down();
  for (;;) {
    // The timeout lets gone be asked about five times a second while no events come. While they do
    // come, a false from deliver is the sign that the window has gone.
    auto event = started->events.receive_for(std::chrono::milliseconds(200));
    if (!event && started->events.ended()) return;
    if (!event) {
      if (gone && gone()) return shut_down();
      continue;
    }
    if (!deliver(commands::feed::Event{std::move(*event)})) return shut_down();
  }
}

}  // namespace zarnu::voice::engine
