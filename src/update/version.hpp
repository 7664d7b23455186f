// Version texts such as "0.108.0", read as (major, minor, patch) and compared in order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zarnu::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Trims white space, drops every leading lower-case "v", cuts at the first "-" or "+",
// and reads up to three "."-separated decimal numbers (missing minor and patch are 0,
// later pieces ignored). None when a piece is empty, not all digits, or past 64 bits.
std::optional<Version> parse_version(std::string_view text);

// True only when both texts parse and `candidate` is greater than `current`.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace zarnu::update
