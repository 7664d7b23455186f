// The asynchronous runtime under `DefaultRuntime`: one Asio I/O context with its
// timers and I/O driver, driven by worker threads of its own or by one thread that
// calls `run`. Every thread that drives one has it as its ambient runtime.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <peerlink/runtime/io_error.hpp>

namespace peerlink::runtime {

class AsyncRuntime : public std::enable_shared_from_this<AsyncRuntime> {
 public:
  // A runtime with no threads yet; fails when the I/O driver cannot be made.
  static IoResult<std::shared_ptr<AsyncRuntime>> build();

  // The runtime that the calling thread drives, or null.
  static AsyncRuntime* current() noexcept;
  static std::shared_ptr<AsyncRuntime> current_shared();

  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  ~AsyncRuntime();

  boost::asio::io_context& io() { return io_; }

  // Starts `count` worker threads (OS name cut to 15 characters when given). They keep
  // the runtime alive until `shutdown`.
  IoResult<void> start_workers(std::size_t count, std::string thread_name = {});

  // Drives the runtime on the calling thread until `shutdown`.
  void run();

  // Stops every driving thread, joins the workers and destroys the work still queued
  // (tasks are dropped without running). Sockets and timers made on the runtime stay
  // valid objects; their waits fail from now on. Idempotent.
  void shutdown();
  bool is_shut_down() const { return shut_down_->load(std::memory_order_acquire); }
  std::shared_ptr<const std::atomic<bool>> shut_down_flag() const { return shut_down_; }

  // Runs `hook` at shutdown, after the driving threads are gone and before the queued
  // work is destroyed, unless `owner` is gone by then. Work parked outside the I/O context
  // (a task waiting to be woken) is reached only this way.
  void at_shutdown(std::weak_ptr<const void> owner, std::function<void()> hook);

  // Makes this runtime the calling thread's ambient runtime for the guard's life.
  class Enter {
   public:
    explicit Enter(AsyncRuntime& rt);
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
    ~Enter();

   private:
    AsyncRuntime* previous_;
  };

 private:
  struct Context : boost::asio::io_context {
    using boost::asio::io_context::shutdown;
  };

  AsyncRuntime() = default;

  Context io_;
  std::shared_ptr<std::atomic<bool>> shut_down_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
  struct ShutdownHook {
    std::weak_ptr<const void> owner;
    std::function<void()> hook;
  };
  std::mutex hooks_mutex_;
  std::vector<ShutdownHook> hooks_;
  std::size_t hooks_kept_ = 0;  // live hooks after the last pruning
};

namespace detail {
// Stops the process with a message: the programming errors of the runtime interface.
[[noreturn]] void fatal(std::string_view message);
// Sets the calling thread's OS name (cut to 15 characters).
void set_thread_name(const std::string& name);
}  // namespace detail

}  // namespace peerlink::runtime
