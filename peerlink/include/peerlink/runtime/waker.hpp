// Readiness polling: an operation polled with a `Context` either is ready now or
// returns pending after arranging for the context's waker to be woken once it may
// progress. `poll_fn` turns such an operation into an awaitable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/completion.hpp>

namespace peerlink::runtime {

class Waker {
 public:
  // A waker that does nothing.
  Waker() = default;
  explicit Waker(std::function<void()> wake)
      : wake_(std::make_shared<const std::function<void()>>(std::move(wake))) {}

  void wake() const {
    if (wake_) (*wake_)();
  }
  bool is_noop() const { return !wake_; }
  bool same_as(const Waker& o) const { return wake_ == o.wake_; }

 private:
  std::shared_ptr<const std::function<void()>> wake_;
};

struct Context {
  Waker waker;
  // A context whose waker never wakes anything.
  static Context noop() { return {}; }
};

// None while pending.
template <class T>
using Poll = std::optional<T>;

namespace detail {

// One waiter's wake-up point: `unpark` completes the waiting `park`, or, when nobody
// waits, makes the next `park` complete at once.
class Parker : public std::enable_shared_from_this<Parker> {
 public:
  Waker waker() {
    return Waker([weak = weak_from_this()] {
      if (auto p = weak.lock()) p->unpark();
    });
  }

  void unpark() {
    std::optional<Completion<boost::system::error_code>> c;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        notified_ = true;
        return;
      }
      c.emplace(std::move(*waiter_));
      waiter_.reset();
    }
    (*c)({});
  }

  template <class Token>
  auto park(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
          std::unique_lock lock(self->mutex_);
          if (self->notified_) {
            self->notified_ = false;
            lock.unlock();
            make_completion<boost::system::error_code>(std::move(handler))({});
            return;
          }
          // Nothing but this parker holds the waiter, so nothing queued on the runtime
          // reaches it: the runtime's shutdown lets go of it, and so of its task.
          // (Only a waiter that runs on that runtime: one on another context may outlive it.)
          if (!self->registered_) {
            self->registered_ = true;
            auto* rt = AsyncRuntime::current();
            auto ex = boost::asio::get_associated_executor(handler);
            if (rt && &boost::asio::query(ex, boost::asio::execution::context) == &rt->io())
              rt->at_shutdown(self->weak_from_this(), [weak = self->weak_from_this()] {
                if (auto p = weak.lock()) p->drop();
              });
          }
          const std::uint64_t id = ++self->seq_;
          on_cancel(handler, [weak = self->weak_from_this(), id] {
            if (auto p = weak.lock()) p->cancel(id);
          });
          self->waiter_.emplace(make_completion<boost::system::error_code>(std::move(handler)));
        },
        token);
  }

 private:
  // Destroys the waiter without completing it.
  void drop() {
    std::optional<Completion<boost::system::error_code>> c;
    std::lock_guard lock(mutex_);
    c.swap(waiter_);
  }

  void cancel(std::uint64_t id) {
    std::optional<Completion<boost::system::error_code>> c;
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
  std::optional<Completion<boost::system::error_code>> waiter_;
};

}  // namespace detail

// Polls `poll(Context&)` (returning a `Poll<T>`) until it is ready.
template <class F>
auto poll_fn(F poll)
    -> boost::asio::awaitable<typename std::invoke_result_t<F&, Context&>::value_type> {
  auto parker = std::make_shared<detail::Parker>();
  Context cx{parker->waker()};
  for (;;) {
    auto ready = poll(cx);
    if (ready) co_return std::move(*ready);
    co_await parker->park(boost::asio::use_awaitable);
  }
}

}  // namespace peerlink::runtime
