// What the feature messages share: the bases of the many messages that carry one text or
// nothing, and the wrapper that makes a variant of alternatives a feature's message type.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarnu::app {

struct Text {
  std::string text;
};
struct None {};

// A feature's message: one of its alternatives. Any alternative converts, named exactly,
// so `login::Msg(login::LoginSubmitted{})` needs no overload resolution over all of them.
template <class... A>
struct FeatureMsg {
  using Variant = std::variant<A...>;
  template <class T>
  static constexpr bool is_alternative = (std::is_same_v<T, A> || ...);

  template <class T>
  requires is_alternative<std::remove_cvref_t<T>> FeatureMsg(T&& v)
      : value(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}

  Variant value;
};

}  // namespace zarnu::app
