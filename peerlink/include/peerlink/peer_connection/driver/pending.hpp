// One wait of the driver's select, run beside the driver task on its executor: it keeps
// its result until taken, so a source whose arm lost a race loses nothing, and wakes
// the driver's parker when it finishes. Dropping an unfinished one cancels it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <peerlink/runtime/waker.hpp>

namespace peerlink::peer_connection::driver {

// The driver's wake-up point, as `runtime::detail::Parker`, except that the waiting park
// resumes as a continuation of whoever woke it: a wake on a runtime thread (a socket's
// readiness, a finished wait) goes on there, instead of handing the driver to another
// thread and waking that one.
class DriverParker : public std::enable_shared_from_this<DriverParker> {
 public:
  runtime::Waker waker() {
    return runtime::Waker([weak = weak_from_this()] {
      if (auto p = weak.lock()) p->unpark();
    });
  }

  void unpark() {
    std::optional<Resume> resume;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        notified_ = true;
        return;
      }
      resume.emplace(std::move(*waiter_));
      waiter_.reset();
    }
    (*resume)({});
  }

  template <class Token>
  auto park(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
          std::unique_lock lock(self->mutex_);
          if (self->notified_) {
            self->notified_ = false;
            lock.unlock();
            resume_of(std::move(handler))({});
            return;
          }
          // As the runtime's parker: its shutdown lets go of the waiter and its task.
          if (!self->registered_) {
            self->registered_ = true;
            auto* rt = runtime::AsyncRuntime::current();
            auto ex = boost::asio::get_associated_executor(handler);
            if (rt && &boost::asio::query(ex, boost::asio::execution::context) == &rt->io())
              rt->at_shutdown(self->weak_from_this(), [weak = self->weak_from_this()] {
                if (auto p = weak.lock()) p->drop();
              });
          }
          const std::uint64_t id = ++self->seq_;
          runtime::detail::on_cancel(handler, [weak = self->weak_from_this(), id] {
            if (auto p = weak.lock()) p->cancel(id);
          });
          self->waiter_.emplace(resume_of(std::move(handler)));
        },
        token);
  }

 private:
  using Resume = runtime::detail::Completion<boost::system::error_code>;

  template <class Handler>
  static Resume resume_of(Handler handler) {
    return [h = std::move(handler)](boost::system::error_code ec) mutable {
      auto ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
      boost::asio::defer(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
  }

  void drop() {
    std::optional<Resume> c;
    std::lock_guard lock(mutex_);
    c.swap(waiter_);
  }

  void cancel(std::uint64_t id) {
    std::optional<Resume> c;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_ || id != seq_) return;
      c.emplace(std::move(*waiter_));
      waiter_.reset();
    }
    (*c)(boost::asio::error::operation_aborted);
  }

  std::mutex mutex_;
  bool notified_ = false;
  std::uint64_t seq_ = 0;
  bool registered_ = false;
  std::optional<Resume> waiter_;
};

template <class T>
class PendingOp {
 public:
  PendingOp() = default;
  PendingOp(const PendingOp&) = delete;
  PendingOp& operator=(const PendingOp&) = delete;
  PendingOp(PendingOp&& o) noexcept : state_(std::move(o.state_)) {}
  PendingOp& operator=(PendingOp&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~PendingOp() { reset(); }

  // `make()` gives the awaitable; it is called inside the new coroutine, which keeps
  // `make` alive for as long as the awaitable runs.
  template <class Executor, class Make>
  void start(const Executor& ex, Make make, runtime::Waker waker) {
    reset();
    auto state = std::make_shared<State>();
    state->waker = std::move(waker);
    state_ = state;
    boost::asio::co_spawn(
        ex, run(state, std::move(make)),
        boost::asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) {}));
  }

  bool active() const { return state_ != nullptr; }
  bool ready() const { return state_ && state_->done; }
  // The result; none when the wait failed (cancelled, its runtime shut down).
  std::optional<T> take() {
    auto state = std::move(state_);
    return std::move(state->result);
  }
  void reset() {
    if (!state_) return;
    if (!state_->done) state_->cancel.emit(boost::asio::cancellation_type::all);
    state_.reset();
  }

 private:
  struct State {
    std::optional<T> result;
    bool done = false;
    boost::asio::cancellation_signal cancel;
    runtime::Waker waker;
  };

  template <class Make>
  static boost::asio::awaitable<void> run(std::shared_ptr<State> state, Make make) {
    try {
      auto op = make();
      state->result.emplace(co_await std::move(op));
    } catch (...) {
    }
    // Dropped: nobody takes the result, and a wake-up would only cost the driver a turn.
    boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) co_return;
    state->done = true;
    state->waker.wake();
  }

  std::shared_ptr<State> state_;
};

// A wait with no value of its own (timers, notifiers).
struct Fired {};

template <class Make>
auto fired(Make make) {
  return [make = std::move(make)]() -> boost::asio::awaitable<Fired> {
    co_await make();
    co_return Fired{};
  };
}

}  // namespace peerlink::peer_connection::driver
