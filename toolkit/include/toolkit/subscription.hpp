#pragma once
// Event sources the program listens to, asked for after every update. This first form
// knows one source: the window's events with the status the widgets gave them.

#include <toolkit/event.hpp>
#include <toolkit/message.hpp>

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace toolkit {
namespace core {

class EventFilter {
 public:
  virtual ~EventFilter() = default;
  virtual MsgPtr filter(const Event& event, Status status) const = 0;
};

template <class Msg, class F>
class EventFilterFn final : public EventFilter {
 public:
  explicit EventFilterFn(F f) : f_(std::move(f)) {}
  MsgPtr filter(const Event& event, Status status) const override {
    std::optional<Msg> m = f_(event, status);
    return m ? box<Msg>(std::move(*m)) : nullptr;
  }

 private:
  F f_;
};

}  // namespace core

template <class Msg>
class Subscription {
 public:
  Subscription() = default;
  static Subscription none() { return {}; }

  static Subscription batch(std::vector<Subscription> subs) {
    Subscription out;
    for (auto& s : subs)
      for (auto& f : s.filters_) out.filters_.push_back(std::move(f));
    return out;
  }

  // `f(event, status)` gives an optional message for every window and input event.
  template <class F>
  requires std::invocable<const F&, const Event&, Status>
  static Subscription events(F f) {
    Subscription s;
    s.filters_.push_back(std::make_shared<core::EventFilterFn<Msg, std::decay_t<F>>>(std::move(f)));
    return s;
  }

  const std::vector<std::shared_ptr<const core::EventFilter>>& filters() const { return filters_; }

 private:
  std::vector<std::shared_ptr<const core::EventFilter>> filters_;
};

}  // namespace toolkit
