/*
 * Turns minutes since the epoch into local calendar dates and clock times, and words them for the
 * message list. local_time answers from a per-thread memo; on a miss, compute splits the minute
 * into a UTC day and second, shifts them by the system's offset and has date_of refuse days
 * outside the calendar. Days are plain counts from the epoch until date_of turns them into dates.
 */
#include "ui/messages/local_time.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace zarnu::ui::messages {

namespace {

using namespace std::chrono;

constexpr std::int64_t DAY_S = 86'400;
constexpr std::size_t MEMO_LIMIT = 20'000;

constexpr std::array<const char*, 12> MONTHS{"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
// Starts with Sunday because weekday::c_encoding() is 0 for Sunday.
constexpr std::array<const char*, 7> WEEKDAYS{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// C++ division truncates towards zero, so an inexact negative quotient is lowered by one: −1 ms
// over 60,000 gives minute −1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The calendar date of a day number, when the calendar holds it.
std::optional<LocalDate> date_of(std::int64_t n) {
  constexpr std::int64_t first = sys_days(year::min() / January / 1).time_since_epoch().count();
  constexpr std::int64_t last = sys_days(year::max() / December / 31).time_since_epoch().count();
  // Has to come before the cast to int, which could cut a larger day number.
  if (n < first || n > last) return std::nullopt;
  const year_month_day ymd{sys_days(days{static_cast<int>(n)})};
  return LocalDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day())};
}

// The offset of local time from UTC at this instant, seconds; 0 when the system has none.
std::int64_t local_offset(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::optional<LocalTime> compute(std::int64_t minute) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 60;
  // Keeps the multiplication by 60 from overflowing.
  if (minute > limit || minute < -limit) return std::nullopt;
  const std::int64_t seconds = minute * 60;
  std::int64_t days = floor_div(seconds, DAY_S);
  if (!date_of(days)) return std::nullopt;
  std::int64_t second = seconds - days * DAY_S + local_offset(seconds);
  // One step is enough for an offset shorter than a day: 23:30 UTC at +3,600 s gives 84,600 +
  // 3,600 = 88,200, which becomes 1,800 on the next day, 00:30.
  if (second < 0) {
    second += DAY_S;
    --days;
  } else if (second >= DAY_S) {
    second -= DAY_S;
    ++days;
  }
  // The shift may have stepped over either end of the calendar, so the day is checked again.
  const auto date = date_of(days);
  if (!date) return std::nullopt;
  return LocalTime{*date, static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60)};
}

}  // namespace

std::optional<LocalTime> local_time(std::int64_t minute) {
  thread_local std::unordered_map<std::int64_t, LocalTime> memo;
  if (auto it = memo.find(minute); it != memo.end()) return it->second;
  const auto result = compute(minute);
  if (!result) return std::nullopt;
  if (memo.size() >= MEMO_LIMIT) memo.clear();
  memo.emplace(minute, *result);
  return result;
}

std::int64_t minute_of(std::int64_t ms) {
  return floor_div(ms, 60'000);
}

LocalDate previous_day(LocalDate date) {
  // Counting in days carries over months and years: 1 March 2024 gives 29 February.
  const sys_days d = sys_days(year{date.year} / month{date.month} / day{date.day}) - days{1};
  const year_month_day ymd{d};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

std::string day_text(LocalDate date, LocalDate today) {
  if (date == today) return "Today";
  // Comes before the year test, so on 1 January the day before still reads "Yesterday".
  if (date == previous_day(today)) return "Yesterday";
  const char* month_name = MONTHS[(date.month - 1) % 12];
  if (date.year != today.year) return fmt::format("{} {} {}", date.day, month_name, date.year);
  const weekday wd{sys_days(year{date.year} / month{date.month} / day{date.day})};
  return fmt::format("{}, {} {}", WEEKDAYS[wd.c_encoding()], date.day, month_name);
}

std::string clock_text(const LocalTime& time) {
  return fmt::format("{:02}:{:02}", time.hour, time.minute);
}

}  // namespace zarnu::ui::messages
