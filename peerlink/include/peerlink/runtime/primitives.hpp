// Asynchronous primitives of a peer connection: a mutex that suspends instead of
// blocking, a bounded channel with try-send that hands the message back, and a
// notifier. Waits are Asio operations: they honour per-operation cancellation, and a
// wait that is cancelled or dropped leaves the primitive consistent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/runtime/completion.hpp>
#include <peerlink/runtime/waker.hpp>

namespace peerlink::runtime::primitives {

using boost::system::error_code;
using detail::Completion;
using detail::make_completion;

// ---- Mutex -------------------------------------------------------------------------

template <class T>
class Mutex;

template <class T>
class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      release();
      mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
  }
  ~MutexGuard() { release(); }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }
  explicit operator bool() const { return mutex_ != nullptr; }

  void release() {
    if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
  }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>* m) : mutex_(m) {}
  Mutex<T>* mutex_ = nullptr;
};

// No poisoning. Releasing wakes one waiter, which then retries; a woken waiter that is
// dropped before it retries passes the wake on. The mutex must outlive its waits.
template <class T>
class Mutex {
 public:
  explicit Mutex(T value = T()) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  std::optional<MutexGuard<T>> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return MutexGuard<T>(this);
  }

  boost::asio::awaitable<MutexGuard<T>> lock() {
    for (;;) {
      if (auto g = try_lock()) co_return std::move(*g);
      // A wake-up token: destroyed unused, it wakes the next waiter instead.
      auto token = co_await wait(boost::asio::use_awaitable);
      token.consume();
    }
  }

  // Waiting requests, for tests.
  std::size_t waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  friend class MutexGuard<T>;

  class WakeToken {
   public:
    WakeToken() = default;
    explicit WakeToken(Mutex* m) : mutex_(m) {}
    WakeToken(WakeToken&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    WakeToken& operator=(WakeToken&& o) noexcept {
      if (this != &o) {
        pass_on();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~WakeToken() { pass_on(); }
    void consume() { mutex_ = nullptr; }

   private:
    void pass_on() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->wake_one();
    }
    Mutex* mutex_ = nullptr;
  };

  struct Waiter {
    std::uint64_t id;
    Completion<error_code, WakeToken> complete;
  };

  template <class Token>
  auto wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, WakeToken)>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (!locked_) {
            lock.unlock();
            make_completion<error_code, WakeToken>(std::move(handler))({}, WakeToken(this));
            return;
          }
          const std::uint64_t id = ++seq_;
          detail::on_cancel(handler, [this, id] { cancel(id); });
          waiters_.push_back({id, make_completion<error_code, WakeToken>(std::move(handler))});
        },
        token);
  }

  void cancel(std::uint64_t id) {
    std::optional<Completion<error_code, WakeToken>> c;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
        if (it->id == id) {
          c.emplace(std::move(it->complete));
          waiters_.erase(it);
          break;
        }
    }
    if (c) (*c)(boost::asio::error::operation_aborted, WakeToken());
  }

  void wake_one() {
    std::optional<Completion<error_code, WakeToken>> c;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) return;
      c.emplace(std::move(waiters_.front().complete));
      waiters_.pop_front();
    }
    (*c)({}, WakeToken(this));
  }

  void unlock() {
    {
      std::lock_guard lock(mutex_);
      locked_ = false;
    }
    wake_one();
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::uint64_t seq_ = 0;
  std::list<Waiter> waiters_;
  T value_;
};

// ---- Bounded channel ----------------------------------------------------------------

// A send on a closed channel, with the message that was not sent.
template <class T>
struct SendError {
  T message;
};

// A failed try-send: the channel was full or closed; the message comes back.
template <class T>
struct TrySendError {
  enum class Reason : std::uint8_t { Full, Closed };
  Reason reason;
  T message;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail_channel {

template <class T>
class State {
 public:
  explicit State(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::expected<void, TrySendError<T>> try_send(T msg) {
    std::optional<Completion<error_code, std::optional<T>>> wake;
    Waker poller;
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return std::unexpected(TrySendError<T>{TrySendError<T>::Reason::Closed, std::move(msg)});
      if (items_.size() >= capacity_ || !send_waiters_.empty())
        return std::unexpected(TrySendError<T>{TrySendError<T>::Reason::Full, std::move(msg)});
      items_.push_back(std::move(msg));
      wake = take_receiver();
      poller = std::exchange(poller_, Waker());
    }
    poller.wake();
    if (wake) deliver(std::move(*wake));
    return {};
  }

  template <class Token>
  auto async_send(T msg, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::optional<T>)>(
        [this, self = self_.lock()](auto handler, T value) {
          std::optional<Completion<error_code, std::optional<T>>> wake;
          std::unique_lock lock(mutex_);
          if (closed_) {
            lock.unlock();
            make_completion<error_code, std::optional<T>>(std::move(handler))(
                {}, std::optional<T>(std::move(value)));
            return;
          }
          if (items_.size() < capacity_ && send_waiters_.empty()) {
            items_.push_back(std::move(value));
            wake = take_receiver();
            Waker poller = std::exchange(poller_, Waker());
            lock.unlock();
            poller.wake();
            if (wake) deliver(std::move(*wake));
            make_completion<error_code, std::optional<T>>(std::move(handler))({}, std::nullopt);
            return;
          }
          const std::uint64_t id = ++seq_;
          detail::on_cancel(handler, [weak = self_, id] {
            if (auto s = weak.lock()) s->cancel_send(id);
          });
          send_waiters_.push_back(
              {id, std::move(value),
               make_completion<error_code, std::optional<T>>(std::move(handler))});
        },
        token, std::move(msg));
  }

  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::optional<T>)>(
        [this, self = self_.lock()](auto handler) {
          std::unique_lock lock(mutex_);
          std::optional<Completion<error_code, std::nullopt_t>> sender_done;
          if (auto item = pop(sender_done)) {
            lock.unlock();
            if (sender_done) (*sender_done)({}, std::nullopt);
            make_completion<error_code, std::optional<T>>(std::move(handler))({}, std::move(item));
            return;
          }
          if (closed_) {
            lock.unlock();
            make_completion<error_code, std::optional<T>>(std::move(handler))({}, std::nullopt);
            return;
          }
          const std::uint64_t id = ++seq_;
          detail::on_cancel(handler, [weak = self_, id] {
            if (auto s = weak.lock()) s->cancel_receive(id);
          });
          recv_waiters_.push_back(
              {id, make_completion<error_code, std::optional<T>>(std::move(handler))});
        },
        token);
  }

  // Ready with the next message, or with none once the channel is closed and empty;
  // pending otherwise, when the next send or the close wakes the context's waker.
  Poll<std::optional<T>> poll_receive(Context& cx) {
    std::optional<Completion<error_code, std::nullopt_t>> sender_done;
    Poll<std::optional<T>> ready;
    {
      std::lock_guard lock(mutex_);
      if (auto item = pop(sender_done))
        ready.emplace(std::move(item));
      else if (closed_)
        ready.emplace(std::nullopt);
      else
        poller_ = cx.waker;
    }
    if (sender_done) (*sender_done)({}, std::nullopt);
    return ready;
  }

  std::optional<T> try_receive() {
    std::optional<Completion<error_code, std::nullopt_t>> sender_done;
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      item = pop(sender_done);
    }
    if (sender_done) (*sender_done)({}, std::nullopt);
    return item;
  }

  // Closing keeps what is queued for the receivers; waiting senders get their
  // messages back and waiting receivers learn the end.
  void close() {
    std::vector<Completion<error_code, std::optional<T>>> receivers;
    std::vector<std::pair<Completion<error_code, std::optional<T>>, T>> senders;
    Waker poller;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      poller = std::exchange(poller_, Waker());
      for (auto& w : recv_waiters_) receivers.push_back(std::move(w.complete));
      recv_waiters_.clear();
      for (auto& w : send_waiters_)
        senders.emplace_back(std::move(w.complete), std::move(w.message));
      send_waiters_.clear();
    }
    poller.wake();
    for (auto& r : receivers) r({}, std::nullopt);
    for (auto& [c, m] : senders) c({}, std::optional<T>(std::move(m)));
  }

  // When the last receiver goes nothing can be received any more.
  void close_receiving() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(items_);
    }
    close();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t len() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

  std::weak_ptr<State> self_;
  std::atomic<std::size_t> senders{0}, receivers{0};

 private:
  struct SendWaiter {
    std::uint64_t id;
    T message;
    Completion<error_code, std::optional<T>> complete;
  };
  struct RecvWaiter {
    std::uint64_t id;
    Completion<error_code, std::optional<T>> complete;
  };

  // Caller holds the lock. Takes the next item and moves a waiting sender's message in.
  std::optional<T> pop(std::optional<Completion<error_code, std::nullopt_t>>& sender_done) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (!send_waiters_.empty()) {
      auto& w = send_waiters_.front();
      items_.push_back(std::move(w.message));
      auto c = std::move(w.complete);
      send_waiters_.pop_front();
      sender_done.emplace(
          [c = std::move(c)](error_code ec, std::nullopt_t) mutable { c(ec, std::nullopt); });
    }
    return item;
  }

  // Caller holds the lock.
  std::optional<Completion<error_code, std::optional<T>>> take_receiver() {
    if (recv_waiters_.empty()) return std::nullopt;
    auto c = std::move(recv_waiters_.front().complete);
    recv_waiters_.pop_front();
    return c;
  }

  // Hands the next queued item to a woken receiver (outside the lock).
  void deliver(Completion<error_code, std::optional<T>> receiver) {
    std::optional<Completion<error_code, std::nullopt_t>> sender_done;
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      item = pop(sender_done);
      if (!item && !closed_) {
        recv_waiters_.push_front({++seq_, std::move(receiver)});
        return;
      }
    }
    if (sender_done) (*sender_done)({}, std::nullopt);
    receiver({}, std::move(item));
  }

  void cancel_send(std::uint64_t id) {
    std::optional<Completion<error_code, std::optional<T>>> c;
    std::optional<T> msg;
    {
      std::lock_guard lock(mutex_);
      for (auto it = send_waiters_.begin(); it != send_waiters_.end(); ++it)
        if (it->id == id) {
          c.emplace(std::move(it->complete));
          msg.emplace(std::move(it->message));
          send_waiters_.erase(it);
          break;
        }
    }
    if (c) (*c)(boost::asio::error::operation_aborted, std::move(msg));
  }

  void cancel_receive(std::uint64_t id) {
    std::optional<Completion<error_code, std::optional<T>>> c;
    {
      std::lock_guard lock(mutex_);
      for (auto it = recv_waiters_.begin(); it != recv_waiters_.end(); ++it)
        if (it->id == id) {
          c.emplace(std::move(it->complete));
          recv_waiters_.erase(it);
          break;
        }
    }
    if (c) (*c)(boost::asio::error::operation_aborted, std::nullopt);
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::uint64_t seq_ = 0;
  std::list<SendWaiter> send_waiters_;
  std::list<RecvWaiter> recv_waiters_;
  // The last receiver that polled and found nothing.
  Waker poller_;
};

}  // namespace detail_channel

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// Shared (counted): the channel closes when the last sender or the last receiver goes.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) { state_->senders.fetch_add(1); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (state_ && state_->senders.fetch_sub(1) == 1) state_->close();
  }

  // Waits while the channel is full; hands the message back when it is closed. With
  // room at once it completes without suspending.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T message) const {
    auto state = state_;
    auto now = state->try_send(std::move(message));
    if (now) co_return std::expected<void, SendError<T>>{};
    if (now.error().reason == TrySendError<T>::Reason::Closed)
      co_return std::unexpected(SendError<T>{std::move(now.error().message)});
    auto back =
        co_await state->async_send(std::move(now.error().message), boost::asio::use_awaitable);
    if (back) co_return std::unexpected(SendError<T>{std::move(*back)});
    co_return std::expected<void, SendError<T>>{};
  }

  std::expected<void, TrySendError<T>> try_send(T message) const {
    return state_->try_send(std::move(message));
  }

  bool is_closed() const { return state_->is_closed(); }
  std::size_t capacity() const { return state_->capacity(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail_channel::State<T>> s) : state_(std::move(s)) {
    state_->senders.fetch_add(1);
  }
  std::shared_ptr<detail_channel::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : state_(o.state_) { state_->receivers.fetch_add(1); }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() {
    if (state_ && state_->receivers.fetch_sub(1) == 1) state_->close_receiving();
  }

  // The next message in order of sending, or none once the channel is closed and empty.
  // With a message queued it completes without suspending.
  boost::asio::awaitable<std::optional<T>> recv() const {
    auto state = state_;
    if (auto item = state->try_receive()) co_return item;
    co_return co_await state->async_receive(boost::asio::use_awaitable);
  }
  std::optional<T> try_recv() const { return state_->try_receive(); }
  // The next message as `recv` gives it, without suspending: pending arranges for the
  // context's waker to be woken by the next send or the close.
  Poll<std::optional<T>> poll_recv(Context& cx) const { return state_->poll_receive(cx); }

  void close() const { state_->close(); }
  std::size_t len() const { return state_->len(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail_channel::State<T>> s) : state_(std::move(s)) {
    state_->receivers.fetch_add(1);
  }
  std::shared_ptr<detail_channel::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail_channel::State<T>>(capacity);
  state->self_ = state;
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---- Notify ------------------------------------------------------------------------

// `notify_waiters` wakes every waiter registered at that moment; nothing is stored for
// later waiters. A wait registers when it is first awaited.
class Notify : public std::enable_shared_from_this<Notify> {
 public:
  static std::shared_ptr<Notify> create() { return std::shared_ptr<Notify>(new Notify()); }

  void notify_waiters();
  boost::asio::awaitable<void> notified();
  std::size_t waiters() const;

 private:
  Notify() = default;
  void cancel(std::uint64_t id);

  mutable std::mutex mutex_;
  std::uint64_t seq_ = 0;
  std::list<std::pair<std::uint64_t, Completion<error_code>>> waiters_;
};

}  // namespace peerlink::runtime::primitives
