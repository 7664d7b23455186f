/*
 * Cuts text into an ordered list of plain and link segments that together cover the whole input.
 * One left-to-right walk looks for a known prefix at a permitted place, extends it to the next
 * delimiter and trims the tail. Whatever is not accepted as a link stays in the pending plain run,
 * which is written out before the next link or at the end.
 */
#include "links/links.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "text/unicode.hpp"

namespace zarnu::links {
namespace {

constexpr std::array<std::string_view, 3> PREFIXES = {"https://", "http://", "www."};

// One step of the walk; a byte that starts no valid sequence counts as one character.
text::Decoded char_at(std::string_view s, std::size_t pos) {
  if (auto d = text::decode_utf8(s, pos)) return *d;
  return {0xFFFD, 1};
}

// The character that ends just before `pos` (> 0).
char32_t char_before(std::string_view s, std::size_t pos) {
  std::size_t start = pos - 1;
  // Steps back over continuation bytes, looking at no more than four bytes in all, the longest
  // UTF-8 sequence.
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  const auto d = text::decode_utf8(s, start);
  // The decoded character must end exactly at `pos`. For 'a' followed by a stray 0x80 the walk
  // lands on 'a', which ends one byte early, so the answer is U+FFFD.
  return d && start + d->len == pos ? d->cp : 0xFFFD;
}

std::optional<std::string_view> prefix_at(std::string_view rest) {
  for (auto prefix : PREFIXES)
    if (text::ascii_istarts_with(rest, prefix)) return prefix;
  return std::nullopt;
}

bool may_precede_link(char32_t c) {
  return text::is_white_space(c) || c == '"' || c == '\'' || c == '(' || c == '<' || c == '[' ||
         c == '{';
}

bool ends_candidate(char32_t c) {
  // Closing brackets do not end a candidate, because a link may contain balanced ones;
  // trim_link_end() decides about those at the tail.
  return text::is_white_space(c) || c == '"' || c == '<' || c == '>';
}

// Drops trailing punctuation, and closing brackets that have no opening partner.
// Bracket counts are taken once and kept as characters are dropped, so the walk stays
// linear however many brackets the link ends with. The brackets are ASCII, so
// counting bytes counts characters.
std::string_view trim_link_end(std::string_view link) {
  std::size_t round_open = 0, round_close = 0, square_open = 0, square_close = 0,
              curly_open = 0, curly_close = 0;
  for (char c : link) {
    round_open += c == '(';
    round_close += c == ')';
    square_open += c == '[';
    square_close += c == ']';
    curly_open += c == '{';
    curly_close += c == '}';
  }
  while (!link.empty()) {
    std::size_t* open;
    std::size_t* close;
    switch (link.back()) {
      case '.':
      case ',':
      case ':':
      case ';':
      case '!':
      case '?':
      case '\'':
        link.remove_suffix(1);
        continue;
      case ')':
        open = &round_open, close = &round_close;
        break;
      case ']':
        open = &square_open, close = &square_close;
        break;
      case '}':
        open = &curly_open, close = &curly_close;
        break;
      default:
        return link;
    }
    if (*open >= *close) return link;
    --*close;
    link.remove_suffix(1);
  }
  return link;
}

}  // namespace

std::vector<Segment> split_links(std::string_view text) {
  std::vector<Segment> segments;
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto prefix = prefix_at(text.substr(pos));
    // A prefix in the middle of a word, as in "xwww.a.com", starts no link.
    if (prefix && (pos == 0 || may_precede_link(char_before(text, pos)))) {
      std::size_t end = pos;
      while (end < text.size()) {
        const auto c = char_at(text, end);
        if (ends_candidate(c.cp)) break;
        end += c.len;
      }
      const auto link = trim_link_end(text.substr(pos, end - pos));
      if (link.size() > prefix->size()) {
        if (pos > run_start)
          segments.push_back({SegmentKind::Text, text.substr(run_start, pos - run_start)});
        segments.push_back({SegmentKind::Link, link});
        pos += link.size();
        run_start = pos;
        continue;
      }
    }
    // Moves by whole characters, so a prefix is not tested inside a multi-byte one.
    pos += char_at(text, pos).len;
  }
  // Empty input leaves the list empty rather than holding one empty segment.
  if (run_start < text.size()) segments.push_back({SegmentKind::Text, text.substr(run_start)});
  return segments;
}

std::string href(std::string_view link) {
  if (text::ascii_istarts_with(link, "www.")) return "https://" + std::string(link);
  return std::string(link);
}

bool has_links(std::string_view text) {
  return std::ranges::any_of(split_links(text),
                             [](const Segment& s) { return s.kind == SegmentKind::Link; });
}

}  // namespace zarnu::links
