// Structured logging: level, literal target, short message, named fields.
//
//   log::warn(TARGET, "config unreadable; using defaults", {{"error", e.message}, {"path", p}});
//
// Events pass the process filter (set from the filter directives at start) and are
// handed to the installed outputs (standard output, the ring, the rolling file).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  requires(std::integral<T> || std::floating_point<T>) Field(std::string_view n, T v)
      : name(n), value(fmt::format("{}", v)) {}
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
  if (enabled(Level::Error, target))
    event(Level::Error, target, message, {fields.begin(), fields.size()});
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Warn, target))
    event(Level::Warn, target, message, {fields.begin(), fields.size()});
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Info, target))
    event(Level::Info, target, message, {fields.begin(), fields.size()});
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Debug, target))
    event(Level::Debug, target, message, {fields.begin(), fields.size()});
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Trace, target))
    event(Level::Trace, target, message, {fields.begin(), fields.size()});
}

// ---- Filter directives -------------------------------------------------------------

// The environment variable holding the filter directives.
inline constexpr const char* FILTER_VARIABLE = "ZARNU_LOG";

// The most verbose level a directive lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5
};

// `target=level`, or a bare `level` (empty target) that sets the default.
struct Directive {
  std::string target;
  LevelFilter level;
  bool operator==(const Directive&) const = default;
};

struct FilterError {
  std::string message;
};

// Directives in the form "level,target=level,...". An event is recorded when its level
// is within the level of the directive with the longest target that is a prefix of the
// event's target on "::" boundaries; without one, within the default (Off when no bare
// level is given). For the same target the last directive counts.
class Filter {
 public:
  // Any invalid directive refuses the whole text.
  static std::expected<Filter, FilterError> parse(std::string_view text);
  // info; zarnu_client at debug; the GPU layers and the text layout at warn.
  static Filter defaults();
  // The value of the filter variable (nullptr when unset): its directives when it is
  // valid UTF-8, not blank and every directive is valid; otherwise `defaults()`.
  static Filter from_variable(const char* value);
  // `from_variable` with the process's ZARNU_LOG.
  static Filter from_env();

  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // as given
  std::vector<Directive> by_length_;   // one per target, longest target first
  LevelFilter max_ = LevelFilter::Off;
  void index();
};

// ---- Lines and outputs -------------------------------------------------------------

struct Metadata {
  Level level;
  std::string_view target;
};

struct Record {
  Metadata meta;
  std::string_view message;
  std::span<const Field> fields;
  // UTC; none when the clock could not be read.
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> time;
};

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// One event as one line ending in LF: time ("YYYY-MM-DDTHH:MM:SS.ffffffZ" or "<unknown time>"),
// the level right-aligned in five characters, "target: ", the message, then " name=value"
// per field. Line breaks inside the message or a plain field are kept, unless
// `escape_controls`: then control characters other than tab and ESC, and the line separators
// U+0085, U+2028 and U+2029, are written as "\n", "\r" or "\u" and four hexadecimal digits,
// so that the event stays one line.
std::string format_line(const Record& record, bool colour, bool escape_controls = false);

// Where formatted events go. Outputs are called from any thread, one whole event at a time.
class Output {
 public:
  virtual ~Output() = default;
  // Filter on top of the process filter.
  virtual bool accepts(const Metadata&) const { return true; }
  // Whether `write` receives the line with colour codes.
  virtual bool coloured() const { return false; }
  // Whether `write` receives the line with control characters escaped (see `format_line`).
  virtual bool escapes_controls() const { return false; }
  // One whole formatted event; never fails towards the caller.
  virtual void write(std::string_view line) = 0;
};

// Standard output, one event per write under a lock. A line that cannot be written (a closed
// pipe, a full non-blocking descriptor) is dropped.
std::unique_ptr<Output> make_stdout_output(bool colour);

// Colour codes for standard output unless NO_COLOR holds a non-empty value.
bool stdout_colour_from_env();

// Installs the process-wide filter and outputs (in the order events reach them); replaces
// what was installed before. Until the first call nothing is recorded.
void install(Filter filter, std::vector<std::unique_ptr<Output>> outputs);

}  // namespace zarnu::log
