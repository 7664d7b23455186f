// The line format shared by every output.
#include <iterator>

#include "log/log.hpp"

namespace zarnu::log {
namespace {

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view DIM = "\x1b[2m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

void append_time(std::string& out, const Record& record) {
  if (!record.time) {
    out += "<unknown time>";
    return;
  }
  using namespace std::chrono;
  const auto day = floor<days>(*record.time);
  const year_month_day date{day};
  const hh_mm_ss clock{*record.time - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count(), clock.subseconds().count());
}

// Double quotes with backslash escapes; other control characters as \u{hex}.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (const char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

std::string format_line(const Record& record, bool colour) {
  std::string out;
  out.reserve(64 + record.meta.target.size() + record.message.size());
  if (colour) out += DIM;
  append_time(out, record);
  if (colour) out += RESET;
  out += ' ';
  const auto name = level_name(record.meta.level);
  if (colour) out += level_colour(record.meta.level);
  out.append(5 - name.size(), ' ');
  out += name;
  if (colour) out += RESET;
  out += ' ';
  if (colour) out += DIM;
  out += record.meta.target;
  out += ':';
  if (colour) out += RESET;
  out += ' ';
  out += record.message;
  bool first = record.message.empty();
  for (const auto& field : record.fields) {
    if (!first) out += ' ';
    first = false;
    out += field.name;
    out += '=';
    if (field.quoted)
      append_quoted(out, field.value);
    else
      out += field.value;
  }
  out += '\n';
  return out;
}

}  // namespace zarnu::log
