/*
 * Turns version texts into number triples so that versions are ordered by number and not as text:
 * 1.10.0 is newer than 1.9.0.
 */
#include "update/version.hpp"

#include <array>
#include <charconv>

#include "text/unicode.hpp"

namespace zarnu::update {

namespace {

std::optional<std::uint64_t> read_number(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A number past 64 bits makes from_chars report an out-of-range error, so such a piece is
  // refused rather than wrapped.
  if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = text::trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  // Without either sign find_first_of gives npos and substr keeps the whole text; "v1.4-rc1"
  // becomes "1.4" and reads as 1, 4, 0.
  text = text.substr(0, text.find_first_of("-+"));

  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t dot = text.find('.');
    auto number = read_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    parts[i] = *number;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  return a && b && *a > *b;
}

}  // namespace zarnu::update
