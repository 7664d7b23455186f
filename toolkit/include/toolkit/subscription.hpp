#pragma once
// Event sources the program listens to, asked for after every update. Filters look at the
// window's events; sources (timers, channels) run while a source with the same key is
// listed, stop when it is not listed any more, and start anew when their key changes.

#include <toolkit/event.hpp>
#include <toolkit/message.hpp>

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace toolkit {

using Instant = std::chrono::steady_clock::time_point;

namespace core {

class EventFilter {
 public:
  virtual ~EventFilter() = default;
  virtual MsgPtr filter(const Event& event, Status status, WindowId window) const = 0;
};

template <class Msg, class F>
class EventFilterFn final : public EventFilter {
 public:
  explicit EventFilterFn(F f) : f_(std::move(f)) {}
  MsgPtr filter(const Event& event, Status status, WindowId) const override {
    std::optional<Msg> m = f_(event, status);
    return m ? box<Msg>(std::move(*m)) : nullptr;
  }

 private:
  F f_;
};

template <class Msg, class F>
class WindowFilterFn final : public EventFilter {
 public:
  explicit WindowFilterFn(F f) : f_(std::move(f)) {}
  MsgPtr filter(const Event& event, Status, WindowId window) const override {
    if (!is_window_event(event)) return nullptr;
    std::optional<Msg> m = f_(window, event);
    return m ? box<Msg>(std::move(*m)) : nullptr;
  }

 private:
  F f_;
};

template <class Msg, class F>
class KeyFilterFn final : public EventFilter {
 public:
  explicit KeyFilterFn(F f) : f_(std::move(f)) {}
  MsgPtr filter(const Event& event, Status status, WindowId) const override {
    if (!std::holds_alternative<KeyPressed>(event) && !std::holds_alternative<KeyReleased>(event) &&
        !std::holds_alternative<ModifiersChanged>(event)) {
      return nullptr;
    }
    std::optional<Msg> m = f_(event, status);
    return m ? box<Msg>(std::move(*m)) : nullptr;
  }

 private:
  F f_;
};

// Runs functions on the UI thread; safe from any thread, a no-op once the runtime is gone.
class Poster {
 public:
  virtual ~Poster() = default;
  virtual void post(std::function<void()> fn) = 0;
};

// Stops its source when destroyed.
class Running {
 public:
  virtual ~Running() = default;
};

// What running sources use of the runtime (or of a test's stand-in).
class SourceHost {
 public:
  virtual Instant now() = 0;
  // Calls `tick` on the UI thread every `period` until the handle is destroyed.
  virtual std::unique_ptr<Running> start_timer(std::chrono::nanoseconds period,
                                               std::function<void()> tick) = 0;
  virtual std::shared_ptr<Poster> poster() = 0;
  // Hands a message to the program; UI thread only.
  virtual void publish(const MsgPtr& msg) = 0;
  // Takes a stopped producer's thread, joined when the host goes.
  virtual void retire(std::jthread thread) = 0;

 protected:
  ~SourceHost() = default;
};

struct SourceKey {
  const std::type_info* type = nullptr;
  std::string data;
  friend bool operator==(const SourceKey& a, const SourceKey& b) {
    return *a.type == *b.type && a.data == b.data;
  }
};

class Source {
 public:
  virtual ~Source() = default;
  virtual SourceKey key() const = 0;
  virtual std::unique_ptr<Running> start(SourceHost& host) const = 0;
};

template <class Msg, class F>
class EverySource final : public Source {
 public:
  EverySource(std::chrono::nanoseconds period, F f) : period_(period), f_(std::move(f)) {}
  SourceKey key() const override { return {&typeid(EverySource), std::to_string(period_.count())}; }
  std::unique_ptr<Running> start(SourceHost& host) const override {
    return host.start_timer(period_,
                            [&host, f = f_] { host.publish(box<Msg>(Msg(f(host.now())))); });
  }

 private:
  std::chrono::nanoseconds period_;
  F f_;
};

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t capacity = 1;
  std::size_t in_flight = 0;  // sent, not yet handed to the program
  bool closed = false;
  std::function<void(T)> on_item;  // UI thread only
};

}  // namespace core

// The producer's end of a channel source.
template <class T>
class Sender {
 public:
  Sender(std::shared_ptr<core::ChannelState<T>> state, std::shared_ptr<core::Poster> poster,
         std::stop_token stop)
      : state_(std::move(state)), poster_(std::move(poster)), stop_(std::move(stop)) {}

  // Waits while the channel is full; false once the source has stopped.
  bool send(T value) {
    {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait(lock, [&] { return state_->closed || state_->in_flight < state_->capacity; });
      if (state_->closed) return false;
      ++state_->in_flight;
    }
    poster_->post([state = state_, value = std::move(value)]() mutable {
      // A copy: the update this item leads to may stop the source and drop `on_item`.
      if (auto on_item = state->on_item) on_item(std::move(value));
      std::lock_guard lock(state->mutex);
      --state->in_flight;
      state->cv.notify_all();
    });
    return true;
  }
  bool stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::stop_token stop_token() const { return stop_; }

 private:
  std::shared_ptr<core::ChannelState<T>> state_;
  std::shared_ptr<core::Poster> poster_;
  std::stop_token stop_;
};

namespace core {

template <class T>
class RunningChannel final : public Running {
 public:
  RunningChannel(SourceHost& host, std::shared_ptr<ChannelState<T>> state, std::jthread thread)
      : host_(host), state_(std::move(state)), thread_(std::move(thread)) {}
  ~RunningChannel() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->cv.notify_all();
    }
    state_->on_item = nullptr;
    thread_.request_stop();
    host_.retire(std::move(thread_));
  }

 private:
  SourceHost& host_;
  std::shared_ptr<ChannelState<T>> state_;
  std::jthread thread_;
};

template <class Msg, class T, class P, class F>
class ChannelSource final : public Source {
 public:
  ChannelSource(std::string key, std::size_t capacity, P producer, F to_msg)
      : key_(std::move(key)),
        capacity_(capacity),
        producer_(std::move(producer)),
        to_msg_(std::move(to_msg)) {}
  SourceKey key() const override { return {&typeid(ChannelSource), key_}; }
  std::unique_ptr<Running> start(SourceHost& host) const override {
    auto state = std::make_shared<ChannelState<T>>();
    state->capacity = capacity_ == 0 ? 1 : capacity_;
    state->on_item = [&host, f = to_msg_](T item) {
      std::optional<Msg> m = f(std::move(item));
      if (m) host.publish(box<Msg>(std::move(*m)));
    };
    std::jthread thread(
        [state, poster = host.poster(), producer = producer_](std::stop_token stop) mutable {
          producer(Sender<T>(state, poster, std::move(stop)));
        });
    return std::make_unique<RunningChannel<T>>(host, state, std::move(thread));
  }

 private:
  std::string key_;
  std::size_t capacity_;
  P producer_;
  F to_msg_;
};

struct Listening {
  std::vector<std::shared_ptr<const EventFilter>> filters;
  std::vector<std::shared_ptr<const Source>> sources;
};

}  // namespace core

template <class Msg>
class Subscription {
 public:
  Subscription() = default;
  static Subscription none() { return {}; }

  static Subscription batch(std::vector<Subscription> subs) {
    Subscription out;
    for (auto& s : subs) {
      for (auto& f : s.parts_.filters) out.parts_.filters.push_back(std::move(f));
      for (auto& src : s.parts_.sources) out.parts_.sources.push_back(std::move(src));
    }
    return out;
  }

  // `f(event, status)` gives an optional message for every window and input event.
  template <class F>
  requires std::invocable<const F&, const Event&, Status>
  static Subscription events(F f) {
    return filter(std::make_shared<core::EventFilterFn<Msg, std::decay_t<F>>>(std::move(f)));
  }

  // `f(window, event)` for the window's own events (opened, resized, close requested, focus,
  // moved, file drags).
  template <class F>
  requires std::invocable<const F&, WindowId, const Event&>
  static Subscription window_events(F f) {
    return filter(std::make_shared<core::WindowFilterFn<Msg, std::decay_t<F>>>(std::move(f)));
  }

  // `f(event, status)` for key presses, key releases and modifier changes.
  template <class F>
  requires std::invocable<const F&, const Event&, Status>
  static Subscription keyboard(F f) {
    return filter(std::make_shared<core::KeyFilterFn<Msg, std::decay_t<F>>>(std::move(f)));
  }

  // `f(instant)` gives the message, every `period`. Keyed by the period and `F`'s type.
  template <class F, class Rep, class Period>
  requires std::invocable<const F&, Instant>
  static Subscription every(std::chrono::duration<Rep, Period> period, F f) {
    return source(std::make_shared<core::EverySource<Msg, std::decay_t<F>>>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(period), std::move(f)));
  }

  // `producer(Sender<T>)` runs on its own thread while a channel with this key (and these
  // function types) is listed; what it sends reaches `to_msg` (optional Msg) on the UI thread
  // in order, at most `capacity` items in flight. It should return once `send` gives false.
  template <class T, class P, class F>
  requires std::invocable<P&, Sender<T>> && std::invocable<const F&, T>
  static Subscription channel(std::string key, std::size_t capacity, P producer, F to_msg) {
    return source(std::make_shared<core::ChannelSource<Msg, T, std::decay_t<P>, std::decay_t<F>>>(
        std::move(key), capacity, std::move(producer), std::move(to_msg)));
  }

  const std::vector<std::shared_ptr<const core::EventFilter>>& filters() const {
    return parts_.filters;
  }
  const std::vector<std::shared_ptr<const core::Source>>& sources() const { return parts_.sources; }
  core::Listening take() && { return std::move(parts_); }

 private:
  static Subscription filter(std::shared_ptr<const core::EventFilter> f) {
    Subscription s;
    s.parts_.filters.push_back(std::move(f));
    return s;
  }
  static Subscription source(std::shared_ptr<const core::Source> src) {
    Subscription s;
    s.parts_.sources.push_back(std::move(src));
    return s;
  }

  core::Listening parts_;
};

}  // namespace toolkit
