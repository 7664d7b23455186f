// Unicode helpers over UTF-8 text: decoding, White_Space, alphanumerics, lower case.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace zarnu::text {

bool is_valid_utf8(std::string_view s);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Number of scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view s);

// Byte length of the first `n` scalar values (the whole text when it has fewer).
std::size_t prefix_bytes(std::string_view s, std::size_t n);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Alphabetic, or a number (Nd, Nl, No).
bool is_alphanumeric(char32_t cp);

inline bool is_ascii_alphanumeric(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Removes White_Space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s);

// Full Unicode lower-case mapping (not locale-tailored; final sigma in context).
std::string to_lower(std::string_view s);

// ASCII letters lower-cased, every other byte unchanged (same length).
std::string ascii_lower(std::string_view s);

bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

}  // namespace zarnu::text
