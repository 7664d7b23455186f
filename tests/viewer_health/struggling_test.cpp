// The struggling judgement over the history's newest rows, and the amber line's 45 s hold
// in virtual time.
#include <gtest/gtest.h>

#include <functional>

#include "viewer/health/struggling.hpp"

namespace zarnu::viewer::health {
namespace {

using namespace std::chrono_literals;

ViewerSecond clean() {
  ViewerSecond s;
  s.packets = s.expected = 100;
  s.frames = s.decoded = 30;
  return s;
}

// `rows` seconds; `change` alters the second numbered from 1.
HealthHistory history_of(int rows, const std::function<void(int, ViewerSecond&)>& change) {
  HealthHistory history;
  for (int second = 1; second <= rows; ++second) {
    ViewerSecond s = clean();
    // The change starts from a clean second, so a case sets just the fields it is about. The
    // number passed matches the row's own number in the history.
    change(second, s);
    history.push_second(s, {});
  }
  return history;
}

TEST(Struggling, JudgedOverTheNewestRowsWithStricterThresholdsWhileHidden) {
  struct Case {
    const char* name;
    int rows;
    std::function<void(int, ViewerSecond&)> change;
    bool hidden;  // the judgement while the line is not shown
    bool shown;   // and while it is
  };
  // While hidden the judgement looks at the newest 10 rows, while shown at up to 30 and with lower
  // limits. Of 40 rows these are 31 to 40 and 11 to 40, so a wait in second 25 counts only while
  // shown and one in second 5 not at all. With nine rows there is no judgement of trouble yet,
  // however bad they are.
  const Case cases[] = {
      {"clean", 40, [](int, ViewerSecond&) {}, false, false},
      {"nine rows of trouble", 9,
       [](int, ViewerSecond& s) {
         s.waiting_for_keyframe = true;
         s.lost = 90;
         s.dropped = 30;
       },
       false, false},
      {"three seconds waiting", 10, [](int n, ViewerSecond& s) { s.waiting_for_keyframe = n > 7; },
       true, true},
      {"one second waiting", 10, [](int n, ViewerSecond& s) { s.waiting_for_keyframe = n == 10; },
       false, true},
      {"15 % lost and late", 10,
       [](int, ViewerSecond& s) {
         // Late packets count with the lost ones here: 10 + 5 of 100 make the 15 %. A bad second
         // is judged the other way round, with recovered packets counted and late ones left out.
         s.lost = 10;
         s.late = 5;
       },
       true, true},
      {"14 % lost", 10, [](int, ViewerSecond& s) { s.lost = 14; }, false, true},
      {"7 % lost", 10, [](int, ViewerSecond& s) { s.lost = 7; }, false, false},
      {"recovered packets do not count", 10, [](int, ViewerSecond& s) { s.recovered = 60; }, false,
       false},
      {"loss where a second expects under 20", 10,
       [](int n, ViewerSecond& s) {
         s.lost = 50;
         // One second that expects under 20 is enough to set the loss aside for the whole window,
         // though the other nine lose half their packets.
         if (n == 10) s.expected = 19;
       },
       false, false},
      {"10 % of frames dropped", 10,
       [](int, ViewerSecond& s) {
         s.frames = 27;
         s.dropped = 3;
       },
       true, true},
      {"5 % of frames dropped", 10,
       [](int n, ViewerSecond& s) {
         // Odd seconds drop 3 of 30 frames and even ones none: 15 of 300 over the ten rows, which
         // is the 5 %.
         s.frames = n % 2 ? 27 : 30;
         s.dropped = n % 2 ? 3 : 0;
       },
       false, true},
      {"trouble before the newest 10 only counts while shown", 40,
       [](int n, ViewerSecond& s) { s.waiting_for_keyframe = n == 25; }, false, true},
      {"trouble before the newest 30 never counts", 40,
       [](int n, ViewerSecond& s) { s.waiting_for_keyframe = n == 5; }, false, false},
      {"no frames and few packets", 10, [](int, ViewerSecond& s) { s = ViewerSecond{}; }, false,
       false},
  };
  for (const Case& c : cases) {
    const HealthHistory history = history_of(c.rows, c.change);
    EXPECT_EQ(is_struggling(history, false), c.hidden) << c.name;
    EXPECT_EQ(is_struggling(history, true), c.shown) << c.name << " (shown)";
  }
}

TEST(StrugglingHold, OnceOnTheLineStays45SecondsHoweverTheJudgementChanges) {
  const Instant t0{};
  bool shown = false;
  std::optional<Instant> since;
  // Trouble from second 20 to 24, then clear, with one troubled pass in between.
  std::vector<int> changes;
  for (int second = 1; second <= 80; ++second) {
    const bool judged = (second >= 20 && second < 25) || second == 40;
    // shown and since carry the state from pass to pass, and the result says whether this pass
    // changed shown.
    if (hold_struggling(judged, t0 + std::chrono::seconds(second), shown, since))
      changes.push_back(second);
    // Trouble during the hold does not restart it: since stays at 20, so the line goes at 20 + 45
    // = 65. Counted from 40 it would stay until 85.
    if (second == 40) EXPECT_EQ(since, t0 + 20s);
  }
  EXPECT_EQ(changes, (std::vector<int>{20, 65}));
  EXPECT_FALSE(shown);
  EXPECT_FALSE(since);
}

TEST(StrugglingHold, TroubleLongerThanTheHoldEndsWithTheFirstClearPass) {
  const Instant t0{};
  bool shown = false;
  std::optional<Instant> since;
  std::vector<int> changes;
  for (int second = 1; second <= 90; ++second)
    if (hold_struggling(second >= 10 && second <= 70, t0 + std::chrono::seconds(second), shown,
                        since))
      changes.push_back(second);
  // The 45 s are over at 55, but the trouble lasts to 70, so the line goes at 71 without a further
  // hold.
  EXPECT_EQ(changes, (std::vector<int>{10, 71}));
}

TEST(StrugglingHold, ALineWithoutAnInstantGoesAtTheFirstClearPass) {
  bool shown = true;
  std::optional<Instant> since;
  EXPECT_TRUE(hold_struggling(false, Instant{}, shown, since));
  EXPECT_FALSE(shown);
  // The line is already gone, so another clear pass changes nothing and returns false.
  EXPECT_FALSE(hold_struggling(false, Instant{}, shown, since));
}

}  // namespace
}  // namespace zarnu::viewer::health
