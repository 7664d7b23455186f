#include <peerlink/runtime/task.hpp>

#include <exception>
#include <string>

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <peerlink/log.hpp>
#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/default_runtime.hpp>

namespace peerlink::runtime::detail {

namespace asio = boost::asio;

const TaskState*& emitting() {
  thread_local const TaskState* current = nullptr;
  return current;
}

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> counter{0};
  for (;;) {
    const std::uint64_t id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id != 0) return id;
  }
}

namespace {

// An exception that ends a task is logged; the task is finished all the same.
void log_escaped(std::uint64_t id, std::exception_ptr error) {
  if (!error) return;
  std::string what = "an exception of unknown type";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::error(defaults::LOG_TARGET, fmt::format("task {} ended by an exception: {}", id, what));
}

// Marks the task finished when the spawn's completion runs or is destroyed unrun
// (which is how an aborted task's frames go).
class FinishMark {
 public:
  FinishMark(std::shared_ptr<TaskState> s, std::shared_ptr<TaskCanceller> c)
      : state_(std::move(s)), canceller_(std::move(c)) {}
  FinishMark(FinishMark&& o) noexcept
      : state_(std::move(o.state_)), canceller_(std::move(o.canceller_)) {}
  FinishMark& operator=(FinishMark&&) = delete;
  ~FinishMark() {
    if (state_) state_->flags.fetch_or(TaskState::FINISHED, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<TaskState> state_;
  std::shared_ptr<TaskCanceller> canceller_;  // outlives the operation bound to it
};

class Handle final : public TaskHandle {
 public:
  Handle(std::shared_ptr<TaskState> s, std::shared_ptr<TaskCanceller> c)
      : state_(std::move(s)), canceller_(std::move(c)) {}

  void abort() override {
    const auto prev = state_->flags.fetch_or(TaskState::CANCELLED, std::memory_order_acq_rel);
    if (prev & (TaskState::CANCELLED | TaskState::FINISHED)) return;
    if (state_->dropping()) return;
    // Cancels the operation the task waits on; its completion is then dropped.
    asio::post(state_->strand, [s = state_, c = canceller_] {
      // Frames already gone (dropped on this strand): nothing waits, and the handler
      // installed on the signal may point into a freed socket.
      if (s->flags.load(std::memory_order_acquire) & TaskState::FINISHED) return;
      emitting() = s.get();
      c->signal.emit(asio::cancellation_type::all);
      emitting() = nullptr;
    });
  }

  bool is_finished() const override {
    return state_->flags.load(std::memory_order_acquire) & TaskState::FINISHED;
  }

 private:
  std::shared_ptr<TaskState> state_;
  std::shared_ptr<TaskCanceller> canceller_;
};

}  // namespace

std::unique_ptr<TaskHandle> spawn_task(AsyncRuntime& rt, Future future) {
  auto state = std::make_shared<TaskState>(next_task_id(), rt.shut_down_flag(),
                                           asio::make_strand(rt.io().get_executor()));
  // Posted, so that the task first runs after this returns, even on the caller's thread.
  auto canceller = std::make_shared<TaskCanceller>();
  asio::post(state->strand, [state, canceller, mark = FinishMark(state, canceller),
                             future = std::move(future)]() mutable {
    if (state->cancelled() || state->dropping()) return;  // never polled
    using Strand = asio::strand<asio::io_context::executor_type>;
    asio::any_io_executor ex(TaskExecutor<Strand>(state->strand, state));
    asio::co_spawn(
        ex, std::move(future),
        asio::bind_cancellation_slot(canceller->signal.slot(),
                                     [id = state->id, mark = std::move(mark)](
                                         std::exception_ptr error) { log_escaped(id, error); }));
  });
  return std::make_unique<Handle>(std::move(state), std::move(canceller));
}

}  // namespace peerlink::runtime::detail
