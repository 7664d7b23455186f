// The one hand-over between threads: a FIFO of at most `capacity` values whose rule when
// full (drop the value and count it, or wait for room) is given where it is made. `close`
// ends it: sends fail, waiters wake, what is queued can still be taken.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace zarnu::threads {

// What a send does while the channel is full.
enum class Full : std::uint8_t {
  Drop,        // the value is dropped and counted; the sender never waits
  DropOldest,  // the oldest queued value makes room and is counted; never waits
  Wait,        // the sender waits for room (or the close)
};

template <class T>
class Channel {
 public:
  Channel(std::size_t capacity, Full when_full) : capacity_(capacity), full_(when_full) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // True when queued. False once closed, or (Drop) when full: the value is dropped and
  // counted in `dropped`; DropOldest drops (and counts) the oldest instead.
  bool send(T item) {
    Hook wake;
    {
      std::unique_lock lock(mutex_);
      if (full_ == Full::Wait)
        room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        ++dropped_;
        if (full_ != Full::DropOldest || items_.empty()) return false;
        items_.pop_front();
      }
      items_.push_back(std::move(item));
      high_water_ = std::max(high_water_, items_.size());
      wake = on_send_;
    }
    after_send(wake);
    return true;
  }

  // Never waits, whatever the rule: the value back when full or closed (not counted).
  std::expected<void, T> try_send(T item) {
    Hook wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return std::unexpected(std::move(item));
      items_.push_back(std::move(item));
      high_water_ = std::max(high_water_, items_.size());
      wake = on_send_;
    }
    after_send(wake);
    return {};
  }

  // The next value, waiting for one; none once closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop(lock);
  }

  // As `receive`, but also none once `stop` is asked.
  std::optional<T> receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    return pop(lock);
  }

  // As `receive`, but also none after `timeout`.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return pop(lock);
  }

  // As `receive`, but also none at `deadline`.
  template <class Clock, class Duration>
  std::optional<T> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    return pop(lock);
  }

  // As `receive_until`, but also none once `stop` is asked.
  template <class Clock, class Duration>
  std::optional<T> receive_until(std::chrono::time_point<Clock, Duration> deadline,
                                 std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, stop, deadline, [&] { return closed_ || !items_.empty(); });
    return pop(lock);
  }

  std::optional<T> try_receive() {
    std::unique_lock lock(mutex_);
    return pop(lock);
  }

  // Everything queued now, oldest first, without waiting.
  std::deque<T> take_all() {
    std::deque<T> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(items_);
      if (!taken.empty() && on_take_) on_take_();
    }
    if (!taken.empty()) room_.notify_all();
    return taken;
  }

  // Later sends fail and every waiter wakes; what is queued can still be taken.
  void close() {
    Hook wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      wake = on_send_;
    }
    ready_.notify_all();
    room_.notify_all();
    if (wake) (*wake)();
  }

  // As `close`, and what is queued goes too (the receiving end is gone).
  void discard() {
    std::deque<T> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(items_);
    }
    close();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Closed and nothing left to take.
  bool ended() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }
  bool full() const {
    std::lock_guard lock(mutex_);
    return items_.size() >= capacity_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }
  // The most values it held at once.
  std::size_t high_water() const {
    std::lock_guard lock(mutex_);
    return high_water_;
  }
  // Values dropped because the channel was full.
  std::uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

  // Run outside the lock after each value queued and at the close: wakes a receiver that
  // waits on something else (an event loop's timer). Empty: nothing.
  void on_send(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_send_ = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  }
  // Run under the lock each time values are taken. Empty: nothing.
  void on_take(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_take_ = std::move(hook);
  }

 private:
  using Hook = std::shared_ptr<const std::function<void()>>;

  void after_send(const Hook& wake) {
    ready_.notify_one();
    if (wake) (*wake)();
  }

  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    if (on_take_) on_take_();
    lock.unlock();
    room_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  const Full full_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;  // a value came, or the close
  std::condition_variable room_;       // a value was taken, or the close
  std::deque<T> items_;
  std::size_t high_water_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  Hook on_send_;
  std::function<void()> on_take_;
};

// The two ends of a channel, for a hand-over whose life follows its users: the channel
// closes when the last copy of its sender goes, and is discarded when its receiver goes.
template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : Sender(other.channel_) {}
  Sender(Sender&& other) noexcept : channel_(std::move(other.channel_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~Sender() {
    if (channel_ && channel_->senders.fetch_sub(1) == 1) channel_->channel.close();
  }

  // As `Channel::send`; false also for an empty sender.
  bool send(T item) const { return channel_ && channel_->channel.send(std::move(item)); }
  // The receiver is gone (or never was).
  bool closed() const { return !channel_ || channel_->channel.closed(); }
  std::uint64_t dropped() const { return channel_ ? channel_->channel.dropped() : 0; }
  explicit operator bool() const { return channel_ != nullptr; }
  // Not for an empty sender.
  Channel<T>& channel() const { return channel_->channel; }

 private:
  struct Shared {
    Shared(std::size_t capacity, Full when_full) : channel(capacity, when_full) {}
    Channel<T> channel;
    std::atomic<std::size_t> senders{0};
  };
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t, Full);
  template <class U>
  friend class Receiver;

  explicit Sender(std::shared_ptr<Shared> shared) : channel_(std::move(shared)) {
    if (channel_) channel_->senders.fetch_add(1);
  }
  std::shared_ptr<Shared> channel_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~Receiver() {
    if (channel_) channel_->channel.discard();
  }

  // The next value; none once every sender is gone and nothing is left.
  std::optional<T> receive() { return channel_->channel.receive(); }
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    return channel_->channel.receive_for(timeout);
  }
  std::optional<T> try_receive() { return channel_->channel.try_receive(); }
  // Every sender gone and nothing left: tells a closed channel from a timed-out wait.
  bool ended() const { return channel_->channel.ended(); }
  Channel<T>& channel() { return channel_->channel; }

 private:
  using Shared = typename Sender<T>::Shared;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t, Full);
  explicit Receiver(std::shared_ptr<Shared> shared) : channel_(std::move(shared)) {}
  std::shared_ptr<Shared> channel_;
};

// A channel of `capacity` values with `when_full`, as its two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, Full when_full) {
  auto shared = std::make_shared<typename Sender<T>::Shared>(capacity, when_full);
  return {Sender<T>(shared), Receiver<T>(std::move(shared))};
}

}  // namespace zarnu::threads
