// JSON writers: compact (no white space) and pretty (two spaces a level, LF only).
//
// Strings escape '"' and '\' with a backslash, U+0008/09/0A/0C/0D as \b \t \n \f \r
// and every other character below U+0020 as \u00xx (lower-case hex); everything else,
// the solidus and non-ASCII included, is copied as it is, except that each ill-formed
// UTF-8 sequence becomes U+FFFD, so the text is always UTF-8. Floating-point numbers are
// written in the shortest form that reads back ("1.0", "1.15"); non-finite ones as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace zarnu::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::Compact, std::size_t reserve = 128);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(std::int64_t n);
  Writer& unsigned_integer(std::uint64_t n);
  Writer& number(double d);
  Writer& number(float f);
  Writer& string(std::string_view s);
  Writer& value(const BufferedContent& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  Style style_;
  std::string out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

void append_escaped(std::string& out, std::string_view s);

}  // namespace zarnu::json
