/*
 * Appends JSON text to one output string as the caller walks a value. Separators come from two
 * pieces of state: a stack with one flag per open container, telling whether it already holds an
 * item, and a flag set between a key and its value. Scalars and opening brackets pass through
 * before_value(), which consults both. Begin and end calls must balance, and inside an object
 * key() must come before each value; none of this is checked here.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "text/utf8.hpp"

namespace zarnu::json {

namespace {

// Bytes of the ill-formed sequence at s[i] that one U+FFFD stands for: the longest start
// of a well-formed sequence found there, at least one byte.
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a sequence, so they are
  // replaced one at a time.
  const std::size_t want = (b0 >= 0xC2 && b0 <= 0xDF)   ? 2
                           : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                           : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                                        : 1;
  std::size_t len = 1;
  while (len < want && i + len < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + len]);
    unsigned char lo = 0x80, hi = 0xBF;
    // Only the second byte has narrower bounds: they exclude overlong forms (E0, F0), surrogates
    // (ED) and values above U+10FFFF (F4). ED A0 80 therefore stops at length 1 and yields three
    // U+FFFD in all, while E2 82 before a letter yields one for both bytes.
    if (len == 1) {
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) break;
    ++len;
  }
  return len;
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes accepted but not yet copied; they are appended in one piece when something
  // needs replacing, and at the end.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (auto d = text::decode_utf8(s, i)) {
        i += d->len;
        continue;
      }
      out.append(s.substr(run, i - run));
      out.append("\xEF\xBF\xBD");  // U+FFFD
      i += ill_formed_length(s, i);
      run = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.substr(run, i - run));
    // The next run starts behind the escaped byte, which the switch writes from its saved value.
    run = ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

Writer::Writer(Style style, std::size_t reserve) : style_(style) { out_.reserve(reserve); }

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  // key() has already written the comma and indentation for this member, so its value adds
  // neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;  // top level
  if (has_items_.back()) out_.push_back(',');
  // For [1,2] the first element finds false and sets it; the second finds true and writes the
  // comma.
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent(has_items_.size());
}

Writer& Writer::key(std::string_view name) {
  // Needs an open object, since back() on an empty stack is undefined.
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent(has_items_.size());
  append_escaped(out_, name);
  out_.append(style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  // Read before the pop discards it. After the pop the stack size is the parent's depth, which
  // lines the bracket up with the line that opened it; an empty container stays "{}" on one line.
  const bool items = has_items_.back();
  has_items_.pop_back();
  if (items && style_ == Style::Pretty) newline_indent(has_items_.size());
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  const bool items = has_items_.back();
  has_items_.pop_back();
  if (items && style_ == Style::Pretty) newline_indent(has_items_.size());
  out_.push_back(']');
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  before_value();
  // The longest result, "-9223372036854775808", takes 20 characters, so the conversion cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::number(double d) {
  // Must come before before_value(): null() calls that itself, and a second call would write an
  // extra comma.
  if (!std::isfinite(d)) return null();
  before_value();
  out_.append(format_double(d));
  return *this;
}

Writer& Writer::number(float f) {
  if (!std::isfinite(f)) return null();
  before_value();
  out_.append(format_float(f));
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
  return *this;
}

Writer& Writer::value(const BufferedContent& v) {
  switch (v.kind()) {
    case Kind::Null: return null();
    case Kind::Bool: return boolean(v.as<bool>());
    case Kind::Number:
      // Integers keep their own type; passing them through double would lose digits above 2^53.
      if (v.is<std::uint64_t>()) return unsigned_integer(v.as<std::uint64_t>());
      if (v.is<std::int64_t>()) return integer(v.as<std::int64_t>());
      return number(v.as<double>());
    case Kind::String: return string(v.as<std::string>());
    case Kind::Array:
      begin_array();
      // Recurses once per nesting level, so stack use grows with the depth of the value.
      for (const auto& item : v.as<Array>()) value(item);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const auto& [k, item] : v.as<Object>()) {
        key(k);
        value(item);
      }
      return end_object();
  }
  return *this;
}

}  // namespace zarnu::json
