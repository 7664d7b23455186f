// An unbounded channel between two of the viewer's threads: any number of senders, one
// receiver. Closing it lets the receiver take what is queued and then see the end.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace zarnu::viewer::app {

template <class T>
class Channel {
 public:
  // False once the channel is closed or its receiver has gone.
  bool send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || receiver_gone_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  // No more items; those queued can still be taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The receiver is done: what waits is dropped and senders are refused from now on.
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }

  // Waits for an item; none once the channel is closed and empty, or when `stop` is asked.
  std::optional<T> receive(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Whether the channel was closed and nothing waits in it.
  bool ended() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

}  // namespace zarnu::viewer::app
