// A strict pull reader over UTF-8 JSON text.
//
// The caller walks the value: peek() names the kind of the next value, the read_*
// calls consume scalars, begin_object()/next_key() and begin_array()/next_element()
// walk containers. Containers opened through the reader count against the nesting
// limit (the outermost counts as level 1; opening level `depth_limit` fails with
// "recursion limit exceeded"); skip_value() passes over a value of any depth without
// recursion and without that limit. Errors carry "at line L column C", the column
// counting bytes up to and including the offending one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace zarnu::json {

class Reader {
 public:
  static constexpr std::size_t DEPTH_LIMIT = 128;
  // The most a reader of containers reserves ahead from count_elements().
  static constexpr std::size_t RESERVE_LIMIT_BYTES = std::size_t{4} << 20;

  explicit Reader(std::string_view text, std::size_t depth_limit = DEPTH_LIMIT);

  // Skips white space and names the kind of the value that starts there.
  Result<Kind> peek();

  Result<void> read_null();
  Result<bool> read_bool();
  Result<Number> read_number();
  Result<std::string> read_string();
  // The string's text: a view of the input when it holds no escape, else of `scratch`.
  Result<std::string_view> read_string(std::string& scratch);

  Result<void> begin_object();
  // The next member's key (its ':' consumed), or none once the closing '}' is consumed.
  Result<std::optional<std::string_view>> next_key(std::string& scratch);

  Result<void> begin_array();
  // True when another element follows; false once the closing ']' is consumed.
  Result<bool> next_element();
  // After the elements a fixed-length form wants: the closing ']', or a refusal of
  // what stands there ("trailing comma", "trailing characters"). `wanted` is unused
  // here; it keeps the signature shared with BufferedSource.
  Result<void> end_sequence_exact(std::size_t wanted);

  // Just inside a container opened by begin_array() or begin_object(): how many
  // elements or members it holds, by a quick scan of its brackets, strings and commas
  // (the values themselves are checked when they are read). 0 when that scan finds the
  // container unclosed or a comma without an element, or when this reader's scans would
  // pass twice the length of its text in all.
  std::size_t count_elements();

  Result<void> skip_value();
  // As skip_value(), but refused where read_value() would meet the nesting limit; the
  // refusal's text and position need not be read_value()'s.
  Result<void> skip_value_within_limit();
  // While on, skip_value() refuses as skip_value_within_limit() does: a value this reader
  // takes is then one read_value() would take too.
  void keep_skips_within_limit(bool on) { skips_within_limit_ = on; }
  // The next value as a BufferedContent, under the nesting limit.
  Result<BufferedContent> read_value();

  // Only white space may follow the value.
  Result<void> finish();

  // "invalid type: <found>, expected <expected>" for the value at the reader; a
  // scalar is consumed to be named. A syntax fault in it is returned instead.
  Error invalid_type(std::string_view expected);

  // An error at the current position (just behind what was consumed).
  Error error(std::string reason) const;
  Position position() const { return position_of(pos_); }
  Position position_of(std::size_t offset) const;
  std::size_t offset() const { return pos_; }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char cur() const { return text_[pos_]; }
  void skip_ws();
  Error peek_error(std::string reason) const;  // at the byte the reader looks at
  Error eof_error(std::string_view what) const;
  Result<void> expect_literal(std::string_view word);
  Result<void> enter();
  // The string at pos_ (its opening quote), decoded into `scratch` when it has escapes;
  // with no scratch only checked.
  Result<std::string_view> scan_string(std::string* scratch);
  std::size_t raw_string_length(std::size_t from) const;
  Result<void> skip_string();
  Result<void> skip_number();
  Result<std::size_t> scan_number(bool& integral, bool& negative);
  Result<void> read_hex_escape(std::string* out);
  Result<BufferedContent> read_value_at_depth();
  // skip_value() opening at most `max_open` containers at once.
  Result<void> skip_value_opening(std::size_t max_open);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t remaining_depth_;
  std::size_t count_budget_;  // bytes count_elements() may still scan
  bool first_ = false;  // just inside '{' or '[', before the first member or element
  bool skips_within_limit_ = false;
};

}  // namespace zarnu::json
