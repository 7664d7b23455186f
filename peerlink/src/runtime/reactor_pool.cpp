/*
 * Spreads futures over a fixed set of runtimes, each driven by its own detached thread and started
 * when its slot is first picked. The starting thread hands its runtime back through a promise, and
 * the spawning caller waits for that answer. A slot whose start failed is not retried; its futures
 * go to the caller's own runtime instead.
 */
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <peerlink/log.hpp>
#include <peerlink/runtime/default_runtime.hpp>

namespace peerlink::runtime::defaults {

// Only a failure to create the thread becomes an error here; the body runs outside this try block.
IoResult<void> start_os_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      detail::set_thread_name(name);
      body();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
}

// A size of 0 becomes 1, which keeps the modulo in spawn valid.
ReactorPool::ReactorPool(std::size_t size, ThreadStarter starter)
    : starter_(std::move(starter)), slots_(std::clamp<std::size_t>(size, 1, MAX_SLOTS)) {}

ReactorPool& ReactorPool::process(std::size_t size) {
  // Created once, by the first caller; never destroyed.
  static ReactorPool* pool = new ReactorPool(size);
  return *pool;
}

// Null for a slot that has not started or failed to; an index past the end throws.
std::shared_ptr<AsyncRuntime> ReactorPool::slot_runtime(std::size_t index) const {
  return slots_.at(index).runtime;
}

void ReactorPool::start(std::size_t index) {
  std::promise<std::shared_ptr<AsyncRuntime>> reply;
  auto answer = reply.get_future();
  // std::function needs a copyable callable and a promise is move-only, hence the shared pointer.
  auto body = [reply = std::make_shared<decltype(reply)>(std::move(reply))]() mutable {
    auto built = AsyncRuntime::build();
    if (!built) {
      log::error(LOG_TARGET, "failed to build reactor pool runtime: " + built.error().to_string());
      reply.reset();  // the starter sees the reply channel go away
      return;
    }
    std::shared_ptr<AsyncRuntime> rt = std::move(*built);
    // Answered before run, because the starter blocks in get until this value arrives.
    reply->set_value(rt);
    reply.reset();
    rt->run();
  };
  auto started = starter_(fmt::format("peerlink-rx{}", index), std::move(body));
  if (!started) {
    log::error(LOG_TARGET, "failed to spawn reactor pool thread: " + started.error().to_string());
    return;
  }
  try {
    slots_[index].runtime = answer.get();
  } catch (const std::future_error&) {
    // No reply: the slot stays unavailable.
  }
}

std::unique_ptr<TaskHandle> ReactorPool::spawn(Future future) {
  // Round robin: with 3 slots, successive calls pick 0, 1, 2, 0.
  const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed) % slots_.size();
  Slot& slot = slots_[index];
  // Concurrent callers of one slot wait here until its start has finished, so the runtime read
  // below is settled.
  std::call_once(slot.started, [&] { start(index); });
  if (slot.runtime) return detail::spawn_task(*slot.runtime, std::move(future));
  AsyncRuntime* rt = AsyncRuntime::current();
  if (!rt) detail::fatal("spawn_reactor fell back to spawn on a thread that drives no runtime");
  return detail::spawn_task(*rt, std::move(future));
}

}  // namespace peerlink::runtime::defaults
