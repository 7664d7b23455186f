// The key hook thread "zarnu-hotkey" and the stream that turns its events into
// HotkeyEvent items.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include <platform/key_hook.hpp>

#include "hotkey/command.hpp"
#include "hotkey/events.hpp"
#include "threads/channel.hpp"

namespace zarnu::hotkey {

inline constexpr const char* TARGET = "zarnu_client::hotkey";
inline constexpr const char* IMP_TARGET = "zarnu_client::hotkey::imp";

// The hook events: the hook thread sends without waiting, the stream takes each as it comes.
// The bound is never reached in use; past it an event is dropped and counted. Closed by the
// hook thread as it ends, discarded by the stream as it ends.
inline constexpr std::size_t HOOK_QUEUE_SIZE = 4096;
using HookQueue = threads::Channel<HookEvent>;

// The hook thread's start-up answer: the running hook, or why there is none.
class StartReply {
 public:
  using Result = std::expected<std::shared_ptr<platform::keys::KeyHook>, std::string>;
  // False when the stream stopped waiting.
  bool answer(Result result);
  // The thread ended without answering.
  void drop();
  // The answer; none when `stop` was requested first (the thread then finds no receiver).
  std::optional<Result> wait(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::optional<Result> result_;
  bool abandoned_ = false;
};

// The thread-local slot of "zarnu-hotkey", read by deliver_key_event.
void set_thread_state(std::shared_ptr<HookQueue> queue, HotkeyCommand watch);
void clear_thread_state();

// On the hook thread for every raw event: the filter, the clock, the send.
void deliver_key_event(const KeyBinding& key, bool pressed, Mods mods);

// The body of thread "zarnu-hotkey".
void hook_thread_main(HotkeyCommand watch, std::shared_ptr<HookQueue> queue,
                      std::shared_ptr<StartReply> reply, const platform::keys::Opener& open);

// Where the stream's items go and how it learns that it is dropped.
struct StreamIo {
  std::function<bool(HotkeyEvent)> send;  // false: the receiving side is gone
  std::stop_token stop;
  platform::keys::Opener open = platform::keys::open_system_hook;
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
};

// The stream's body: starts the hook thread, then hands items over until `io.stop` or
// until the receiver is gone; ends the hook thread and waits for it before returning.
void run_hook_stream(const HotkeyCommand& watch, StreamIo io);

}  // namespace zarnu::hotkey
