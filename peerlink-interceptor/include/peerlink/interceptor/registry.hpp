// The stages of one peer connection collected by position before the connection
// exists; a position holds one stage, and a second one replaces the first with a WARN.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <peerlink/interceptor/interceptor.hpp>

namespace peerlink::interceptor::registry {

inline constexpr std::string_view TARGET = "peerlink_interceptor::registry";

class InterceptorOrder {
 public:
  enum class Builtin : std::uint8_t {
    CongestionControl,
    TwccSender,
    Pacer,
    NackResponder,
    FecEncoder,
    FecDecoder,
    NackGenerator,
    TwccReceiver,
    Rfc8888,
    ReceiverReport,
    SenderReport,
    IntervalPli,
    JitterBuffer,
  };

  constexpr InterceptorOrder(Builtin b) : builtin_(b), custom_(false), value_(0) {}
  static constexpr InterceptorOrder custom(std::uint64_t n) { return InterceptorOrder(n); }

  static constexpr InterceptorOrder CongestionControl() { return Builtin::CongestionControl; }
  static constexpr InterceptorOrder TwccSender() { return Builtin::TwccSender; }
  static constexpr InterceptorOrder Pacer() { return Builtin::Pacer; }
  static constexpr InterceptorOrder NackResponder() { return Builtin::NackResponder; }
  static constexpr InterceptorOrder FecEncoder() { return Builtin::FecEncoder; }
  static constexpr InterceptorOrder FecDecoder() { return Builtin::FecDecoder; }
  static constexpr InterceptorOrder NackGenerator() { return Builtin::NackGenerator; }
  static constexpr InterceptorOrder TwccReceiver() { return Builtin::TwccReceiver; }
  static constexpr InterceptorOrder Rfc8888() { return Builtin::Rfc8888; }
  static constexpr InterceptorOrder ReceiverReport() { return Builtin::ReceiverReport; }
  static constexpr InterceptorOrder SenderReport() { return Builtin::SenderReport; }
  static constexpr InterceptorOrder IntervalPli() { return Builtin::IntervalPli; }
  static constexpr InterceptorOrder JitterBuffer() { return Builtin::JitterBuffer; }

  // The sort key: the built-in's number, or n for Custom(n).
  constexpr std::uint64_t position() const {
    if (custom_) return value_;
    constexpr std::uint64_t NUMBERS[] = {1000, 2000, 3000,  4000,  5000,  6000, 7000,
                                         8000, 9000, 10000, 11000, 12000, 13000};
    return NUMBERS[static_cast<std::size_t>(builtin_)];
  }
  constexpr bool is_custom() const { return custom_; }
  // "NackResponder", or "Custom(3500)".
  std::string to_string() const;

  constexpr bool operator==(const InterceptorOrder& o) const { return position() == o.position(); }
  constexpr auto operator<=>(const InterceptorOrder& o) const {
    return position() <=> o.position();
  }

 private:
  constexpr explicit InterceptorOrder(std::uint64_t n)
      : builtin_(Builtin::CongestionControl), custom_(true), value_(n) {}
  Builtin builtin_;
  bool custom_;
  std::uint64_t value_;
};

// A stage type declares its qualified name, module path segments joined by "::" with
// generic arguments in angle brackets.
template <class S>
concept NamedStage = std::derived_from<S, Interceptor> && requires {
  { S::type_name() } -> std::convertible_to<std::string>;
};

// Every path (a run of ASCII letters, digits, '_' and ':') cut to its part after the
// last "::": "a::b::C<d::E>" gives "C<E>".
std::string short_type_name(std::string_view qualified);

class Registry {
 public:
  Registry() = default;
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;

  template <NamedStage S>
  Registry& add(InterceptorOrder order, std::unique_ptr<S> stage) & {
    add_named(order, short_type_name(std::string(S::type_name())), std::move(stage));
    return *this;
  }
  template <NamedStage S>
  Registry add(InterceptorOrder order, std::unique_ptr<S> stage) && {
    add_named(order, short_type_name(std::string(S::type_name())), std::move(stage));
    return std::move(*this);
  }

  std::size_t size() const { return stages_.size(); }
  // Whether a stage stands at that position.
  bool holds(InterceptorOrder order) const { return stages_.contains(order.position()); }
  // The short names by ascending position.
  std::vector<std::string> names() const;
  // The stages in ascending position; the registry is consumed.
  std::vector<std::unique_ptr<Interceptor>> take_stages() &&;

 private:
  void add_named(InterceptorOrder order, std::string name, std::unique_ptr<Interceptor> stage);

  struct Entry {
    InterceptorOrder order;
    std::unique_ptr<Interceptor> stage;
  };
  std::map<std::uint64_t, Entry> stages_;
  std::map<std::uint64_t, std::string> names_;
};

}  // namespace peerlink::interceptor::registry

namespace peerlink::interceptor {
using registry::InterceptorOrder;
using registry::Registry;
}  // namespace peerlink::interceptor
