// What the main window's handler files share: their log target and the visitor of
// `std::visit` made from lambdas.
#pragma once

#include <string_view>

#include "app/overloaded.hpp"

namespace zarnu::app {

inline constexpr std::string_view TARGET = "zarnu_client::app";


}  // namespace zarnu::app
