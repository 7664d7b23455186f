// The client's fixed emoji table with shortcodes and picker categories, and the text
// operations around it: shortcodes in outgoing text, search by name, the partial
// shortcode at the end of the composer, and the jumbo-emoji test of the message list.
// Everything here is pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::emoji {

// One entry of the table: the emoji as UTF-8 (variation selectors, zero-width joiners
// and regional-indicator pairs included), its lower-case shortcode and its category
// (index into CATEGORIES).
struct Emoji {
  std::string_view emoji;
  std::string_view shortcode;
  std::uint8_t category;

  bool operator==(const Emoji&) const = default;
};

// A picker category: the emoji on its tab and its name.
struct Category {
  std::string_view tab;
  std::string_view name;
};

// A further shortcode that only replace_shortcodes knows.
struct Alias {
  std::string_view alias;
  std::string_view emoji;
};

inline constexpr std::size_t EMOJI_COUNT = 288;
inline constexpr std::size_t CATEGORY_COUNT = 9;
inline constexpr std::size_t ALIAS_COUNT = 23;

// The 288 entries in their fixed order; the entries of a category stand together, the
// categories in index order.
extern const std::array<Emoji, EMOJI_COUNT> EMOJIS;

// The nine picker categories by index: Smileys, Hands and people, Hearts, Animals, Food
// and drink, Games and activities, Objects and nature, Symbols, Flags.
extern const std::array<Category, CATEGORY_COUNT> CATEGORIES;

extern const std::array<Alias, ALIAS_COUNT> ALIASES;

// A character of a shortcode: "a" to "z", "0" to "9", "_", "+", "-".
constexpr bool is_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

// The text with every known shortcode between colons outside links (table shortcodes
// first, then aliases) replaced by its emoji.
std::string replace_shortcodes(std::string_view text);

// The entries whose shortcode starts with the normalised query, in table order, then
// those that contain it elsewhere, in table order. The query is trimmed, stripped of
// leading and trailing colons, ASCII-lower-cased and has spaces turned into "_"; an
// empty normalised query matches every entry.
std::vector<Emoji> search(std::string_view query);

// A partial shortcode at the end of a text: the name after the colon (a view into the
// text) and the colon's byte position.
struct Partial {
  std::string_view name;
  std::size_t colon;

  bool operator==(const Partial&) const = default;
};

// The partial shortcode that ends the text: after its last ":" at least 2 name
// characters and nothing else, the colon first in the text or after white space.
std::optional<Partial> trailing_shortcode(std::string_view text);

// The text up to the colon of its trailing partial shortcode followed by `emoji`; the
// text unchanged when it has none.
std::string complete(std::string_view text, std::string_view emoji);

// True when the text holds 1 to 8 emoji and nothing but white space besides.
bool is_jumbo(std::string_view text);

// True for a code point that can start an emoji.
bool is_emoji_base(char32_t cp);

}  // namespace zarnu::emoji
