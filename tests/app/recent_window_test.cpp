#include "app/recent_window.hpp"

#include <gtest/gtest.h>

namespace zarnu::app {
namespace {
namespace recent_window_test {

using std::chrono::seconds;
const RecentWindow::Instant T0 = RecentWindow::Instant{} + std::chrono::hours(1);

TEST(RecentWindowTest, FiveWithin120SecondsSpeakOnceOnly) {
  RecentWindow w;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(w.push(T0 + seconds(i * 30)));
  EXPECT_TRUE(w.push(T0 + seconds(120)));  // exactly 120 s after the first still counts
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(w.push(T0 + seconds(121 + i)));
}

TEST(RecentWindowTest, InstantsOlderThan120SecondsAreForgotten) {
  RecentWindow w;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(w.push(T0 + seconds(i)));
  EXPECT_FALSE(w.push(T0 + seconds(121)));  // the first has dropped out: four remain
  EXPECT_FALSE(w.push(T0 + seconds(300)));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(w.push(T0 + seconds(300 + i)));
  EXPECT_TRUE(w.push(T0 + seconds(304)));
}

}  // namespace recent_window_test
}  // namespace
}  // namespace zarnu::app
