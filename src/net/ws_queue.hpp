// A bounded FIFO between threads: producers that never wait (`try_send`) or one that
// waits for room (`async_send`), and one consumer (`async_receive`, `try_receive`).
// Closing the sending side lets the consumer take what is queued, then reports the end;
// closing the receiving side fails every later send and wakes a waiting producer.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

namespace zarnu::net::ws {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Queues the item, or hands it back when the queue is full or closed.
  std::expected<void, T> try_send(T item) {
    std::lock_guard lock(mutex_);
    if (send_closed_ || receive_closed_ || items_.size() >= capacity_ || send_waiter_)
      return std::unexpected(std::move(item));
    items_.push_back(std::move(item));
    wake_receiver();
    return {};
  }

  // Waits for room; completes with true once queued, false when the receiver is gone.
  template <class Token>
  auto async_send(T item, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [this](auto handler, T value) {
          std::lock_guard lock(mutex_);
          if (receive_closed_ || send_closed_) return complete(std::move(handler), false);
          if (items_.size() < capacity_ && !send_waiter_) {
            items_.push_back(std::move(value));
            wake_receiver();
            return complete(std::move(handler), true);
          }
          pending_ = std::move(value);
          send_work_ = track(handler);
          send_waiter_.emplace(std::move(handler));
        },
        token, std::move(item));
  }

  // Completes with the next item, or none once the sending side is closed and the
  // queue is empty, or the receiving side is closed.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [this](auto handler) {
          std::lock_guard lock(mutex_);
          if (auto item = pop()) return complete(std::move(handler), std::move(item));
          if (send_closed_ || receive_closed_)
            return complete(std::move(handler), std::optional<T>());
          receive_work_ = track(handler);
          receive_waiter_.emplace(std::move(handler));
        },
        token);
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop();
  }

  void close_sending() {
    std::lock_guard lock(mutex_);
    send_closed_ = true;
    if (receive_waiter_ && items_.empty()) {
      complete(take(receive_waiter_), std::optional<T>());
      receive_work_ = {};
    }
  }

  // Drops what is queued; `on_receive_closed` runs once, outside the lock.
  void close_receiving() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (receive_closed_) return;
      receive_closed_ = true;
      items_.clear();
      if (send_waiter_) {
        pending_.reset();
        complete(take(send_waiter_), false);
        send_work_ = {};
      }
      if (receive_waiter_) {
        complete(take(receive_waiter_), std::optional<T>());
        receive_work_ = {};
      }
      hook = std::move(on_receive_closed_);
    }
    if (hook) hook();
  }

  // Runs `hook` when the receiving side closes (at once when it already has).
  void on_receive_closed(std::function<void()> hook) {
    {
      std::lock_guard lock(mutex_);
      if (!receive_closed_) {
        on_receive_closed_ = std::move(hook);
        return;
      }
    }
    hook();
  }

  bool receive_closed() const {
    std::lock_guard lock(mutex_);
    return receive_closed_;
  }

 private:
  using Executor = boost::asio::any_completion_executor;

  // Keeps the waiter's executor from running out of work while it waits.
  template <class Handler>
  static Executor track(const Handler& handler) {
    return boost::asio::prefer(
        boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
        boost::asio::execution::outstanding_work.tracked);
  }

  template <class Handler>
  static Handler take(std::optional<Handler>& waiter) {
    Handler h(std::move(*waiter));
    waiter.reset();
    return h;
  }

  // Never runs the handler inside the caller (which holds the lock).
  template <class Handler, class... Args>
  static void complete(Handler&& handler, Args&&... args) {
    auto ex = boost::asio::prefer(
        boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
        boost::asio::execution::blocking.never);
    ex.execute([h = std::move(handler), ... a = std::forward<Args>(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
  }

  // Caller holds the lock.
  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (send_waiter_) {
      items_.push_back(std::move(*pending_));
      pending_.reset();
      complete(take(send_waiter_), true);
      send_work_ = {};
    }
    return item;
  }

  // Caller holds the lock.
  void wake_receiver() {
    if (!receive_waiter_) return;
    complete(take(receive_waiter_), pop());
    receive_work_ = {};
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool send_closed_ = false;
  bool receive_closed_ = false;
  std::optional<T> pending_;
  // Held in optionals: Boost 1.81's move assignment of any_completion_handler recurses.
  std::optional<boost::asio::any_completion_handler<void(bool)>> send_waiter_;
  std::optional<boost::asio::any_completion_handler<void(std::optional<T>)>> receive_waiter_;
  Executor send_work_, receive_work_;
  std::function<void()> on_receive_closed_;
};

}  // namespace zarnu::net::ws
