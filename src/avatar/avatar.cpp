#include "avatar/avatar.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace zarnu::avatar {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<toolkit::Color> accent_color(const std::optional<std::string>& stored) {
  if (!stored || stored->size() != 7) return std::nullopt;
  for (const Accent& accent : ACCENTS) {
    if (!text::ascii_iequals(*stored, accent.value)) continue;
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint8_t>(hex_digit(accent.value[i]) * 16 +
                                       hex_digit(accent.value[i + 1]));
    };
    return toolkit::Color::rgb8(byte(1), byte(3), byte(5));
  }
  return std::nullopt;
}

std::string initial(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return "?";
  const auto first = text::decode_utf8(trimmed, 0);
  if (!first) return std::string(trimmed.substr(0, 1));
  const char32_t cp = first->cp;
  std::string out;
  if (cp >= 'a' && cp <= 'z') {
    out.push_back(static_cast<char>(cp - 'a' + 'A'));
  } else if (cp > 0xB4) {
    icu::UnicodeString u(static_cast<UChar32>(cp));
    u.toUpper(icu::Locale::getRoot());
    u.toUTF8String(out);
  } else {
    text::append_utf8(out, cp);
  }
  return out;
}

toolkit::Color placeholder_color(std::int64_t user_id) {
  // Only the lowest three bits of |id| × 5 matter, so the wrap of the product is harmless.
  const std::uint64_t magnitude =
      user_id < 0 ? ~static_cast<std::uint64_t>(user_id) + 1 : static_cast<std::uint64_t>(user_id);
  return PLACEHOLDER_COLORS[(magnitude * 5) % 8];
}

}  // namespace zarnu::avatar
