// What the main window's handler files share: their log target and the visitor of
// `std::visit` made from lambdas.
#pragma once

#include <string_view>

namespace zarnu::app {

inline constexpr std::string_view TARGET = "zarnu_client::app";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace zarnu::app
