/*
 * Helpers over UTF-8 bytes, holding no state between calls. Validation, repair and trimming step
 * through the text with decode_utf8, while counting and prefix cutting only tell lead bytes from
 * continuation bytes and so rely on valid input. ICU supplies the character properties and the
 * lower-casing of non-ASCII text; the ascii_ functions work byte by byte without it.
 */
#include "text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zarnu::text {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = decode_utf8(s, i);
    if (!d) return false;
    i += d->len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (auto d = decode_utf8(bytes, i)) {
      out.append(bytes.substr(i, d->len));
      i += d->len;
      continue;
    }
    // Skip the maximal prefix of a would-be sequence, as decoders that substitute do.
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // At least one byte is skipped, so the loop always advances. E2 82 41 skips two bytes, giving
    // one U+FFFD and then "A"; ED A0 80 stops at skip 1 because A0 is above 9F, and the two
    // leftover continuation bytes each give their own U+FFFD.
    std::size_t skip = 1;
    const std::size_t want = (b0 >= 0xC2 && b0 <= 0xDF)   ? 2
                            : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                            : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                                         : 1;
    while (skip < want && i + skip < bytes.size() &&
           (static_cast<unsigned char>(bytes[i + skip]) & 0xC0) == 0x80) {
      // Stop where the prefix can no longer start a valid sequence.
      const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      if (skip == 1 && ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F) ||
                        (b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)))
        break;
      ++skip;
    }
    append_utf8(out, 0xFFFD);
    i += skip;
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Tested on a lead byte before counting it, so the cut never splits a character: "aéb" with
      // n = 2 passes "a" and both bytes of "é", then returns 3 at "b".
      if (n == 0) return i;
      --n;
    }
    ++i;
  }
  return s.size();
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto d = decode_utf8(s, begin);
    if (!d || !is_white_space(d->cp)) break;
    begin += d->len;
  }
  // The back scan steps over continuation bytes to a lead byte and never passes begin. For "x"
  // followed by U+3000 (E3 80 80), start goes from 3 to 1, the decoded length 3 reaches end, and
  // end becomes 1.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = decode_utf8(s, start);
    if (!d || start + d->len != end || !is_white_space(d->cp)) break;
    end = start;
  }
  // A view into the caller's bytes, valid only as long as they are.
  return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  // Pure ASCII needs no round trip through UTF-16. In the ICU path the byte length may change, and
  // the root locale keeps "I" mapping to "i" whatever the user's language.
  if (ascii) return ascii_lower(s);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace zarnu::text
