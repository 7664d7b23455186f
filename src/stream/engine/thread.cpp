// The engine's run loop, its thread and the subscription that starts it.
#include <pthread.h>

#include <exception>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/runtime/async_runtime.hpp>

#include "log/log.hpp"
#include "stream/engine/engine.hpp"
#include "threads/channel.hpp"
#include "threads/census.hpp"

namespace zarnu::stream::engine {

namespace asio = ::boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Engine threads still running. Never destroyed: an engine that outlives the wait at quit
// must still find it.
threads::Census& running() {
  static auto* census = new threads::Census;
  return *census;
}

// The loop's doorbell: rung from any thread, heard on the engine's runtime. A ring while
// the loop is busy is remembered, so it never waits past one.
struct Bell {
  explicit Bell(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
  bool rung = false;
};

std::function<void()> ringer(asio::any_io_executor executor, const std::shared_ptr<Bell>& bell) {
  return [executor, weak = std::weak_ptr<Bell>(bell)] {
    asio::post(executor, [weak] {
      if (auto b = weak.lock()) {
        b->rung = true;
        b->timer.cancel();
      }
    });
  };
}

}  // namespace

asio::awaitable<void> run(std::shared_ptr<commands::StreamCmdQueue> commands, Engine& engine) {
  auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Bell>(executor);
  const auto ring = ringer(executor, bell);
  commands->set_wake(ring);
  {
    std::lock_guard lock(engine.inbox()->mutex);
    engine.inbox()->wake = ring;
  }
  std::minstd_rand random(std::random_device{}());
  auto next_tick = Clock::now();  // the first tick comes at once
  for (;;) {
    bell->rung = false;
    bool handled = false;
    const unsigned first = random() % 4;
    for (unsigned n = 0; n < 4 && !handled; ++n) {
      switch ((first + n) % 4) {
        case 0:
          if (auto command = commands->try_receive()) {
            handled = true;
            StreamCmd taken = std::move(*command);
            auto step = engine.command(std::move(taken));
            co_await std::move(step);
          }
          break;
        case 1: {
          std::optional<std::pair<std::uint64_t, ViewerLinkEvent>> event;
          {
            std::lock_guard lock(engine.inbox()->mutex);
            if (!engine.inbox()->events.empty()) {
              event = std::move(engine.inbox()->events.front());
              engine.inbox()->events.pop_front();
            }
          }
          if (event) {
            handled = true;
            auto step = engine.link_event(event->first, std::move(event->second));
            co_await std::move(step);
          }
          break;
        }
        case 2: {
          std::optional<std::pair<std::uint64_t, pipeline::PipelineNotice>> notice;
          {
            std::lock_guard lock(engine.inbox()->mutex);
            if (!engine.inbox()->notices.empty()) {
              notice = engine.inbox()->notices.front();
              engine.inbox()->notices.pop_front();
            }
          }
          if (notice) {
            handled = true;
            auto step = engine.notice(notice->first, notice->second);
            co_await std::move(step);
          }
          break;
        }
        default:
          if (Clock::now() >= next_tick) {
            handled = true;
            // A late tick is not made up for: the next one comes a second after it.
            next_tick = std::max(next_tick + std::chrono::seconds(1),
                                 Clock::now() + std::chrono::milliseconds(1));
            auto step = engine.tick();
            co_await std::move(step);
          }
          break;
      }
    }
    if (handled) continue;
    if (commands->sending_closed()) {
      // Taken everything the window sent: the engine ends with it.
      if (auto command = commands->try_receive()) {
        StreamCmd taken = std::move(*command);
        auto step = engine.command(std::move(taken));
        co_await std::move(step);
        continue;
      }
      auto stopping = engine.stop_pipeline();
      co_await std::move(stopping);
      break;
    }
    if (bell->rung) continue;
    bell->timer.expires_at(next_tick);
    auto waited = bell->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(waited);
  }
  commands->set_wake(nullptr);
  std::lock_guard lock(engine.inbox()->mutex);
  engine.inbox()->wake = nullptr;
}

void run_thread(std::shared_ptr<commands::StreamCmdQueue> commands, Engine::Emit emit, Seams seams) {
  // The peer connections spawn their tasks on the runtime that drives the calling thread:
  // this thread drives one of its own.
  auto built = peerlink::runtime::AsyncRuntime::build();
  if (!built) {
    log::error(TARGET, "stream engine runtime", {{"error", built.error().to_string()}});
    commands->close();
    return;
  }
  std::shared_ptr<peerlink::runtime::AsyncRuntime> runtime = std::move(*built);
  {
    // Current also after the run, while what the links left behind goes.
    peerlink::runtime::AsyncRuntime::Enter enter(*runtime);
    Engine engine(std::move(seams), std::move(emit));
    asio::co_spawn(runtime->io(), run(commands, engine),
                   [runtime = runtime.get()](std::exception_ptr failure) {
                     runtime->io().stop();
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       log::error(TARGET, "stream engine ended", {{"error", e.what()}});
                     }
                   });
    runtime->run();
    runtime->shutdown();
  }
  commands->close();
}

bool wait_for_engines(std::chrono::milliseconds limit) {
  return running().wait_for_none(limit);
}

void spawn(const std::function<bool(Feed)>& deliver, const std::function<bool()>& stopped,
           Seams seams) {
  auto commands = std::make_shared<commands::StreamCmdQueue>();
  auto [events_out, events_in] = threads::Channel<StreamEvent>::make();
  running().started();
  try {
    std::thread thread([commands, out = std::move(events_out), seams = std::move(seams)]() mutable {
      pthread_setname_np(pthread_self(), "zarnu-stream");
      {
        auto mine = std::move(commands);
        run_thread(
            mine, [&out](StreamEvent event) { (void)out.send(std::move(event)); },
            std::move(seams));
        out = {};  // the event queue closes with the engine
        seams = {};
      }
      // Last: what the thread held is gone, the quit may go on.
      running().ended();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    running().ended();
    log::error(TARGET, "stream engine thread", {{"error", e.what()}});
    return;
  }
  if (!deliver(commands::StreamCommandSender{commands::window_end(commands)})) return;
  while (!stopped()) {
    auto event = events_in.receive_for(std::chrono::milliseconds(200));
    if (event) {
      if (!deliver(std::move(*event))) return;
    } else if (events_in.ended()) {
      return;
    }
  }
}

}  // namespace zarnu::stream::engine
