// The pull interface of Reader over a BufferedContent, which it uses up: strings and
// nested values are moved out as they are read. Errors carry no position; the caller
// that knows where in the text the value came from adds one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace zarnu::json {

class BufferedSource {
 public:
  explicit BufferedSource(BufferedContent& root) : cur_(&root) {}

  Result<Kind> peek() { return cur_->kind(); }
  Result<void> read_null();
  Result<bool> read_bool();
  Result<Number> read_number();
  Result<std::string> read_string();
  Result<std::string_view> read_string(std::string& scratch);

  Result<void> begin_object();
  Result<std::optional<std::string_view>> next_key(std::string& scratch);
  Result<void> begin_array();
  Result<bool> next_element();
  // Inside a container just opened: how many elements or members it holds.
  std::size_t count_elements() const;
  // Surplus elements: "invalid length N, expected M elements in sequence".
  Result<void> end_sequence_exact(std::size_t wanted);

  Result<void> skip_value() { return {}; }
  Result<BufferedContent> read_value() { return std::move(*cur_); }

  Error invalid_type(std::string_view expected);
  Error error(std::string reason) const { return Error::plain(std::move(reason)); }

 private:
  struct Frame {
    BufferedContent* container;
    std::size_t next;
  };
  Error wrong(std::string_view expected) { return invalid_type(expected); }

  BufferedContent* cur_;
  std::vector<Frame> frames_;
};

}  // namespace zarnu::json
