// The voice engine: its thread "zarnu-voice", its runtime with two "zarnu-voice-rt"
// workers, the channels between it and the main window, and the loop that owns its state.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/stream_settings.hpp"
#include "threads/channel.hpp"
#include "voice/commands/voice_feed.hpp"
#include "voice/engine/call_audio.hpp"
#include "voice/engine/clips.hpp"
#include "voice/engine/links.hpp"
#include "voice/engine/settings.hpp"
#include "voice/engine/tick.hpp"

namespace zarnu::voice::engine {

using commands::VoiceCmd;
using commands::VoiceEvent;
using commands::VoiceFeed;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t COMMAND_SLOTS = 256;
inline constexpr std::size_t WINDOW_SLOTS = 128;
// Events to the window; far more than it ever leaves unread between two of its frames.
inline constexpr std::size_t EVENT_SLOTS = 4096;
inline constexpr std::size_t RUNTIME_WORKERS = 2;
inline constexpr Clock::duration OP_DEADLINE = std::chrono::seconds(5);
inline constexpr std::string_view TIMED_OUT = "timed out";
inline constexpr std::string_view NO_TURN = "force_relay needs a TURN server";
inline constexpr std::string_view TARGET = "zarnu_client::voice::engine";

// The engine's queues, its commands in and its events out: each end's life closes the
// queue for the other (threads::Sender, threads::Receiver).
template <class T>
using Queue = threads::Channel<T>;
template <class T>
using Tx = threads::Sender<T>;
template <class T>
using Rx = threads::Receiver<T>;

// A queue of `capacity` items; a send past it is refused and counted.
template <class T>
std::pair<Tx<T>, Rx<T>> make_queue(std::size_t capacity) {
  return threads::channel<T>(capacity, threads::Full::Drop);
}

// Full when the queue refused it for want of room, Closed once its receiver is gone.
template <class T>
std::expected<void, commands::SendError> try_send(const Tx<T>& tx, T item) {
  if (tx.send(std::move(item))) return {};
  return std::unexpected(tx.closed() ? commands::SendError::Closed : commands::SendError::Full);
}

// A handle on the command queue as the main window holds it.
class CommandHandle final : public commands::CommandSender {
 public:
  explicit CommandHandle(Tx<VoiceCmd> tx) : tx_(std::move(tx)) {}
  std::expected<void, commands::SendError> try_send(VoiceCmd command) override {
    return engine::try_send(tx_, std::move(command));
  }

 private:
  Tx<VoiceCmd> tx_;
};

// What a test may watch of the engine.
struct Hooks {
  // Every command the loop takes, in order, on the engine thread.
  std::function<void(const VoiceCmd&)> command;
};

// The engine's state; only the loop touches it.
struct VoiceEngine {
  VoiceEngine(config::IceConfig ice_config, Tx<VoiceEvent> event_tx, Hooks engine_hooks,
              boost::asio::any_io_executor runtime_executor = {})
      : events(std::move(event_tx)),
        ice(std::move(ice_config)),
        hooks(std::move(engine_hooks)),
        runtime(std::move(runtime_executor)) {}

  Tx<VoiceEvent> events;
  config::IceConfig ice;
  Hooks hooks;
  // Where links and their operations run (the loop's context is its own).
  boost::asio::any_io_executor runtime;

  AudioSettings settings;  // settings.hpp
  AudioState audio;        // call_audio.hpp, with the audio deadlines
  LinkSet links;           // links.hpp
  TickState tick;          // tick.hpp
  ClipState clips;         // clips.hpp

  std::minstd_rand rng{std::random_device{}()};
};

struct Started {
  std::shared_ptr<commands::CommandSender> sender;
  std::thread thread;
  Rx<VoiceEvent> events;
};

// Starts the engine thread, or gives the reason it cannot run.
std::expected<Started, std::string> start(config::IceConfig ice, Hooks hooks = {});

// Waits until every engine thread has ended, at most `limit`; false when one still runs.
// The program calls it before it exits: an engine still closing its calls while the
// process's exit handlers run (OpenSSL's among them) corrupts the heap.
bool wait_for_engines(std::chrono::milliseconds limit);

// The subscription's body: `Ready` or `Failed` first, then every event as `Event`.
// `deliver` waits for room in the window's channel and gives false once the window is
// gone; `gone`, polled while no event comes, says so too. Returns when the engine has
// ended or the window is gone; a window gone with its handle still held (quitting) shuts
// the engine down.
void feed_events(config::IceConfig ice, const std::function<bool(VoiceFeed)>& deliver,
                 Hooks hooks = {}, const std::function<bool()>& gone = {});

// Body of "zarnu-voice".
void engine_thread(config::IceConfig ice, Tx<VoiceEvent> events, Rx<VoiceCmd> commands,
                   Hooks hooks);

// The loop; completes at shutdown.
boost::asio::awaitable<void> run(VoiceEngine& engine, Rx<VoiceCmd>& commands);

// Sends the event to the main window; dropped when the window is gone. Never waits.
void emit(VoiceEngine& engine, VoiceEvent event);

boost::asio::awaitable<void> handle_command(VoiceEngine& engine, VoiceCmd command);

// The display text of an operation's error.
template <class E>
std::string error_text(const E& error) {
  if constexpr (requires { error.message(); })
    return std::string(error.message());
  else if constexpr (requires { error.to_string(); })
    return std::string(error.to_string());
  else
    return std::string(error);
}

// Awaits `operation` under `deadline`: its value, its error's text, or "timed out".
template <class T, class E>
boost::asio::awaitable<std::expected<T, std::string>> with_timeout(
    boost::asio::awaitable<std::expected<T, E>> operation, Clock::duration deadline = OP_DEADLINE) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto outcome = co_await (std::move(operation) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected(std::string(TIMED_OUT));
  auto& result = std::get<0>(outcome);
  if (!result) co_return std::unexpected(error_text(result.error()));
  if constexpr (std::is_void_v<T>)
    co_return std::expected<T, std::string>{};
  else
    co_return std::move(*result);
}

// `with_timeout` for an operation that gives no value.
template <class E>
boost::asio::awaitable<std::expected<void, std::string>> with_timeout_unit(
    boost::asio::awaitable<std::expected<void, E>> operation,
    Clock::duration deadline = OP_DEADLINE) {
  auto result = co_await with_timeout(std::move(operation), deadline);
  co_return result;
}

}  // namespace zarnu::voice::engine
