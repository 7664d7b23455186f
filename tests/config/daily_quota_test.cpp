/*
 * Checks the per-day counter that limits how often something may be done, and the text that names
 * a day, using fixed days so that the clock plays no part.
 */
#include "config/daily_quota.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zarnu::config {
namespace {

using namespace std::chrono_literals;

// The counter starts full, so day 20000 is refused and left unchanged. Day 20001 restarts it and
// allows three takes, and the fourth is refused.
TEST(DailyQuota, RestartsOnANewDay) {
  struct Take {
    std::string_view today;
    bool taken;
    config::DayCount after;
  };
  config::DayCount counter{"20000", 3};
  const Take takes[] = {
      {"20000", false, {"20000", 3}}, {"20001", true, {"20001", 1}},  {"20001", true, {"20001", 2}},
      {"20001", true, {"20001", 3}},  {"20001", false, {"20001", 3}}, {"20002", true, {"20002", 1}},
  };
  for (const auto& take : takes) {
    EXPECT_EQ(config::take_daily_quota(counter, take.today, config::SUMMARY_REPORTS_PER_DAY),
              take.taken)
        << take.today;
    EXPECT_EQ(counter, take.after) << take.today;
  }

  config::DayCount uploads;  // never used: no day yet
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(config::take_daily_quota(uploads, "20001", config::DEBUG_UPLOADS_PER_DAY));
  EXPECT_FALSE(config::take_daily_quota(uploads, "20001", config::DEBUG_UPLOADS_PER_DAY));
}

TEST(DailyQuota, DayTextCountsWholeUtcDays) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  EXPECT_EQ(config::day_text(sys_days{1970y / January / 1}), "0");
  EXPECT_EQ(config::day_text(sys_days{1970y / January / 2} - 1ns), "0");
  EXPECT_EQ(config::day_text(sys_days{1970y / January / 2}), "1");
  // 2024 begins on day 19723. January and the leap February add 60, and the time of day is
  // dropped.
  EXPECT_EQ(config::day_text(sys_days{2024y / March / 1} + 23h + 59min), "19783");
  // Days before 1970 are held at "0" and not written as negative numbers.
  EXPECT_EQ(config::day_text(sys_days{1969y / December / 31}), "0");
  EXPECT_EQ(config::day_text(sys_days{1900y / January / 1}), "0");
}

}  // namespace
}  // namespace zarnu::config
