/*
 * Counts uses per day in a counter the caller owns, comparing days as text for equality.
 */
#include "config/daily_quota.hpp"

namespace zarnu::config {

std::string day_text(std::chrono::system_clock::time_point now) {
  const auto days = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
  return std::to_string(days < 0 ? 0 : days);
}

bool take_daily_quota(DayCount& counter, std::string_view today, std::uint32_t limit) {
  if (counter.day != today) {
    counter.day = today;
    counter.count = 0;
  }
  // With a limit of 3, the fourth call returns false and count stays 3.
  if (counter.count >= limit) return false;
  ++counter.count;
  return true;
}

}  // namespace zarnu::config
