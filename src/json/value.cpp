/*
 * Builds error messages with or without a position, maps the stored variant alternative to a JSON
 * kind, and turns numbers and values into text. Both float widths share one formatting template,
 * whose double form also supplies the digits when describe() words a floating-point number.
 */
#include "json/value.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "json/error.hpp"

namespace zarnu::json {

Error Error::plain(std::string reason) {
  Error e;
  // Copied before the move below; in the opposite order the message would be taken from a
  // moved-from string.
  e.message = reason;
  e.reason = std::move(reason);
  return e;
}

Error Error::at(std::string reason, Position position) {
  Error e;
  e.message = fmt::format("{} at line {} column {}", reason, position.line, position.column);
  e.reason = std::move(reason);
  e.position = position;
  return e;
}

Error Error::located(Position position) const {
  // A position already set wins, so locating an error twice keeps the first place.
  if (this->position) return *this;
  return at(reason, position);
}

BufferedContent BufferedContent::from_number(const Number& n) {
  return std::visit([](auto v) { return BufferedContent(v); }, n);
}

Kind BufferedContent::kind() const {
  // The cases are positions in Storage, so reordering its alternatives means changing them too; 2
  // to 4 are the three number types.
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3:
    case 4: return Kind::Number;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    default: return Kind::Object;
  }
}

Number BufferedContent::number() const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::get<double>(v_);
}

namespace {

template <class F>
std::string shortest(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, end);
  // Whole values can come out without a point: 2 becomes "2.0", while "1e+20" already has an
  // exponent and stays.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string format_double(double d) { return shortest(d); }
// Formatted at float width: 0.1f gives "0.1", where widening to double first would give
// "0.10000000149011612".
std::string format_float(float f) { return shortest(f); }

// Names the kind only: a refused string may be anything the file held, a secret too.
std::string describe_string(std::string_view) {
  return "string";
}

std::string describe(const Number& number) {
  if (auto* u = std::get_if<std::uint64_t>(&number)) return fmt::format("integer `{}`", *u);
  if (auto* i = std::get_if<std::int64_t>(&number)) return fmt::format("integer `{}`", *i);
  return fmt::format("floating point `{}`", format_double(std::get<double>(number)));
}

std::string describe(const BufferedContent& value) {
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return value.as<bool>() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return describe(value.number());
    case Kind::String: return describe_string(value.as<std::string>());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "map";
}

}  // namespace zarnu::json
