// One wait of the driver's select, run beside the driver task on its executor: it keeps
// its result until taken, so a source whose arm lost a race loses nothing, and wakes
// the driver's parker when it finishes. Dropping an unfinished one cancels it.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <peerlink/runtime/waker.hpp>

namespace peerlink::peer_connection::driver {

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
