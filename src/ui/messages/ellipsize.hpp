// Cutting a text to a budget of characters for narrow places.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace zarnu::ui::messages {

// Over `budget` characters (Unicode scalar values): the first budget − 1 of them without
// trailing white space, then "…", and true. Otherwise a copy and false.
std::pair<std::string, bool> ellipsize(std::string_view text, std::size_t budget);

}  // namespace zarnu::ui::messages
