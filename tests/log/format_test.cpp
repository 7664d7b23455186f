/*
 * Checks the exact text that format_line makes from one event: time, level, target, message and
 * fields. The helper line fixes the target and, by default, the time, so expected strings can be
 * written out whole. Later tests cover two ways of escaping, one for debug fields and one for the
 * message and plain fields, and show that colour adds codes without changing the text.
 */
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace zarnu::log {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// The 12345 microseconds must appear as .012345, so the fraction has to be padded to six digits.
constexpr auto TIME = sys_days{2024y / March / 5} + 7h + 8min + 9s + 12345us;

std::string line(Level level, std::string_view message, std::vector<Field> fields,
                 std::optional<sys_time<microseconds>> time = TIME, bool colour = false) {
  return format_line({{level, "zarnu_client"}, message, fields, time}, colour);
}

TEST(FormatLine, TimeLevelTargetMessageFields) {
  EXPECT_EQ(line(Level::Info, "zarnu-client starting", {{"version", "0.108.0"}}),
            "2024-03-05T07:08:09.012345Z  INFO zarnu_client: zarnu-client starting "
            "version=0.108.0\n");
  EXPECT_EQ(line(Level::Warn, "sent", {{"bytes", 12}, {"ratio", 0.5}, {"note", "two words"}}),
            "2024-03-05T07:08:09.012345Z  WARN zarnu_client: sent bytes=12 ratio=0.5 "
            "note=two words\n");
  // An empty message must leave no second blank before the first field.
  EXPECT_EQ(line(Level::Debug, "", {{"a", 1}}),
            "2024-03-05T07:08:09.012345Z DEBUG zarnu_client: a=1\n");
  EXPECT_EQ(line(Level::Info, "m", {}, std::nullopt), "<unknown time>  INFO zarnu_client: m\n");
  // One microsecond before the epoch the count is negative, so the day has to be rounded down, not
  // towards zero, to give 1969-12-31.
  EXPECT_EQ(line(Level::Info, "m", {}, sys_days{1970y / January / 1} - 1us),
            "1969-12-31T23:59:59.999999Z  INFO zarnu_client: m\n");
  EXPECT_EQ(line(Level::Info, "m", {}, sys_days{2000y / February / 29} + 1us),
            "2000-02-29T00:00:00.000001Z  INFO zarnu_client: m\n");
}

TEST(FormatLine, LevelRightAlignedInFive) {
  const std::pair<Level, const char*> cases[] = {{Level::Error, "ERROR"},
                                                 {Level::Warn, " WARN"},
                                                 {Level::Info, " INFO"},
                                                 {Level::Debug, "DEBUG"},
                                                 {Level::Trace, "TRACE"}};
  for (const auto& [level, text] : cases)
    EXPECT_EQ(line(level, "m", {}),
              fmt::format("2024-03-05T07:08:09.012345Z {} zarnu_client: m\n", text));
}

TEST(FormatLine, DebugFieldsQuotedWithEscapes) {
  EXPECT_EQ(line(Level::Info, "open", {dbg("path", "C:\\a \"b\"\n\t\r\x01\x7f\u00e9")}),
            "2024-03-05T07:08:09.012345Z  INFO zarnu_client: open "
            "path=\"C:\\\\a \\\"b\\\"\\n\\t\\r\\u{1}\\u{7f}\u00e9\"\n");
  EXPECT_EQ(line(Level::Info, "m", {dbg("empty", "")}),
            "2024-03-05T07:08:09.012345Z  INFO zarnu_client: m empty=\"\"\n");
  // Plain fields and the message keep their line breaks; the line writers split them.
  EXPECT_EQ(line(Level::Info, "a\nb", {{"c", "d\ne"}}),
            "2024-03-05T07:08:09.012345Z  INFO zarnu_client: a\nb c=d\ne\n");
}

TEST(FormatLine, EscapedControlsKeepTheEventOnOneLine) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // The s suffix keeps the literal's length, so the text goes on past the embedded NUL. U+2027
  // lies right before the escaped U+2028 and U+2029 and must not be caught with them. The lone C2
  // byte must pass unchanged, though it only begins a sequence.
  const Case cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"nul\0bel\a bs\b del\x7f"s, "nul\\u0000bel\\u0007 bs\\u0008 del\\u007f"},
      {"nel\u0085 ls\u2028 ps\u2029 c1\u009b", "nel\\u0085 ls\\u2028 ps\\u2029 c1\\u009b"},
      // Tab and ESC stay (the sanitiser removes ESC sequences); other text is unchanged.
      {"tab\there \x1b[0m", "tab\there \x1b[0m"},
      {"C:\\new \u00e9\u2027\u202f \xc2", "C:\\new \u00e9\u2027\u202f \xc2"},
  };
  constexpr std::string_view HEAD = "2024-03-05T07:08:09.012345Z  INFO zarnu_client: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<Field> fields = {{"f", c.text}};
    const Record record{{Level::Info, "zarnu_client"}, c.text, fields, TIME};
    // The third argument turns escaping on for the message and the plain field alike; with false
    // the same record keeps its raw text.
    EXPECT_EQ(format_line(record, false, true),
              fmt::format("{}{} f={}\n", HEAD, c.escaped, c.escaped));
    EXPECT_EQ(format_line(record, false, false), fmt::format("{}{} f={}\n", HEAD, c.text, c.text));
  }
  // Debug fields escape the line separators in their own form.
  EXPECT_EQ(line(Level::Info, "m", {dbg("d", "a\u0085b\u2028c")}),
            "2024-03-05T07:08:09.012345Z  INFO zarnu_client: m d=\"a\\u{85}b\\u{2028}c\"\n");
}

TEST(FormatLine, ColourOnlyWhenAsked) {
  const auto plain = line(Level::Error, "failed", {{"code", 7}});
  const auto coloured = line(Level::Error, "failed", {{"code", 7}}, TIME, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31mERROR"), std::string::npos);
  std::string stripped;
  // Drops each colour code from ESC through its final m: i lands on the m, and the loop's
  // increment steps past it.
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b')
      i = coloured.find('m', i);
    else
      stripped += coloured[i];
  }
  EXPECT_EQ(stripped, plain);
}

}  // namespace
}  // namespace zarnu::log
