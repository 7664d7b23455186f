#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::text {
namespace {

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

TEST(Utf8, DecodesScalarValuesAndRefusesMalformedSequences) {
  struct Case {
    std::string_view bytes;
    std::optional<char32_t> cp;  // none: invalid at position 0
    // Stays 0 in the invalid rows, where it is not compared.
    std::size_t len = 0;
  };
  // The last row is written as two literals because a hex escape takes in every hex digit that
  // follows: "\xC3A" would be a single escape.
  const std::vector<Case> cases = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xEF\xBF\xBE", U'\uFFFE', 3},  // a noncharacter is still a scalar value
      {"\x80", std::nullopt},          // lone continuation byte
      {"\xC0\xAF", std::nullopt},      // overlong '/'
      {"\xC1\xBF", std::nullopt},
      {"\xE0\x9F\xBF", std::nullopt},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", std::nullopt},  // overlong four-byte form
      {"\xED\xA0\x80", std::nullopt},      // surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt},
      {"\xFF", std::nullopt},
      {"\xE2\x82", std::nullopt},  // truncated
      {"\xC3"
       "A",
       std::nullopt},  // continuation missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto d = decode_utf8(c.bytes, 0);
    // Stops the test on a mismatch, so *c.cp below is read only when it holds a value.
    ASSERT_EQ(d.has_value(), c.cp.has_value());
    if (d) {
      EXPECT_EQ(d->cp, *c.cp);
      EXPECT_EQ(d->len, c.len);
    }
    // Holds because each row is a single sequence: the whole string is valid exactly when its
    // first sequence decodes.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.cp.has_value());
  }
  // A position at the end of the text gives no value, so a loop can stop on it.
  EXPECT_FALSE(decode_utf8("ab", 2));
  EXPECT_EQ(decode_utf8("a\xC3\xA9", 1)->cp, U'\u00E9');
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("ok\xC3"));
}

TEST(Utf8, ReplacesEachMaximalInvalidSubpartByOneReplacementCharacter) {
  // The views become strings because operator+ needs a string operand here.
  const auto r = [](std::string_view s) { return std::string(s); };
  struct Case {
    std::string_view bytes;
    std::string expected;
  };
  // Bytes that could begin a valid sequence are replaced together: E2 82 may start the euro sign,
  // so the pair gives one replacement. In E0 80 80 the second byte cannot follow E0, so E0 is
  // replaced alone and each 80 after it is a lone continuation byte, three in all. After F0 9F 98
  // the repair resumes at C3 and keeps the é.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\x80z", "a" + r(FFFD) + "z"},
      {"\x80\x80", r(FFFD) + r(FFFD)},
      {"\xE2\x82z", r(FFFD) + "z"},  // truncated prefix: one replacement
      {"\xF0\x9F\x98", r(FFFD)},     // truncated at the end
      {"\xF0\x9F\x98\xC3\xA9", r(FFFD) + "\xC3\xA9"},
      {"\xC0\xAF", r(FFFD) + r(FFFD)},                // C0 never starts a sequence
      {"\xE0\x80\x80", r(FFFD) + r(FFFD) + r(FFFD)},  // overlong: second byte out of range
      {"\xED\xA0\x80", r(FFFD) + r(FFFD) + r(FFFD)},  // surrogate
      {"\xF4\x90\x80\x80", r(FFFD) + r(FFFD) + r(FFFD) + r(FFFD)},
      {"\xFF"
       "a",
       r(FFFD) + "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto out = to_valid_utf8(c.bytes);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(Utf8, AppendsEveryEncodingLength) {
  std::string out;
  // Everything goes into one string, so this also shows that earlier content is kept.
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'})
    append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
}

TEST(Utf8, CountsAndCutsByScalarValues) {
  // The characters take 1, 2, 3 and 4 bytes, so the cuts below fall at 1, 3, 6 and 10. A limit
  // beyond the fourth character gives the full size.
  const std::string_view s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(count_chars(s), 4u);
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(prefix_bytes(s, 0), 0u);
  EXPECT_EQ(prefix_bytes(s, 1), 1u);
  EXPECT_EQ(prefix_bytes(s, 2), 3u);
  EXPECT_EQ(prefix_bytes(s, 3), 6u);
  EXPECT_EQ(prefix_bytes(s, 4), s.size());
  EXPECT_EQ(prefix_bytes(s, 99), s.size());
}

TEST(Properties, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                      0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    // The cast prints the code point as a number; since C++20 a char32_t cannot be streamed to a
    // char stream.
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Zero-width space, BOM and the Mongolian vowel separator are not White_Space.
  for (char32_t cp : {0x00, 0x1F, 0x41, 0x200B, 0xFEFF, 0x180E}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Properties, AlphanumericIsAlphabeticOrANumber) {
  for (char32_t cp : {U'a', U'Z', U'7', U'\u00E9', U'\u03A3', U'\u4E2D', U'\u0663' /* Nd */,
                      U'\u2160' /* Nl */, U'\u00B2' /* No */}) {
    EXPECT_TRUE(is_alphanumeric(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'_', U'-', U' ', U'.', U'\u00A0', U'\U0001F600'}) {
    EXPECT_FALSE(is_alphanumeric(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  EXPECT_TRUE(is_ascii_alphanumeric(U'q'));
  EXPECT_FALSE(is_ascii_alphanumeric(U'\u00E9'));
  // The same digit counts as alphanumeric above, but it is not ASCII.
  EXPECT_FALSE(is_ascii_alphanumeric(U'\u0663'));
}

TEST(Trim, RemovesWhiteSpaceOfAnyWidthAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"x", "x"},
      {"  x y \t\r\n", "x y"},
      {"\u00A0x\u00A0", "x"},
      {"\u3000\u2028 x \u3000", "x"},
      {"\u0085x\u205F", "x"},
      {"\u3000\u00A0 ", ""},
      {"\u00E9\u3000", "\u00E9"},          // a multi-byte letter before multi-byte space
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space stays
      {"a\u00A0b", "a\u00A0b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim(c.in), c.out);
  }
  // The result is a slice of the input.
  const std::string_view s = "\u3000abc ";
  // U+3000 takes three bytes, so the slice starts at offset 3. Since it points into the input, it
  // must not outlive it.
  EXPECT_EQ(trim(s).data(), s.data() + 3);
}

TEST(Case, LowerCasesWithTheFullUnicodeMapping) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Lower-casing cannot work one character at a time: Σ becomes ς only after a letter and at the
  // end of a word, so the two in ΣΑΣ differ. The length in bytes may change too: İ grows from two
  // to three, and the capital sharp s shrinks from three to two.
  const std::vector<Case> cases = {
      {"", ""},
      {"Stall", "stall"},
      {"CLIP 42_x", "clip 42_x"},
      {"\u00C0B\u00C9", "\u00E0b\u00E9"},              // ÀBÉ
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},    // ΣΑΣ: final sigma at the end
      {"\u03A3 \u03A3\u0391", "\u03C3 \u03C3\u03B1"},  // a lone Σ is not final
      {"\u0130", "i\u0307"},                           // İ expands to two scalar values
      {"I", "i"},                                      // not Turkish-tailored
      {"\u1E9E", "\u00DF"},                            // capital sharp s
      {"ZARNU.EXE", "zarnu.exe"},
      {"\U0001041C", "\U00010444"},  // Deseret, outside the BMP
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(to_lower(c.in), c.out);
  }
}

TEST(Case, AsciiHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("HeLLo \xC3\x89"), "hello \xC3\x89");
  EXPECT_TRUE(ascii_iequals("WWW.", "www."));
  EXPECT_FALSE(ascii_iequals("www", "www."));
  // É and é differ only in 89 against A9, which is the same 0x20 bit that separates ASCII cases. A
  // comparison that ignored this bit without checking for letters would wrongly match them.
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_TRUE(ascii_istarts_with("HTTPS://x", "https://"));
  EXPECT_FALSE(ascii_istarts_with("http", "https://"));
  EXPECT_TRUE(ascii_istarts_with("", ""));
}

}  // namespace
}  // namespace zarnu::text
