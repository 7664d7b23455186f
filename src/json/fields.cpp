#include "json/fields.hpp"

namespace zarnu::json {

std::string expected_one_of(std::span<const std::string_view> words) {
  if (words.empty()) return "no variants";
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

}  // namespace zarnu::json
