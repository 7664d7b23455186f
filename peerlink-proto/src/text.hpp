// Text helpers for the line-based codecs (SDP, candidate lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace peerlink::proto::detail {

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
    return (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) && b2 >= 0x80 ? 3 : 0;
  }
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;    // U+205F
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// The fields of s between runs of Unicode white space.
inline std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t ws = whitespace_length(s.substr(i));
    if (ws > 0) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

// The fields of s between runs of ASCII blanks (SDP separates fields with SP).
inline std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

// Plain decimal digits (no sign) that fit in T.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(value);
}

}  // namespace peerlink::proto::detail
