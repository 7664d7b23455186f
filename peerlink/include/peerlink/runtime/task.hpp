// Tasks: a future (an Asio awaitable with no value) run on a runtime, and the handle
// its spawner holds. Releasing a handle leaves the task running; `abort` stops it for
// good: every later resumption of its coroutine is dropped, which destroys its frames
// without running them again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

namespace peerlink::runtime {

class AsyncRuntime;

// A heap-boxed future that yields no value.
using Future = boost::asio::awaitable<void>;

class TaskHandle {
 public:
  virtual ~TaskHandle() = default;
  // Nothing to do for tasks that run on without their handle.
  virtual void detach() {}
  virtual void abort() = 0;
  virtual bool is_finished() const = 0;
};

namespace detail {

struct TaskState {
  static constexpr std::uint8_t CANCELLED = 1;
  static constexpr std::uint8_t FINISHED = 2;

  TaskState(std::uint64_t task_id, std::shared_ptr<const std::atomic<bool>> shut_down_flag,
            boost::asio::strand<boost::asio::io_context::executor_type> s)
      : id(task_id), shut_down(std::move(shut_down_flag)), strand(std::move(s)) {}

  bool cancelled() const { return flags.load(std::memory_order_acquire) & CANCELLED; }
  // True when the runtime's queued work is being or has been destroyed.
  bool dropping() const { return shut_down->load(std::memory_order_acquire); }

  const std::uint64_t id;
  std::atomic<std::uint8_t> flags{0};
  // The runtime's flag: the task does not keep its runtime alive.
  std::shared_ptr<const std::atomic<bool>> shut_down;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
};

// The task's cancellation, kept apart from `TaskState`: the handler installed on it
// holds the task's executor. Emitted only on the task's strand.
struct TaskCanceller {
  boost::asio::cancellation_signal signal;
};

// The task whose cancellation is being delivered on this thread: Asio passes it
// through the task's executor, which must let it through.
const TaskState*& emitting();

// The executor of a task's coroutine: the task's strand, except that work for a
// cancelled task is destroyed instead of run.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::shared_ptr<TaskState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  template <class Property>
  requires boost::asio::can_query<const Inner&, const Property&>::value decltype(auto) query(
      const Property& p) const {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  requires boost::asio::can_require<const Inner&, const Property&>::value auto require(
      const Property& p) const {
    using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return TaskExecutor<Next>(boost::asio::require(inner_, p), state_);
  }

  template <class Property>
  requires boost::asio::can_prefer<const Inner&, const Property&>::value auto prefer(
      const Property& p) const {
    using Next = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return TaskExecutor<Next>(boost::asio::prefer(inner_, p), state_);
  }

  template <class F>
  void execute(F&& f) const {
    if (emitting() == state_.get()) return inner_.execute(std::forward<F>(f));
    if (state_->dropping()) return;  // destroys f here
    if (state_->cancelled()) {
      // The frames go on the task's strand, never beside the abort's cancellation there:
      // a dropped completion leaves its operation's cancellation handler installed, and
      // emitting it after the frames freed the socket would reach freed memory.
      inner_.execute([dropped = std::forward<F>(f)]() mutable {});
      return;
    }
    inner_.execute([state = state_, fn = std::forward<F>(f)]() mutable {
      if (state->cancelled()) return;
      std::move(fn)();
    });
  }

  bool operator==(const TaskExecutor& o) const noexcept {
    return inner_ == o.inner_ && state_ == o.state_;
  }
  bool operator!=(const TaskExecutor& o) const noexcept { return !(*this == o); }

  const Inner& inner() const { return inner_; }

 private:
  Inner inner_;
  std::shared_ptr<TaskState> state_;
};

// Spawns `future` as a new task of `rt`; it first runs after this returns.
std::unique_ptr<TaskHandle> spawn_task(AsyncRuntime& rt, Future future);

// The process-wide task id: starts at 1, skips 0.
std::uint64_t next_task_id();

}  // namespace detail

}  // namespace peerlink::runtime
