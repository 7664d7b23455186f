// Shortcodes, search, the trailing partial shortcode and jumbo emoji.
#include "emoji/emoji.hpp"

#include "links/links.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace zarnu::emoji {

namespace {

// Tries the table before the aliases and takes the first exact, case-sensitive match. Both are
// scanned linearly.
std::optional<std::string_view> lookup(std::string_view name) {
  for (const auto& e : EMOJIS)
    if (e.shortcode == name) return e.emoji;
  for (const auto& a : ALIASES)
    if (a.alias == name) return a.emoji;
  return std::nullopt;
}

// Copies the segment byte by byte, which leaves multi-byte UTF-8 intact because no byte of such a
// character equals ":". With "a:b:tada:" the first colon finds the unknown name "b", so only that
// colon is copied. The colon after "b" then opens "tada", giving "a:b🎉".
void replace_in_plain(std::string_view seg, std::string& out) {
  std::size_t i = 0;
  while (i < seg.size()) {
    const char c = seg[i];
    if (c != ':' || i + 1 == seg.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < seg.size() && is_name_char(static_cast<unsigned char>(seg[end]))) ++end;
    // Needs at least one name character and a closing colon, so "::" and an unfinished ":tada"
    // stay as typed.
    if (end > i + 1 && end < seg.size() && seg[end] == ':') {
      if (const auto hit = lookup(seg.substr(i + 1, end - i - 1))) {
        out.append(*hit);
        // The closing colon is consumed and cannot open another shortcode: ":x:v:" becomes "❌v:".
        i = end + 1;
        continue;
      }
    }
    // No shortcode here: keep the colon; the closing colon may open the next one.
    out.push_back(':');
    ++i;
  }
}

}  // namespace

std::string replace_shortcodes(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return std::string(text);
  std::string out;
  // Only a hint, as the result can outgrow the text: ":v:" is 3 bytes, its emoji with U+FE0F 6.
  out.reserve(text.size());
  for (const auto& seg : links::split_links(text)) {
    // Links are copied verbatim, so a colon pair inside an address is not replaced.
    if (seg.kind == links::SegmentKind::Link || seg.piece.find(':') == std::string_view::npos)
      out.append(seg.piece);
    else
      replace_in_plain(seg.piece, out);
  }
  return out;
}

std::vector<Emoji> search(std::string_view query) {
  std::string_view q = text::trim(query);
  while (!q.empty() && q.front() == ':') q.remove_prefix(1);
  while (!q.empty() && q.back() == ':') q.remove_suffix(1);
  std::string norm = text::ascii_lower(q);
  for (char& c : norm)
    if (c == ' ') c = '_';

  std::vector<Emoji> out;
  // For "heart" this pass yields heart_eyes, heart, heartbeat and heartpulse; the second begins
  // with smiling_face_with_three_hearts.
  for (const auto& e : EMOJIS)
    if (e.shortcode.starts_with(norm)) out.push_back(e);
  if (norm.empty()) return out;
  // Excluding prefix matches keeps entries of the first pass from appearing twice.
  for (const auto& e : EMOJIS)
    if (!e.shortcode.starts_with(norm) && e.shortcode.find(norm) != std::string_view::npos)
      out.push_back(e);
  return out;
}

std::optional<Partial> trailing_shortcode(std::string_view text) {
  // Using the last colon means a finished ":tada:" has an empty name and gives no partial.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(colon + 1);
  if (name.size() < 2) return std::nullopt;
  for (char c : name)
    if (!is_name_char(static_cast<unsigned char>(c))) return std::nullopt;
  // Keeps times such as "12:30" from counting, since "2" stands before the colon.
  if (colon > 0) {
    // The character before the colon: step back over continuation bytes.
    std::size_t start = colon - 1;
    while (start > 0 && colon - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const auto prev = text::decode_utf8(text, start);
    // The decoded character must end exactly at the colon; otherwise the bytes between are stray.
    if (!prev || start + prev->len != colon || !text::is_white_space(prev->cp)) return std::nullopt;
  }
  return Partial{name, colon};
}

// The partial name is not looked up: "hi :tad" with 🎉 gives "hi 🎉", whatever was typed after the
// colon.
std::string complete(std::string_view text, std::string_view emoji) {
  const auto partial = trailing_shortcode(text);
  if (!partial) return std::string(text);
  std::string out(text.substr(0, partial->colon));
  out.append(emoji);
  return out;
}

namespace {

constexpr bool is_regional_indicator(char32_t cp) {
  return cp >= 0x1F1E6 && cp <= 0x1F1FF;
}

// Variation selectors, skin-tone modifiers and tag characters: part of the emoji before.
constexpr bool is_extender(char32_t cp) {
  return cp == 0xFE0E || cp == 0xFE0F || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
         (cp >= 0xE0020 && cp <= 0xE007F);
}

}  // namespace

bool is_jumbo(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  // The next code point without consuming it; none at the end or on invalid UTF-8.
  const auto peek = [&]() { return text::decode_utf8(text, i); };
  while (i < text.size()) {
    const auto d = peek();
    // The peeks further down merely stop at invalid UTF-8; the next round then ends here.
    if (!d) return false;
    i += d->len;
    const char32_t cp = d->cp;
    if (text::is_white_space(cp)) continue;
    if (++count > 8) return false;

    // Must come before the is_emoji_base test, whose widest range includes these code points: a
    // flag would otherwise count as two.
    if (is_regional_indicator(cp)) {
      if (const auto next = peek(); next && is_regional_indicator(next->cp)) i += next->len;
      continue;
    }
    // Keycaps: the character, an optional U+FE0F, then a required U+20E3. Plain digits such as
    // "123" therefore fail.
    if (cp == '#' || cp == '*' || (cp >= '0' && cp <= '9')) {
      auto next = peek();
      if (next && next->cp == 0xFE0F) {
        i += next->len;
        next = peek();
      }
      if (!next || next->cp != 0x20E3) return false;
      i += next->len;
      continue;
    }
    if (!is_emoji_base(cp)) return false;
    // Absorbs the rest of a sequence without counting it. The pirate flag 1F3F4 200D 2620 FE0F
    // passes through the joiner and the extender branch and counts once.
    while (const auto next = peek()) {
      if (is_extender(next->cp)) {
        i += next->len;
      } else if (next->cp == 0x200D) {
        i += next->len;
        const auto joined = peek();
        // A joiner with no emoji after it rejects the whole text.
        if (!joined || !is_emoji_base(joined->cp)) return false;
        i += joined->len;
      } else {
        break;
      }
    }
  }
  // Empty or all-white-space text is not jumbo.
  return count > 0;
}

bool is_emoji_base(char32_t cp) {
  switch (cp) {
    case 0x00A9:
    case 0x00AE:
    case 0x203C:
    case 0x2049:
    case 0x2122:
    case 0x2139:
    case 0x2328:
    case 0x23CF:
    case 0x24C2:
    case 0x25B6:
    case 0x25C0:
    case 0x2B50:
    case 0x2B55:
    case 0x3030:
    case 0x303D:
    case 0x3297:
    case 0x3299:
      return true;
    default:
      break;
  }
  const auto in = [cp](char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; };
  // A new table emoji must start inside these ranges or the cases above, or is_jumbo rejects it.
  return in(0x231A, 0x231B) || in(0x25AA, 0x25AB) || in(0x2934, 0x2935) || in(0x2194, 0x2199) ||
         in(0x21A9, 0x21AA) || in(0x23E9, 0x23F3) || in(0x23F8, 0x23FA) || in(0x25FB, 0x25FE) ||
         in(0x2600, 0x27BF) || in(0x2B05, 0x2B07) || in(0x2B1B, 0x2B1C) || in(0x1F000, 0x1FAFF);
}

}  // namespace zarnu::emoji
