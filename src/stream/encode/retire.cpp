/*
 * Shuts hardware transforms down on detached threads after a delay and keeps an atomic count of
 * those still pending. hand_to_retire_thread raises the count before it starts a thread,
 * retire_thread lowers it after the shutdown, and wait_for_retired polls it until it reaches zero
 * or the deadline passes.
 */
#include "stream/encode/retire.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "log/log.hpp"

namespace zarnu::stream::encode {

namespace {

using namespace std::chrono_literals;

constexpr auto RETIRE_DELAY = 500ms;
constexpr auto WAIT_STEP = 5ms;

std::atomic<std::uint32_t> live_retire_threads{0};

}  // namespace

RetireHolder::~RetireHolder() {
  if (transform) shutdown_transform(*this);
}

ThreadStarter retire_thread_starter() {
  return [](std::function<void()> body) -> std::expected<void, std::string> {
    try {
      std::thread thread([body = std::move(body)] {
        ::pthread_setname_np(::pthread_self(), "zarnu-mft-retir");
        body();
      });
      thread.detach();
      return {};
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
}

void shutdown_transform(RetireHolder& holder) {
  if (!holder.transform) return;
  holder.transform->shutdown();
  holder.transform.reset();
}

void retire_thread(RetireHolder holder, Clock& clock) {
  clock.sleep(RETIRE_DELAY);
  shutdown_transform(holder);
  live_retire_threads.fetch_sub(1);
}

std::uint32_t live_retire_count() {
  return live_retire_threads.load();
}

void hand_to_retire_thread(RetireHolder holder, Clock& clock, const ThreadStarter& start) {
  // Counted before the thread starts, so a wait that begins right after this call cannot see zero
  // while the shutdown is still pending.
  live_retire_threads.fetch_add(1);
  // std::function needs a copyable callable and the holder is move-only, so the lambda shares it.
  // If no thread starts, the transform is still held here for the shutdown below.
  auto held = std::make_shared<RetireHolder>(std::move(holder));
  auto started = start([held, &clock] { retire_thread(std::move(*held), clock); });
  if (started) return;
  live_retire_threads.fetch_sub(1);
  log::warn(TARGET, "no thread to retire the hardware encoder", {{"error", started.error()}});
  shutdown_transform(*held);
}

bool wait_for_retired(std::chrono::milliseconds timeout, Clock& clock) {
  const auto deadline = clock.now() + timeout;
  while (live_retire_threads.load() != 0) {
    if (clock.now() >= deadline) return false;
    clock.sleep(WAIT_STEP);
  }
  return true;
}

bool wait_for_retired(std::chrono::milliseconds timeout) {
  return wait_for_retired(timeout, system_clock());
}

}  // namespace zarnu::stream::encode
