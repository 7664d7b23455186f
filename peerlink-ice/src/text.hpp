// Text helpers of the candidate line and the server URLs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace peerlink::ice::detail {

// Length in bytes of the Unicode White_Space character (UTF-8) at the start of s, or 0.
inline std::size_t whitespace_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<std::uint8_t>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<std::uint8_t>(s[1]);
  const auto b2 = static_cast<std::uint8_t>(s[2]);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  }
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;    // U+205F
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Length of the white-space character that ends s, or 0.
inline std::size_t trailing_whitespace_length(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (whitespace_length(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}
inline bool is_trailing_whitespace(std::string_view s) {
  return trailing_whitespace_length(s) > 0;
}

inline bool contains_whitespace(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (whitespace_length(s.substr(i)) > 0) return true;
  }
  return false;
}

}  // namespace peerlink::ice::detail
