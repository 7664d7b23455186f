/*
 * Runs a table of press sequences through the click counter and compares the count returned for
 * each press with the one listed beside it. The presses of a case share one counter and must run
 * in order, as each answer depends on what came before.
 */
#include "click_counter.hpp"

#include <gtest/gtest.h>

namespace toolkit::core {
namespace {

TEST(ClickCounterTest, CountsTheSecondQuickPressOfOneButtonInOnePlace) {
  struct Press {
    MouseButton button;
    Point where;
    std::int64_t at_ms;
    int clicks;
  };
  const struct {
    const char* name;
    std::vector<Press> presses;
  } cases[] = {
      {"double", {{MouseButton::Left, {10, 10}, 0, 1}, {MouseButton::Left, {11, 9}, 300, 2}}},
      {"too slow", {{MouseButton::Left, {10, 10}, 0, 1}, {MouseButton::Left, {10, 10}, 401, 1}}},
      {"too far", {{MouseButton::Left, {10, 10}, 0, 1}, {MouseButton::Left, {15, 10}, 100, 1}}},
      {"other button",
       {{MouseButton::Left, {10, 10}, 0, 1}, {MouseButton::Right, {10, 10}, 100, 1}}},
      {"third starts over",
       {{MouseButton::Left, {10, 10}, 0, 1},
        {MouseButton::Left, {10, 10}, 100, 2},
        {MouseButton::Left, {10, 10}, 200, 1},
        {MouseButton::Left, {10, 10}, 300, 2}}},
      {"clock backwards",
       {{MouseButton::Left, {10, 10}, 500, 1}, {MouseButton::Left, {10, 10}, 100, 1}}},
  };
  for (const auto& c : cases) {
    // A new counter per case, so no press leaks into the next. With 400 and 4, a gap of 300 ms
    // still pairs while 401 does not, and a shift of 5 is too far.
    ClickCounter counter(400, 4);
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      const Press& p = c.presses[i];
      EXPECT_EQ(counter.press(p.button, p.where, p.at_ms), p.clicks) << c.name << " #" << i;
    }
  }
}

}  // namespace
}  // namespace toolkit::core
