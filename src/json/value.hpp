// BufferedContent: a JSON value held in memory, objects as ordered member lists with
// repeated keys kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarnu::json {

class BufferedContent;
using Array = std::vector<BufferedContent>;
using Member = std::pair<std::string, BufferedContent>;
using Object = std::vector<Member>;

// A JSON number as read: an integer without a minus sign up to 2^64-1 is U64, a
// negative integer down to -2^63 is I64, every other number is F64.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

class BufferedContent {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  BufferedContent() : v_(nullptr) {}
  BufferedContent(std::nullptr_t) : v_(nullptr) {}
  BufferedContent(bool b) : v_(b) {}
  BufferedContent(std::uint64_t n) : v_(n) {}
  BufferedContent(std::int64_t n) : v_(n) {}
  BufferedContent(double d) : v_(d) {}
  BufferedContent(std::string s) : v_(std::move(s)) {}
  BufferedContent(const char* s) : v_(std::string(s)) {}
  BufferedContent(Array a) : v_(std::move(a)) {}
  BufferedContent(Object o) : v_(std::move(o)) {}
  static BufferedContent from_number(const Number& n);

  Kind kind() const;
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  T& as() {
    return std::get<T>(v_);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v_);
  }
  // The number alternatives as a Number; only valid when kind() is Kind::Number.
  Number number() const;

  Storage& storage() { return v_; }
  const Storage& storage() const { return v_; }

  bool operator==(const BufferedContent&) const = default;

 private:
  Storage v_;
};

// How refusals name a value: "null", "boolean `true`", "integer `5`",
// "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe(const BufferedContent& value);
std::string describe(const Number& number);
std::string describe_string(std::string_view s);

// Shortest text that reads back to the same double; whole numbers keep ".0".
std::string format_double(double d);
std::string format_float(float f);

}  // namespace zarnu::json
