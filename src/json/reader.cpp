/*
 * Pulls values one at a time out of a JSON text held as a string_view, moving a single cursor,
 * pos_, forward. Callers either ask for typed values and walk containers with
 * begin_array/next_element or begin_object/next_key, or let read_value build a whole tree through
 * those same calls; skip_value checks a value without keeping it. The calls share first_, which
 * says whether a comma is due, remaining_depth_, which bounds nesting, and count_budget_, which
 * bounds look-ahead. Failures come back as an Error carrying a position, and finish belongs after
 * the last value to refuse leftover text.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace zarnu::json {

namespace {

constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is not a hex digit, which read_hex_escape turns into an "invalid
// escape" error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto d = text::decode_utf8(s, i);
  return d ? d->len : 0;
}

constexpr std::string_view CONTROL_IN_STRING =
    "control character (\\u0000-\\u001F) found while parsing a string";

#if defined(__SSE2__)
// Bit k set where byte k of the 16 at p is one of the bytes the caller looks for.
template <class Match>
int match_mask(const char* p, Match match) {
  // The unaligned load lets p be any address, but 16 readable bytes must follow it; callers check
  // that before each step.
  return _mm_movemask_epi8(match(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
#endif

// The first byte at or after i that ends a run of plain string text: '"', '\\', a
// control character or a non-ASCII byte; s.size() when there is none.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= s.size(); i += 16) {
    // Signed comparison: bytes from 0x80 up count as below 0x20 too.
    const int m = match_mask(s.data() + i, [&](__m128i v) {
      return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                          _mm_cmplt_epi8(v, space));
    });
    // The lowest set bit is the earliest match: a mask of 0b1000 means bytes 0 to 2 are plain and
    // the run ends at i + 3.
    if (m) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(m)));
  }
#endif
  // Finishes the last bytes that do not fill a 16-byte step, or the whole text when SSE2 is
  // absent. It must stop on the same bytes as the vector loop, or results would depend on where a
  // string lies in the text.
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return i;
}

// The first '"' or '\\' at or after i; s.size() when there is none.
std::size_t quote_or_backslash(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    const int m = match_mask(s.data() + i, [&](__m128i v) {
      return _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    });
    if (m) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(m)));
  }
#endif
  for (; i < s.size(); ++i)
    if (s[i] == '"' || s[i] == '\\') break;
  return i;
}

// Bit masks of one 64-byte block of text, bit k for byte k.
struct BlockMasks {
  // Raw positions: quotes that are escaped and brackets or commas inside strings are still set
  // here. count_elements filters them out, since that needs state from earlier blocks.
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t open = 0;   // '[' and '{'
  std::uint64_t close = 0;  // ']' and '}'
  std::uint64_t comma = 0;
};

// Reads exactly 64 bytes from p, so a shorter rest of text has to be padded by the caller. Both
// branches must yield the same masks.
BlockMasks classify_block(const char* p) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  const __m128i comma = _mm_set1_epi8(','), case_bit = _mm_set1_epi8(0x20);
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // '[' and ']' differ from '{' and '}' by the 0x20 bit alone.
    const __m128i folded = _mm_or_si128(v, case_bit);
    auto bits = [&](__m128i eq) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq))) << (16 * k);
    };
    // Quotes and commas are compared with the unfolded bytes: setting the 0x20 bit would turn the
    // control bytes 0x02 and 0x0C into '"' and ','.
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    m.open |= bits(_mm_cmpeq_epi8(folded, open));
    m.close |= bits(_mm_cmpeq_epi8(folded, close));
    m.comma |= bits(_mm_cmpeq_epi8(v, comma));
  }
#else
  for (int k = 0; k < 64; ++k) {
    const std::uint64_t bit = std::uint64_t{1} << k;
    switch (p[k]) {
      case '"':
        m.quote |= bit;
        break;
      case '\\':
        m.backslash |= bit;
        break;
      case '[':
      case '{':
        m.open |= bit;
        break;
      case ']':
      case '}':
        m.close |= bit;
        break;
      case ',':
        m.comma |= bit;
        break;
      default:
        break;
    }
  }
#endif
  return m;
}

// Bit k: the parity of the set bits 0..k.
std::uint64_t prefix_xor(std::uint64_t x) {
  // Each shift doubles the number of lower bits folded into a bit, so six steps cover all 64. With
  // quotes at bits 2 and 5 the result has bits 2, 3 and 4 set: an opening quote counts as inside
  // its string, a closing one as outside.
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace

// The look-ahead budget is twice the text length for the whole life of the reader, which keeps the
// total work of count_elements linear in the text.
Reader::Reader(std::string_view text, std::size_t depth_limit)
    : text_(text), remaining_depth_(depth_limit), count_budget_(2 * text.size()) {}

// Rescans the text from its start, so reading need not track lines; the price is time linear in
// offset. The offset is clamped first because peek_error passes pos_ + 1, which lies beyond the
// text when pos_ is at the end.
Position Reader::position_of(std::size_t offset) const {
  if (offset > text_.size()) offset = text_.size();
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

Error Reader::error(std::string reason) const { return Error::at(std::move(reason), position()); }

// Reports the byte at pos_, not yet consumed, with a column counted from 1. For "[1,x" with pos_
// at 3 the offset is 4, so the column is 4.
Error Reader::peek_error(std::string reason) const {
  return Error::at(std::move(reason), position_of(pos_ + 1));
}

// Points at the end of the text wherever pos_ stands, so callers need not move the cursor before
// reporting.
Error Reader::eof_error(std::string_view what) const {
  return Error::at(fmt::format("EOF while parsing {}", what), position_of(text_.size()));
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Decides from the first byte alone and consumes nothing but whitespace, so the matching read call
// still has to check the rest: "nope" gives Kind::Null here and fails in read_null.
Result<Kind> Reader::peek() {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("a value"));
  switch (cur()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (cur() == '-' || is_digit(cur())) return Kind::Number;
      return std::unexpected(peek_error("expected value"));
  }
}

// Leaves pos_ on the byte that differs, so "nulx" is reported at the x. What follows the word is
// not looked at: in "nullx" the x is left for the next call to refuse.
Result<void> Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return std::unexpected(eof_error("a value"));
    if (cur() != c) return std::unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

Result<void> Reader::read_null() {
  skip_ws();
  return expect_literal("null");
}

Result<bool> Reader::read_bool() {
  skip_ws();
  if (!at_end() && cur() == 't') {
    if (auto r = expect_literal("true"); !r) return std::unexpected(r.error());
    return true;
  }
  // Anything that does not start with 't' is matched against "false", so a value of another type
  // fails here with "expected ident".
  if (auto r = expect_literal("false"); !r) return std::unexpected(r.error());
  return false;
}

// Checks the number's grammar from pos_ and returns where it ends.
Result<std::size_t> Reader::scan_number(bool& integral, bool& negative) {
  std::size_t i = pos_;
  const std::size_t n = text_.size();
  integral = true;
  negative = false;
  // Moves pos_ to the offending byte before building the error, since peek_error reads the
  // position from there. On success pos_ is untouched and the caller moves it to the returned end.
  auto fail = [&](std::size_t at) -> Result<std::size_t> {
    pos_ = at;
    if (at >= n) return std::unexpected(eof_error("a value"));
    return std::unexpected(peek_error("invalid number"));
  };
  if (i < n && text_[i] == '-') {
    negative = true;
    ++i;
  }
  if (i >= n) return fail(i);
  if (text_[i] == '0') {
    ++i;
    // A leading zero must stand alone: "0", "0.5" and "0e1" pass, while "01" fails at the 1.
    if (i < n && is_digit(text_[i])) return fail(i);
  } else if (is_digit(text_[i])) {
    while (i < n && is_digit(text_[i])) ++i;
  } else {
    return fail(i);
  }
  if (i < n && text_[i] == '.') {
    integral = false;
    ++i;
    if (i >= n || !is_digit(text_[i])) return fail(i);
    while (i < n && is_digit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    integral = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n || !is_digit(text_[i])) return fail(i);
    while (i < n && is_digit(text_[i])) ++i;
  }
  return i;
}

Result<Number> Reader::read_number() {
  skip_ws();
  const std::size_t start = pos_;
  bool integral, negative;
  auto end = scan_number(integral, negative);
  if (!end) return std::unexpected(end.error());
  const std::string_view digits = text_.substr(start, *end - start);

  // Integers are accumulated exactly; going through a double would lose digits above 2^53.
  if (integral) {
    std::uint64_t mag = 0;
    bool overflow = false;
    for (char c : digits.substr(negative ? 1 : 0)) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so mag never wraps. With mag at 1844674407370955161 a last digit
      // of 5 still fits the 64-bit maximum, while for 6 the bound drops to 1844674407370955160 and
      // the number overflows.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    if (!overflow) {
      pos_ = *end;
      if (!negative) return Number{mag};
      // An integer zero has no sign, so "-0" becomes a double to keep it.
      if (mag == 0) return Number{-0.0};
      // The bound is 2^63 inclusive because the most negative int64 has that magnitude. A larger
      // negative magnitude falls through to the double conversion below.
      if (mag <= (std::uint64_t{1} << 63))
        return Number{static_cast<std::int64_t>(0 - mag)};  // two's complement
    }
  }

  // Reached by fractions, exponents and integers outside the 64-bit ranges: 18446744073709551616
  // is read as a double, not refused.
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  pos_ = *end;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused. Only extreme values get here, so
    // the sign of the decimal order tells the two apart.
    const std::size_t e = digits.find_first_of("eE");
    // Without an exponent e is npos, and substr cuts the huge length down to the end of the
    // digits.
    std::string_view mantissa = digits.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view ex = digits.substr(e + 1);
      const bool neg_exp = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
      // The cap keeps a long run of exponent digits from overflowing the long long; a billion
      // already decides the sign of the order for ordinary mantissa lengths.
      for (char c : ex) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
      if (neg_exp) exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, point);
    std::string_view frac_part =
        point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    while (!int_part.empty() && int_part.front() == '0') int_part.remove_prefix(1);
    // The order places the first nonzero digit relative to the decimal point. "1e400" gives 1 +
    // 400 = 401, so it is too large; "0.001e-400" has two zeros after the point, giving -400 - 2 =
    // -402, so it reads as zero.
    long long order;
    if (!int_part.empty()) {
      order = static_cast<long long>(int_part.size()) + exponent;
    } else {
      const std::size_t k = frac_part.find_first_not_of('0');
      if (k == std::string_view::npos) return Number{negative ? -0.0 : 0.0};
      order = exponent - static_cast<long long>(k);
    }
    if (order <= 0) return Number{negative ? -0.0 : 0.0};
    return std::unexpected(Error::at("number out of range", position_of(start + 1)));
  }
  (void)ptr;
  return Number{value};
}

Result<void> Reader::read_hex_escape(std::string* out) {
  // pos_ stands just behind "\u".
  auto hex4 = [&]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return std::unexpected(eof_error("a string"));
      const int h = hex_value(cur());
      if (h < 0) return std::unexpected(peek_error("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return v;
  };
  auto first = hex4();
  if (!first) return std::unexpected(first.error());
  std::uint32_t cp = *first;
  // A low surrogate is legal only as the second half of a pair, which is consumed below, so one
  // met first has no partner.
  if (cp >= 0xDC00 && cp <= 0xDFFF)
    return std::unexpected(error("lone trailing surrogate in hex escape"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // The length test comes first so that both index reads stay inside the text.
    if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
      return std::unexpected(error("lone leading surrogate in hex escape"));
    pos_ += 2;
    auto second = hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF)
      return std::unexpected(error("lone leading surrogate in hex escape"));
    // Each half carries 10 bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  if (out) text::append_utf8(*out, static_cast<char32_t>(cp));
  return {};
}

// Bytes from `from` to the closing quote of the string being read (escapes only shrink
// text, so this bounds what is left to decode).
std::size_t Reader::raw_string_length(std::size_t from) const {
  // The start must not lie between a backslash and the byte it escapes, or an escaped quote would
  // be taken for the end. scan_string passes the position of the backslash itself.
  std::size_t i = from;
  for (;;) {
    i = quote_or_backslash(text_, i);
    if (i >= text_.size()) return text_.size() - from;
    if (text_[i] == '"') return i - from;
    // Steps over the backslash and the byte it escapes, so \" does not end the search. This can
    // pass the end of the text, which the size check on the next round catches.
    i += 2;
  }
}

// Expects pos_ on the opening quote. Without escapes the result is a view into text_ and scratch
// is untouched; with escapes it is a view into *scratch, valid until that string changes. With a
// null scratch the same checks run, but an escaped string yields an empty view, so such callers
// must ignore the text.
Result<std::string_view> Reader::scan_string(std::string* scratch) {
  ++pos_;
  const std::size_t n = text_.size();
  std::size_t run = pos_;  // start of the unescaped run being scanned
  bool escaped = false;
  for (;;) {
    pos_ = plain_run_end(text_, pos_);
    if (pos_ >= n) return std::unexpected(eof_error("a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(text_, pos_);
      if (len == 0) return std::unexpected(peek_error("invalid UTF-8 in string"));
      // run is not moved, so valid non-ASCII text stays part of the current run and is copied
      // along with it, or not at all.
      pos_ += len;
      continue;
    }
    if (c < 0x20) return std::unexpected(peek_error(std::string(CONTROL_IN_STRING)));
    if (c == '"') {
      std::string_view tail = text_.substr(run, pos_ - run);
      ++pos_;
      if (!escaped) return tail;
      if (!scratch) return std::string_view();
      scratch->append(tail);
      return std::string_view(*scratch);
    }
    // Backslash.
    if (scratch) {
      // Clearing waits for the first escape, so strings without one leave the buffer alone. Text
      // decoded by an earlier call is dropped here.
      if (!escaped) {
        scratch->clear();
        // One allocation for the decoded text.
        scratch->reserve(pos_ - run + raw_string_length(pos_));
      }
      // Flushes the plain text before the backslash; after the escape run restarts behind it. For
      // a\nb the pieces appended are "a", the newline and then "b" as the tail.
      scratch->append(text_.substr(run, pos_ - run));
    }
    escaped = true;
    ++pos_;
    if (at_end()) return std::unexpected(eof_error("a string"));
    const char e = cur();
    ++pos_;
    char plain;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        // read_hex_escape appends the character itself, so this case skips the push_back below and
        // only restarts the run.
        if (auto r = read_hex_escape(scratch); !r) return std::unexpected(r.error());
        run = pos_;
        continue;
      default: return std::unexpected(error("invalid escape"));
    }
    if (scratch) scratch->push_back(plain);
    run = pos_;
  }
}

Result<std::string_view> Reader::read_string(std::string& scratch) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (cur() != '"') return std::unexpected(peek_error("invalid type: expected a string"));
  return scan_string(&scratch);
}

Result<std::string> Reader::read_string() {
  std::string scratch;
  auto s = read_string(scratch);
  if (!s) return std::unexpected(s.error());
  // Equal pointers mean the text was decoded into scratch, which can be returned as it is.
  // Otherwise the view points into text_ and has to be copied.
  if (s->data() == scratch.data()) return scratch;
  return std::string(*s);
}

// The depth left must stay above 0: with a limit of 3 two nested containers open and the third is
// refused. The calls that consume a closing bracket give the level back.
Result<void> Reader::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(error("recursion limit exceeded"));
  first_ = true;
  return {};
}

Result<void> Reader::begin_object() {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (cur() != '{') return std::unexpected(peek_error("expected `{`"));
  ++pos_;
  return enter();
}

Result<void> Reader::begin_array() {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (cur() != '[') return std::unexpected(peek_error("expected `[`"));
  ++pos_;
  return enter();
}

// Returns nullopt once the closing brace is consumed. Otherwise pos_ ends up behind the colon, and
// the caller must read or skip the value before calling again. The key may be a view into scratch,
// so it lasts only until scratch is reused.
Result<std::optional<std::string_view>> Reader::next_key(std::string& scratch) {
  skip_ws();
  if (first_) {
    first_ = false;
    if (at_end()) return std::unexpected(eof_error("an object"));
    if (cur() == '}') {
      ++pos_;
      ++remaining_depth_;
      return std::nullopt;
    }
  } else {
    if (at_end()) return std::unexpected(eof_error("an object"));
    if (cur() == '}') {
      ++pos_;
      ++remaining_depth_;
      return std::nullopt;
    }
    if (cur() != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (at_end()) return std::unexpected(eof_error("a value"));
    // Checked here because on the next round a brace would otherwise just be reported as a bad
    // key.
    if (cur() == '}') return std::unexpected(peek_error("trailing comma"));
  }
  if (cur() != '"') return std::unexpected(peek_error("key must be a string"));
  auto key = read_string(scratch);
  if (!key) return std::unexpected(key.error());
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("an object"));
  if (cur() != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return std::optional<std::string_view>(*key);
}

// True means an element starts at or after pos_ and must be consumed before the next call. The
// first element is not inspected, so "[,1]" returns true and the comma is refused by whichever
// call reads the value.
Result<bool> Reader::next_element() {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("a list"));
  if (cur() == ']') {
    first_ = false;
    ++pos_;
    ++remaining_depth_;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (cur() != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (cur() == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

// For callers that have taken all the elements they want: only the closing bracket is accepted.
// "]" ends the array, ",]" is a trailing comma, and a further element such as ",4]" is reported at
// the 4 as trailing characters.
Result<void> Reader::end_sequence_exact(std::size_t) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("a list"));
  if (cur() == ']') {
    first_ = false;
    ++pos_;
    ++remaining_depth_;
    return {};
  }
  if (cur() == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && cur() == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

Result<void> Reader::skip_string() {
  // Passing no scratch avoids building decoded text while escapes, control characters and UTF-8
  // are still checked.
  auto s = scan_string(nullptr);
  if (!s) return std::unexpected(s.error());
  return {};
}

std::size_t Reader::count_elements() {
  // pos_ stands just behind the opening bracket. The text is taken 64 bytes at a time:
  // strings are masked out by the parity of the unescaped quotes before them, and the
  // brackets and commas left are walked one by one.
  const std::size_t start = pos_;
  // The scan stops at the end of the text or of the budget. Without the budget, deeply nested
  // arrays would have their inner text scanned again at every level, taking quadratic time.
  const std::size_t n = std::min(text_.size(), start + count_budget_);
  auto give_up = [&] {
    // Charges the whole range when the scan fails. Returning 0 only means no reservation, so
    // giving up never affects what is parsed.
    count_budget_ -= std::min(count_budget_, n - start);
    return std::size_t{0};
  };
  auto next_non_ws = [&](std::size_t i) {
    while (i < n && is_ws(text_[i])) ++i;
    return i;
  };
  const std::size_t first = next_non_ws(start);
  if (first >= n || text_[first] == ',') return give_up();
  if (text_[first] == ']' || text_[first] == '}') {
    count_budget_ -= first - start;
    return 0;
  }
  // For "1, [2, 3], 4]" the count starts at 1, grows at the two outer commas and ends at 3; the
  // inner comma is at depth 1 and is ignored. Bracket kinds are not matched up, as the real parse
  // checks that.
  std::size_t count = 1;
  std::size_t depth = 0;
  std::uint64_t in_string = 0;     // all ones while a string runs on from the last block
  std::uint64_t escape_carry = 0;  // 1 when the block's first byte is escaped
  char tail[64];
  for (std::size_t base = start; base < n; base += 64) {
    const char* block = text_.data() + base;
    if (n - base < 64) {
      // classify_block needs 64 bytes, so a short last block is copied and padded with spaces,
      // which set no mask bit.
      std::fill(std::begin(tail), std::end(tail), ' ');
      std::copy(block, text_.data() + n, tail);
      block = tail;
    }
    const BlockMasks m = classify_block(block);
    // Each backslash not escaped itself escapes the byte after it.
    std::uint64_t escaped = escape_carry;
    escape_carry = 0;
    // Takes backslashes from the lowest up and drops those already escaped. For \\" at bits 0 to
    // 2, bit 0 escapes bit 1, which then escapes nothing, so the quote at bit 2 counts.
    for (std::uint64_t bs = m.backslash & ~escaped; bs; bs &= ~escaped) {
      const int at = std::countr_zero(bs);
      bs &= bs - 1;
      // The escaped byte is the first of the next block, and shifting by 64 would be undefined, so
      // it travels in escape_carry.
      if (at == 63)
        escape_carry = 1;
      else
        escaped |= std::uint64_t{1} << (at + 1);
    }
    // XOR with in_string flips the parity for a block that begins inside a string, so its first
    // quote closes instead of opens.
    const std::uint64_t strings = prefix_xor(m.quote & ~escaped) ^ in_string;
    in_string = 0 - (strings >> 63);
    for (std::uint64_t bits = (m.open | m.close | m.comma) & ~strings; bits; bits &= bits - 1) {
      const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(bits));
      const char c = text_[at];
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) {
          count_budget_ -= at + 1 - start;
          return count;
        }
        --depth;
      } else if (depth == 0) {  // a comma between elements: another one must follow
        const std::size_t k = next_non_ws(at + 1);
        if (k >= n || text_[k] == ',' || text_[k] == ']' || text_[k] == '}') return give_up();
        ++count;
      }
    }
  }
  return give_up();
}

// Runs the full conversion because a number can be well formed and still be refused for its size.
Result<void> Reader::skip_number() {
  // Exactly what read_number accepts: an integer too long for a double is refused too.
  if (auto n = read_number(); !n) return std::unexpected(n.error());
  return {};
}

Result<void> Reader::skip_value() {
  if (skips_within_limit_) return skip_value_within_limit();
  // SIZE_MAX puts no practical limit on nesting; the stack is kept on the heap when it grows, so
  // depth does not use up the call stack.
  return skip_value_opening(SIZE_MAX);
}

// read_value() refuses a container, empty or not, that takes the depth left to 0.
Result<void> Reader::skip_value_within_limit() {
  // With 3 levels left read_value could open two more containers, so two may be open here.
  return skip_value_opening(remaining_depth_ - 1);
}

// Alternates between reading one value and closing containers. In {"a":[1]} the brace, its key and
// the bracket are consumed first; after 1 the second phase pops both containers, and the empty
// stack ends the call. remaining_depth_ is not touched, since the containers opened here are also
// closed here.
Result<void> Reader::skip_value_opening(std::size_t max_open) {
  // Open containers as a stack of '[' and '{' (held inline while shallow); no recursion.
  std::string open;
  for (;;) {
    // A value is expected here.
    skip_ws();
    if (at_end()) return std::unexpected(eof_error("a value"));
    const char c = cur();
    bool done = true;
    switch (c) {
      case 'n':
        if (auto r = expect_literal("null"); !r) return r;
        break;
      case 't':
        if (auto r = expect_literal("true"); !r) return r;
        break;
      case 'f':
        if (auto r = expect_literal("false"); !r) return r;
        break;
      case '"':
        if (auto r = skip_string(); !r) return r;
        break;
      case '[':
        // Tested before looking for the closing bracket, so an empty container past the limit is
        // refused as well.
        if (open.size() >= max_open) return std::unexpected(peek_error("recursion limit exceeded"));
        ++pos_;
        skip_ws();
        if (!at_end() && cur() == ']') {
          ++pos_;
        } else {
          open.push_back('[');
          done = false;
        }
        break;
      case '{':
        if (open.size() >= max_open) return std::unexpected(peek_error("recursion limit exceeded"));
        ++pos_;
        skip_ws();
        if (!at_end() && cur() == '}') {
          ++pos_;
        } else {
          if (at_end()) return std::unexpected(eof_error("an object"));
          if (cur() != '"') return std::unexpected(peek_error("key must be a string"));
          if (auto r = skip_string(); !r) return r;
          skip_ws();
          if (at_end()) return std::unexpected(eof_error("an object"));
          if (cur() != ':') return std::unexpected(peek_error("expected `:`"));
          // Key and colon are consumed together with the brace, so the next round of the loop
          // finds a value just as it does in an array.
          ++pos_;
          open.push_back('{');
          done = false;
        }
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (auto r = skip_number(); !r) return r;
        } else {
          return std::unexpected(peek_error("expected value"));
        }
    }
    if (!done) continue;
    // A value ended: close containers until one wants another element.
    bool more = false;
    while (!open.empty() && !more) {
      skip_ws();
      const char top = open.back();
      if (at_end()) return std::unexpected(eof_error(top == '[' ? "a list" : "an object"));
      const char close = top == '[' ? ']' : '}';
      if (cur() == close) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (cur() != ',')
        return std::unexpected(peek_error(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      ++pos_;
      skip_ws();
      if (at_end()) return std::unexpected(eof_error("a value"));
      if (cur() == close) return std::unexpected(peek_error("trailing comma"));
      if (top == '{') {
        if (cur() != '"') return std::unexpected(peek_error("key must be a string"));
        if (auto r = skip_string(); !r) return r;
        skip_ws();
        if (at_end()) return std::unexpected(eof_error("an object"));
        if (cur() != ':') return std::unexpected(peek_error("expected `:`"));
        ++pos_;
      }
      more = true;
    }
    if (!more) {
      // The caller's container has now had an element, so its next call must expect a comma or a
      // closing bracket.
      first_ = false;
      return {};
    }
  }
}

// Recurses once per nesting level; begin_array and begin_object refuse to go past the depth limit,
// which bounds the call stack.
Result<BufferedContent> Reader::read_value_at_depth() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Null:
      if (auto r = read_null(); !r) return std::unexpected(r.error());
      return BufferedContent(nullptr);
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return BufferedContent(*b);
    }
    case Kind::Number: {
      auto n = read_number();
      if (!n) return std::unexpected(n.error());
      return BufferedContent::from_number(*n);
    }
    case Kind::String: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return BufferedContent(std::move(*s));
    }
    case Kind::Array: {
      if (auto r = begin_array(); !r) return std::unexpected(r.error());
      Array items;
      // Must come before the first next_element, because the count starts from the position just
      // behind the bracket. The cap limits how much memory one container can claim up front;
      // beyond it the vector grows as items arrive.
      items.reserve(std::min(count_elements(), RESERVE_LIMIT_BYTES / sizeof(BufferedContent)));
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto item = read_value_at_depth();
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return BufferedContent(std::move(items));
    }
    case Kind::Object: {
      if (auto r = begin_object(); !r) return std::unexpected(r.error());
      Object members;
      members.reserve(std::min(count_elements(), RESERVE_LIMIT_BYTES / sizeof(Member)));
      std::string scratch;
      for (;;) {
        auto key = next_key(scratch);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        // Copied because the view may point into scratch, which the next key can overwrite, and
        // the member needs to own its name.
        std::string name(**key);
        auto value = read_value_at_depth();
        if (!value) return value;
        members.emplace_back(std::move(name), std::move(*value));
      }
      return BufferedContent(std::move(members));
    }
  }
  return BufferedContent();
}

Result<BufferedContent> Reader::read_value() { return read_value_at_depth(); }

Result<void> Reader::finish() {
  skip_ws();
  if (!at_end()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Consumes a scalar to describe it, so its error is placed after the value, while arrays and
// objects are reported at their opening bracket without being read. A malformed scalar yields its
// own syntax error instead: "tru" is an EOF error, not a type mismatch.
Error Reader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return kind.error();
  std::string found;
  switch (*kind) {
    case Kind::Null:
      if (auto r = read_null(); !r) return r.error();
      found = "null";
      break;
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return b.error();
      found = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::Number: {
      auto n = read_number();
      if (!n) return n.error();
      found = describe(*n);
      break;
    }
    case Kind::String: {
      std::string scratch;
      auto s = read_string(scratch);
      if (!s) return s.error();
      found = describe_string(*s);
      break;
    }
    case Kind::Array:
      found = "sequence";
      return peek_error(fmt::format("invalid type: {}, expected {}", found, expected));
    case Kind::Object:
      found = "map";
      return peek_error(fmt::format("invalid type: {}, expected {}", found, expected));
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

}  // namespace zarnu::json
