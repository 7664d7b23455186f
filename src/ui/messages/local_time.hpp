// Local dates and clock times of the message list, memoised per minute, and the texts of
// its day lines and time column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zarnu::ui::messages {

struct LocalDate {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  bool operator==(const LocalDate&) const = default;
};

struct LocalTime {
  LocalDate date;
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  bool operator==(const LocalTime&) const = default;
};

// The local date and time of a minute since the Unix epoch; none when the date lies outside
// the calendar. Memoised per thread; the memo is emptied when it reaches 20,000 entries.
std::optional<LocalTime> local_time(std::int64_t minute);

// The minute of a time in milliseconds since the epoch, rounded towards minus infinity.
std::int64_t minute_of(std::int64_t ms);

// The day before.
LocalDate previous_day(LocalDate date);

// "Today", "Yesterday", else "Monday, 5 January" in the current year or "5 January 2024".
std::string day_text(LocalDate date, LocalDate today);

// "09:05".
std::string clock_text(const LocalTime& time);

}  // namespace zarnu::ui::messages
