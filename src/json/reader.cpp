#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace zarnu::json {

namespace {

constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

}  // namespace

Reader::Reader(std::string_view text, std::size_t depth_limit)
    : text_(text), remaining_depth_(depth_limit) {}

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

Error Reader::peek_error(std::string reason) const {
  return Error::at(std::move(reason), position_of(pos_ + 1));
}

Error Reader::eof_error(std::string_view what) const {
  return Error::at(fmt::format("EOF while parsing {}", what), position_of(text_.size()));
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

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
  if (auto r = expect_literal("false"); !r) return std::unexpected(r.error());
  return false;
}

// Checks the number's grammar from pos_ and returns where it ends.
Result<std::size_t> Reader::scan_number(bool& integral, bool& negative) {
  std::size_t i = pos_;
  const std::size_t n = text_.size();
  integral = true;
  negative = false;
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

  if (integral) {
    std::uint64_t mag = 0;
    bool overflow = false;
    for (char c : digits.substr(negative ? 1 : 0)) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    if (!overflow) {
      pos_ = *end;
      if (!negative) return Number{mag};
      if (mag == 0) return Number{-0.0};
      if (mag <= (std::uint64_t{1} << 63))
        return Number{static_cast<std::int64_t>(0 - mag)};  // two's complement
    }
  }

  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  pos_ = *end;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused. Only extreme values get here, so
    // the sign of the decimal order tells the two apart.
    const std::size_t e = digits.find_first_of("eE");
    std::string_view mantissa = digits.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view ex = digits.substr(e + 1);
      const bool neg_exp = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
      for (char c : ex) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
      if (neg_exp) exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, point);
    std::string_view frac_part =
        point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    while (!int_part.empty() && int_part.front() == '0') int_part.remove_prefix(1);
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

Result<void> Reader::read_hex_escape(std::string& out) {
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
  if (cp >= 0xDC00 && cp <= 0xDFFF)
    return std::unexpected(error("lone trailing surrogate in hex escape"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
      return std::unexpected(error("lone leading surrogate in hex escape"));
    pos_ += 2;
    auto second = hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF)
      return std::unexpected(error("lone leading surrogate in hex escape"));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  text::append_utf8(out, static_cast<char32_t>(cp));
  return {};
}

Result<std::string_view> Reader::read_string(std::string& scratch) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (cur() != '"') return std::unexpected(peek_error("invalid type: expected a string"));
  ++pos_;
  const std::size_t n = text_.size();
  std::size_t run = pos_;  // start of the unescaped run being scanned
  bool escaped = false;
  for (;;) {
    // Fast scan of plain ASCII.
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (pos_ >= n) return std::unexpected(eof_error("a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(text_, pos_);
      if (len == 0) return std::unexpected(peek_error("invalid UTF-8 in string"));
      pos_ += len;
      continue;
    }
    if (c < 0x20) return std::unexpected(peek_error(std::string(CONTROL_IN_STRING)));
    if (c == '"') {
      std::string_view tail = text_.substr(run, pos_ - run);
      ++pos_;
      if (!escaped) return tail;
      scratch.append(tail);
      return std::string_view(scratch);
    }
    // Backslash.
    if (!escaped) {
      scratch.clear();
      escaped = true;
    }
    scratch.append(text_.substr(run, pos_ - run));
    ++pos_;
    if (at_end()) return std::unexpected(eof_error("a string"));
    const char e = cur();
    ++pos_;
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u':
        if (auto r = read_hex_escape(scratch); !r) return std::unexpected(r.error());
        break;
      default: return std::unexpected(error("invalid escape"));
    }
    run = pos_;
  }
}

Result<std::string> Reader::read_string() {
  std::string scratch;
  auto s = read_string(scratch);
  if (!s) return std::unexpected(s.error());
  if (s->data() == scratch.data()) return scratch;
  return std::string(*s);
}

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
  // Escapes are decoded into a scratch string only when the text has any.
  std::string scratch;
  auto s = read_string(scratch);
  if (!s) return std::unexpected(s.error());
  return {};
}

Result<void> Reader::skip_number() {
  // Exactly what read_number accepts: an integer too long for a double is refused too.
  if (auto n = read_number(); !n) return std::unexpected(n.error());
  return {};
}

Result<void> Reader::skip_value() {
  // Open containers as a stack of '[' and '{'; no recursion, no depth limit.
  std::vector<char> open;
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
      first_ = false;
      return {};
    }
  }
}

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
      std::string scratch;
      for (;;) {
        auto key = next_key(scratch);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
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
