#pragma once

// A FIFO between threads: producers never wait; a bounded queue hands a message back when
// full. The consumer waits with a deadline; a producer that holds back while the queue is
// full can be woken by each take.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

namespace zarnu::stream::capture {

template <class T>
class ThreadQueue {
 public:
  static constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

  explicit ThreadQueue(std::size_t capacity = UNBOUNDED) : capacity_(capacity) {}
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  // Queues the message, or gives it back when the queue is full or closed.
  std::expected<void, T> try_send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return std::unexpected(std::move(item));
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return {};
  }

  // The next message; none after `timeout`, or once closed and empty.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return pop();
  }

  // Waits until a message comes or the queue is closed.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop();
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop();
  }

  // Later sends fail; what is queued can still be taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool full() const {
    std::lock_guard lock(mutex_);
    return items_.size() >= capacity_;
  }

  // Called, under the queue's lock, each time a message is taken; empty: nothing.
  void on_take(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_take_ = std::move(hook);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    if (on_take_) on_take_();
    return item;
  }

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void()> on_take_;
};

}  // namespace zarnu::stream::capture
