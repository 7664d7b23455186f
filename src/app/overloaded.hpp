// The visitor of `std::visit` made from lambdas, one per alternative.
#pragma once

namespace zarnu::app {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace zarnu::app
