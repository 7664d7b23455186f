// Local dates and times against GNU date, the day-line and clock texts, and ellipsize.

#include "ui/messages/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ui/messages/ellipsize.hpp"
#include "zone.hpp"

namespace zarnu::ui::messages {
namespace {

// What GNU date prints for each instant (seconds) under `zone`: "Y M D H M" lines.
std::vector<std::string> gnu_date(const std::string& zone, const std::vector<std::int64_t>& at) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's input.
  const auto input = std::filesystem::temp_directory_path() /
                     ("zarnu-local-time-" + std::to_string(::getpid()) + ".txt");
  {
    // The inner block closes the stream, and so flushes it, before the command reads the file. The
    // @ makes date take the number as seconds since the epoch.
    std::ofstream f(input);
    for (const std::int64_t s : at) f << '@' << s << '\n';
  }
  // The zone names are the test's own constants.
  const std::string command =
      "TZ='" + zone + "' date -f '" + input.string() + "' '+%Y %-m %-d %-H %-M'";
  // If the command cannot be started the list stays empty, and the caller's size check reports it.
  std::vector<std::string> lines;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    ::pclose(p);
  }
  std::filesystem::remove(input);
  return lines;
}

// Prints the fields without padding, as the %-m style of the date command does, so that the two
// can be compared as text. A missing time becomes "none", which no line of date output equals.
std::string printed(const std::optional<LocalTime>& t) {
  if (!t) return "none";
  std::ostringstream o;
  o << t->date.year << ' ' << t->date.month << ' ' << t->date.day << ' ' << t->hour << ' '
    << t->minute;
  return o.str();
}

TEST(LocalTime, AgreesWithGnuDateInSeveralZones) {
  // Minutes around DST changes, half- and quarter-hour zones, before the epoch, past 2038.
  std::vector<std::int64_t> minutes;
  for (const std::int64_t s :
       {0LL, -1LL * 60, -86'400LL * 365 * 70, 1'700'000'000LL, 1'711'846'800LL /* 2024-03-31 */,
        1'729'990'800LL /* 2024-10-27 */, 1'710'054'000LL /* 2024-03-10 */,
        1'735'689'540LL /* 2024-12-31 23:59 UTC */, 4'102'444'800LL /* 2100 */,
        -2'208'988'800LL /* 1900 */}) {
    // Three hours to either side in half-hour steps, 13 minutes for each instant. The integer
    // division drops the odd seconds of 1,700,000,000, which does no harm since the input for date
    // is computed back from these minutes.
    for (std::int64_t d = -180; d <= 180; d += 30) minutes.push_back(s / 60 + d);
  }
  std::vector<std::int64_t> seconds;
  for (const std::int64_t m : minutes) seconds.push_back(m * 60);

  for (const std::string zone : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata",
                                 "America/St_Johns", "Pacific/Chatham", "Australia/Lord_Howe",
                                 "Pacific/Kiritimati"}) {
    SCOPED_TRACE(zone);
    const auto expected = gnu_date(zone, seconds);
    // The loop below indexes `expected` by minute, so a short or empty answer has to stop the test
    // here.
    ASSERT_EQ(expected.size(), minutes.size());
    in_zone(zone, [&] {
      for (std::size_t i = 0; i < minutes.size(); ++i) {
        // local_time is given the minute and no zone. Going through several zones in one process
        // therefore also shows that a remembered result from one zone is not handed out in the
        // next.
        EXPECT_EQ(printed(local_time(minutes[i])), expected[i]) << "minute " << minutes[i];
        // A second lookup comes from the memo and is the same.
        EXPECT_EQ(printed(local_time(minutes[i])), expected[i]);
      }
    });
  }
}

TEST(LocalTime, OutsideTheCalendar) {
  in_zone("UTC", [] {
    // The extreme values must come back as "no time" and not overflow on the way to a date.
    EXPECT_EQ(local_time(std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(local_time(std::numeric_limits<std::int64_t>::min()), std::nullopt);
    // 32767-12-31 23:59 is the last minute; one day later is outside.
    const std::int64_t last_day = 11'248'737;  // days from 1970-01-01 to 32767-12-31
    EXPECT_EQ(printed(local_time(last_day * 1440 + 1439)), "32767 12 31 23 59");
    EXPECT_EQ(local_time((last_day + 1) * 1440), std::nullopt);
  });
  // Tokyo is nine hours ahead of UTC, so 23:59 on the last day is 08:59 on 1 January 32768 there.
  // The limit applies to the local date, not to the UTC one.
  in_zone("Asia/Tokyo", [] {
    // Local time moves the last UTC day into the next year: outside.
    EXPECT_EQ(local_time(11'248'737LL * 1440 + 1439), std::nullopt);
  });
}

// Rounding toward zero would put everything from -59,999 to 59,999 ms into minute 0. Flooring
// keeps each minute 60,000 ms long: -60,000 is the first millisecond of minute -1 and -60,001
// belongs to -2.
TEST(LocalTime, MinutesFloorBelowTheEpoch) {
  EXPECT_EQ(minute_of(0), 0);
  EXPECT_EQ(minute_of(59'999), 0);
  EXPECT_EQ(minute_of(-1), -1);
  EXPECT_EQ(minute_of(-60'000), -1);
  EXPECT_EQ(minute_of(-60'001), -2);
}

TEST(DayText, TodayYesterdayWeekdayAndYear) {
  const LocalDate today{2026, 12, 16};
  struct Case {
    LocalDate date;
    LocalDate today;
    const char* text;
  };
  // Today and Yesterday are decided first, by the calendar and across the ends of months and
  // years: 29 February 2024 is yesterday on 1 March. After that the year decides: the current one
  // gives the weekday without a year, another one gives the year without a weekday, even for 31
  // December 2025, less than a year back.
  const Case cases[] = {
      {{2026, 12, 16}, today, "Today"},
      {{2026, 12, 15}, today, "Yesterday"},
      {{2026, 1, 5}, today, "Monday, 5 January"},
      {{2026, 12, 14}, today, "Monday, 14 December"},
      {{2025, 12, 31}, today, "31 December 2025"},
      {{2024, 1, 5}, today, "5 January 2024"},
      {{2025, 12, 31}, {2026, 1, 1}, "Yesterday"},
      {{2024, 2, 29}, {2024, 3, 1}, "Yesterday"},
      {{2024, 2, 28}, {2024, 3, 1}, "Wednesday, 28 February"},
  };
  for (const Case& c : cases) EXPECT_EQ(day_text(c.date, c.today), c.text);
  EXPECT_EQ(clock_text({{2026, 1, 1}, 9, 5}), "09:05");
  EXPECT_EQ(clock_text({{2026, 1, 1}, 23, 59}), "23:59");
}

TEST(Ellipsize, CutsByCharacters) {
  struct Case {
    std::string text;
    std::size_t budget;
    std::string out;
    bool cut;
  };
  // The budget includes the ellipsis. With 7, six characters are kept, "hello " loses its space
  // and the result is shorter than allowed. A text that fits exactly is left alone. With a budget
  // of 0 the ellipsis still appears, unless the text is empty.
  const Case cases[] = {
      {"hello world", 7, "hello…", true},  // the trailing space goes
      {"hello world", 11, "hello world", false},
      {"hello world", 0, "…", true},
      {"ab", 1, "…", true},
      {"", 0, "", false},
      {"héllo wörld", 8, "héllo w…", true},
      {"ab\u3000cd", 4, "ab…", true},  // Unicode white space
      {"日本語のテキスト", 8, "日本語のテキスト", false},
      {"日本語のテキスト", 5, "日本語の…", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [out, cut] = ellipsize(c.text, c.budget);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(cut, c.cut);
  }
}

}  // namespace
}  // namespace zarnu::ui::messages
