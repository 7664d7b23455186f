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

// Appends the UTC time with six digits for the microseconds, so 5 microseconds past a second ends
// in ".000005Z".
void append_time(std::string& out, const Record& record) {
  if (!record.time) {
    out += "<unknown time>";
    return;
  }
  using namespace std::chrono;
  // `floor` rounds towards the earlier day even for times before 1970, which keeps the time of day
  // from going negative.
  const auto day = floor<days>(*record.time);
  const year_month_day date{day};
  const hh_mm_ss clock{*record.time - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count(), clock.subseconds().count());
}

// The length of the C1 control (U+0080 to U+009F) or line separator (U+2028, U+2029) whose
// UTF-8 form starts at `i`, and its code point; 0 when there is none.
std::size_t separator_at(std::string_view s, std::size_t i, unsigned& cp) {
  // The caller guarantees that `i` is inside `s`; the later bytes are read only after their own
  // length checks, so a sequence cut off at the end gives 0. `cp` is set only when a length is
  // returned.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b(0) == 0xC2 && i + 1 < s.size() && b(1) >= 0x80 && b(1) <= 0x9F) {
    // After the lead byte 0xC2 the second byte equals the code point: C2 85 is U+0085.
    cp = b(1);
    return 2;
  }
  if (b(0) == 0xE2 && i + 2 < s.size() && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) {
    // The last byte carries the low six bits: 0xA8 - 0x80 is 0x28, which gives U+2028.
    cp = 0x2000u | (b(2) - 0x80u);
    return 3;
  }
  return 0;
}

// Double quotes with backslash escapes; other control characters and the line separators as
// \u{hex}.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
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
      default: {
        unsigned cp = 0;
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
        } else if (const auto n = separator_at(value, i, cp); n != 0) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
          // The loop adds the remaining one, so the whole sequence is passed over.
          i += n - 1;
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

// `text` with control characters other than tab and ESC, and the line separators, written as
// \n, \r or \uXXXX; everything else as it is.
void append_escaped(std::string& out, std::string_view text) {
  // Start of the stretch not yet written. Ordinary text is appended in runs: for "a", LF, "b", the
  // LF first flushes "a", then `copied` moves to 2 and the final append writes "b".
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Apart from the ASCII controls, only 0xC2 and 0xE2 can begin something to escape, so all
    // other bytes stay in the current run.
    if (c >= 0x20 && c != 0x7f && c != 0xC2 && c != 0xE2) continue;
    unsigned cp = c;
    std::size_t n = 1;
    if (c == 0xC2 || c == 0xE2) {
      n = separator_at(text, i, cp);
      // Other characters with these lead bytes, such as the euro sign, remain in the run
      // unchanged.
      if (n == 0) continue;
    } else if (c == '\t' || c == 0x1b) {
      continue;
    }
    out.append(text.substr(copied, i - copied));
    if (cp == '\n')
      out += "\\n";
    else if (cp == '\r')
      out += "\\r";
    else
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
    i += n - 1;
    copied = i + 1;
  }
  out.append(text.substr(copied));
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

// Builds the line from left to right. The colour codes surround the time, the level and the
// target, each closed by its own reset, so the message and fields carry no colour from here.
std::string format_line(const Record& record, bool colour, bool escape_controls) {
  std::string out;
  out.reserve(64 + record.meta.target.size() + record.message.size());
  if (colour) out += DIM;
  append_time(out, record);
  if (colour) out += RESET;
  out += ' ';
  const auto name = level_name(record.meta.level);
  if (colour) out += level_colour(record.meta.level);
  // Level names must not be longer than five characters, or this unsigned subtraction would wrap.
  // "INFO" gets one space and "ERROR" none.
  out.append(5 - name.size(), ' ');
  out += name;
  if (colour) out += RESET;
  out += ' ';
  if (colour) out += DIM;
  out += record.meta.target;
  out += ':';
  if (colour) out += RESET;
  out += ' ';
  const auto append_text = [&](std::string_view text) {
    if (escape_controls)
      append_escaped(out, text);
    else
      out += text;
  };
  append_text(record.message);
  // The space after the target already separates an empty message from the first field, so that
  // field adds none.
  bool first = record.message.empty();
  for (const auto& field : record.fields) {
    if (!first) out += ' ';
    first = false;
    out += field.name;
    out += '=';
    // Quoted fields are escaped whatever `escape_controls` says; plain ones follow it.
    if (field.quoted)
      append_quoted(out, field.value);
    else
      append_text(field.value);
  }
  // Added after the escaping, so this line end stays a real one.
  out += '\n';
  return out;
}

}  // namespace zarnu::log
