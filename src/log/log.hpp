// Structured logging: level, literal target, short message, named fields.
//
//   log::warn(TARGET, "config unreadable; using defaults", {{"error", e.message}, {"path", p}});
//
// Events pass the process filter (set from the filter directives at start) and are
// handed to the installed outputs (standard output, the ring, the rolling file).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zarnu::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named value of an event. Texts are written as they are; a field made with
// `dbg` is written in double quotes with escapes.
struct Field {
  std::string_view name;
  std::string value;
  bool quoted = false;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <class T>
    requires(std::integral<T> || std::floating_point<T>)
  Field(std::string_view n, T v) : name(n), value(fmt::format("{}", v)) {}
};

inline Field dbg(std::string_view name, std::string_view value) {
  Field f(name, value);
  f.quoted = true;
  return f;
}

// True when an event of this level and target passes the process filter.
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Error, target)) event(Level::Error, target, message, {fields.begin(), fields.size()});
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Warn, target)) event(Level::Warn, target, message, {fields.begin(), fields.size()});
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Info, target)) event(Level::Info, target, message, {fields.begin(), fields.size()});
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Debug, target)) event(Level::Debug, target, message, {fields.begin(), fields.size()});
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Trace, target)) event(Level::Trace, target, message, {fields.begin(), fields.size()});
}

}  // namespace zarnu::log
