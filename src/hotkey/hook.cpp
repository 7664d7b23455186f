#include "hotkey/hook.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"

namespace zarnu::hotkey {
namespace {

struct ThreadState {
  std::shared_ptr<HookQueue> queue;
  HotkeyCommand watch;
};

thread_local std::optional<ThreadState> thread_state;

KeyBinding binding_of(const platform::keys::RawEvent& e) {
  if (!e.mouse) return KeyBinding::Key{e.code};
  switch (e.button) {
    case platform::keys::Button::Middle:
      return KeyBinding::Mouse{MouseButton::Middle};
    case platform::keys::Button::X1:
      return KeyBinding::Mouse{MouseButton::X1};
    case platform::keys::Button::X2:
      break;
  }
  return KeyBinding::Mouse{MouseButton::X2};
}

// Codes outside 8..254 are never reported.
bool reportable(const platform::keys::RawEvent& e) {
  return e.mouse || (e.code >= 8 && e.code <= 254);
}

void idle_until(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace

bool StartReply::answer(Result result) {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    result_ = std::move(result);
  }
  cv_.notify_all();
  return true;
}

void StartReply::drop() {
  answer(std::unexpected(std::string("the key hook thread ended early")));
}

std::optional<StartReply::Result> StartReply::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait(lock, stop, [&] { return result_.has_value(); })) {
    abandoned_ = true;
    return std::nullopt;
  }
  return std::move(*result_);
}

void set_thread_state(std::shared_ptr<HookQueue> queue, HotkeyCommand watch) {
  thread_state.emplace(ThreadState{std::move(queue), std::move(watch)});
}

void clear_thread_state() {
  if (thread_state) thread_state->queue->close();
  thread_state.reset();
}

void deliver_key_event(const KeyBinding& key, bool pressed, Mods mods) {
  if (!thread_state) return;
  if (!thread_state->watch.wants(key, pressed)) return;
  const Instant at = std::chrono::steady_clock::now();
  thread_state->queue->send(HookEvent{at, key, pressed, pressed ? mods : Mods{}});
}

void hook_thread_main(HotkeyCommand watch, std::shared_ptr<HookQueue> queue,
                      std::shared_ptr<StartReply> reply, const platform::keys::Opener& open) {
  ::pthread_setname_np(::pthread_self(), "zarnu-hotkey");
  // A higher priority is asked for; without the right to it the thread runs as it is.
  [[maybe_unused]] int raised = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
  set_thread_state(queue, watch);
  const auto hooks = watch.hooks_needed();
  auto opened = open(platform::keys::Hooks{hooks.keyboard, hooks.mouse});
  if (!opened) {
    clear_thread_state();
    reply->answer(std::unexpected(std::move(opened.error())));
    return;
  }
  std::shared_ptr<platform::keys::KeyHook> hook = std::move(*opened);
  if (!reply->answer(hook)) {
    clear_thread_state();
    return;
  }
  const std::string watch_text = fmt::format("{}", watch);
  log::info(IMP_TARGET, "push-to-talk hook installed",
            {{"watch", watch_text}, {"keyboard", hooks.keyboard}, {"mouse", hooks.mouse}});
  auto ended = hook->run([](const platform::keys::RawEvent& e) {
    if (!reportable(e)) return;
    deliver_key_event(binding_of(e), e.pressed, Mods{e.ctrl, e.shift, e.alt});
  });
  if (!ended)
    log::warn(IMP_TARGET, "the key hook's event source failed", {{"error", ended.error()}});
  hook.reset();
  clear_thread_state();
  log::info(IMP_TARGET, "push-to-talk hook removed", {{"watch", watch_text}});
}

void run_hook_stream(const HotkeyCommand& watch, StreamIo io) {
  auto queue = std::make_shared<HookQueue>(HOOK_QUEUE_SIZE, threads::Full::Drop);
  auto reply = std::make_shared<StartReply>();
  std::thread thread;
  std::optional<StartReply::Result> started;
  try {
    thread = std::thread(
        [watch, queue, reply, open = io.open] { hook_thread_main(watch, queue, reply, open); });
  } catch (const std::system_error& e) {
    started =
        std::unexpected(fmt::format("could not start the key hook thread: {}", e.code().message()));
  }
  if (!started) started = reply->wait(io.stop);

  std::shared_ptr<platform::keys::KeyHook> hook;
  auto finish = [&] {
    queue->discard();
    if (hook) hook->quit();
    if (thread.joinable()) thread.join();
  };
  if (!started) return finish();  // dropped while the thread was starting
  if (!*started) {
    log::warn(TARGET, "push-to-talk hook unavailable", {{"error", started->error()}});
    if (io.send(HotkeyEvent{HotkeyEvent::Unavailable{started->error()}})) idle_until(io.stop);
    return finish();
  }
  hook = **started;
  if (!io.send(HotkeyEvent{HotkeyEvent::Installed{}})) return finish();

  StreamRules rules(watch);
  rules.reset();
  std::vector<HotkeyEvent> items;
  auto collect = [&](HotkeyEvent e) { items.push_back(std::move(e)); };
  const auto* keys = std::get_if<HotkeyCommand::Keys>(&watch.value);
  for (;;) {
    items.clear();
    const auto deadline = rules.deadline();
    auto event = deadline ? queue->receive_until(*deadline, io.stop) : queue->receive(io.stop);
    if (io.stop.stop_requested()) return finish();
    if (!event && queue->ended()) {
      if (io.send(HotkeyEvent{HotkeyEvent::Unavailable{"the key hook stopped"}}))
        idle_until(io.stop);
      return finish();
    }
    if (event) {
      rules.on_event(*event, collect);
    } else if (auto queued = queue->try_receive()) {
      if (keys != nullptr) {
        rules.on_event(*queued, collect);
        if (keys->ptt != queued->key) rules.on_timer(io.now(), collect);
      }
    } else {
      rules.on_timer(io.now(), collect);
    }
    for (auto& item : items)
      if (!io.send(std::move(item))) return finish();
  }
}

}  // namespace zarnu::hotkey
