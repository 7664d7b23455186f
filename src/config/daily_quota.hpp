// Daily quotas kept in the settings file: a counter per kind of upload that restarts on
// every new day.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace zarnu::config {

inline constexpr std::uint32_t SUMMARY_REPORTS_PER_DAY = 3;
inline constexpr std::uint32_t DEBUG_UPLOADS_PER_DAY = 5;

// Whole days since 1970-01-01 00:00 UTC in decimal ("0" for any earlier time).
std::string day_text(std::chrono::system_clock::time_point now);

// On a day other than the counter's, the counter restarts at 0; then one use is taken when
// fewer than `limit` were taken that day.
bool take_daily_quota(DayCount& counter, std::string_view today, std::uint32_t limit);

}  // namespace zarnu::config
