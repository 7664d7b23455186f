/*
 * Drives the frame rate ladder tick by tick and checks when it moves between its rungs. A tick is
 * busy or calm: five counted busy ticks in a row step down, and a run of calm ticks as long as the
 * hold steps back up. The hold starts at 30 and doubles when a step down follows a step up too
 * soon. The ladder keeps its counters between calls, so a test may feed one pattern in several
 * pieces. The last tests cover the environment switch that prevents a ladder from being built and
 * the text shown while quality is reduced.
 */
#include "stream/adapt/ladder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zarnu::stream::adapt {
namespace {

using config::ResolutionCap;

// Steps the ladder through `pattern` ('B' busy, '.' calm); the 1-based ticks it moved on.
std::vector<int> moves(Ladder& ladder, std::string_view pattern, int first_tick = 1) {
  // The ladder's state carries over from earlier calls, while the numbering comes from first_tick:
  // pass the next tick's number to go on counting, as in moves(ladder, "BBBBB", 101), which gives
  // 105.
  std::vector<int> ticks;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (ladder.step(pattern[i] == 'B')) ticks.push_back(first_tick + static_cast<int>(i));
  return ticks;
}

// A target above 30 fps gets a second rung at 30 with the same resolution cap, even when the gain
// is one frame, as with 31. At 30 or below there is one rung and nowhere to go.
TEST(Ladder, RungsFollowTheTarget) {
  struct Case {
    std::uint32_t fps;
    std::vector<Rung> rungs;
  };
  const Case cases[] = {
      {60, {{60, ResolutionCap::P1080}, {30, ResolutionCap::P1080}}},
      {31, {{31, ResolutionCap::P1080}, {30, ResolutionCap::P1080}}},
      {30, {{30, ResolutionCap::P1080}}},
      {15, {{15, ResolutionCap::P1080}}},
  };
  for (const auto& c : cases) {
    const Ladder ladder(c.fps, ResolutionCap::P1080);
    EXPECT_EQ(ladder.rungs(), c.rungs) << c.fps;
    EXPECT_EQ(ladder.current(), c.rungs.front());
    EXPECT_EQ(ladder.hold(), 30u);
  }
}

TEST(Ladder, SingleRungNeverMoves) {
  Ladder ladder(30, ResolutionCap::Native);
  EXPECT_TRUE(moves(ladder, std::string(200, 'B') + std::string(100, '.')).empty());
  EXPECT_EQ(ladder.index(), 0u);
}

// Busy ticks count from the very first one here; the pause in counting applies after a step up, as
// FlappingDoublesTheHold shows.
TEST(Ladder, StepsDownOnTheFifthBusyTickFromTheStart) {
  Ladder ladder(60, ResolutionCap::P1440);
  EXPECT_EQ(moves(ladder, "BBBB"), std::vector<int>{});
  const auto rung = ladder.step(true);
  ASSERT_TRUE(rung);
  EXPECT_EQ(*rung, (Rung{30, ResolutionCap::P1440}));
  // On the last rung further busy ticks change nothing.
  EXPECT_TRUE(moves(ladder, std::string(50, 'B')).empty());
  EXPECT_EQ(ladder.current().fps, 30u);
}

TEST(Ladder, ACalmTickRestartsTheBusyCount) {
  Ladder ladder(60, ResolutionCap::P1080);
  // The calm fifth tick clears the four before it, so the count runs over ticks 6 to 10.
  EXPECT_EQ(moves(ladder, "BBBB.BBBBB"), std::vector<int>{10});
}

TEST(Ladder, CalmAtTheTopNeverMoves) {
  Ladder ladder(60, ResolutionCap::P1080);
  EXPECT_TRUE(moves(ladder, std::string(100, '.')).empty());
  // Calm ticks at the top leave the next busy run untouched.
  EXPECT_EQ(moves(ladder, "BBBBB", 101), std::vector<int>{105});
}

TEST(Ladder, StepsUpAfterHoldCalmTicks) {
  Ladder ladder(60, ResolutionCap::P1080);
  EXPECT_EQ(moves(ladder, "BBBBB"), std::vector<int>{5});
  // Ticks 6 to 34 are 29 calm ones, one short of the hold; the step after them is the 30th and
  // moves up.
  EXPECT_TRUE(moves(ladder, std::string(29, '.'), 6).empty());
  const auto up = ladder.step(false);
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, (Rung{60, ResolutionCap::P1080}));
  EXPECT_EQ(ladder.index(), 0u);
}

TEST(Ladder, BusyTicksOnTheLowRungRestartTheCalmRun) {
  Ladder ladder(60, ResolutionCap::P1080);
  moves(ladder, "BBBBB");
  // 30 calm ticks are counted from the last busy one.
  EXPECT_EQ(moves(ladder, "BBB" + std::string(30, '.'), 6), std::vector<int>{38});
}

// After the step up at tick 35, ticks 36 to 38 are ignored and 39 to 43 are the five that count.
// The step down at 43 comes 8 ticks after the step up, so the hold goes from 30 to 60 and the next
// climb needs 60 calm ticks.
TEST(Ladder, FlappingDoublesTheHold) {
  Ladder ladder(60, ResolutionCap::P1080);
  EXPECT_EQ(moves(ladder, "BBBBB" + std::string(30, '.')), (std::vector<int>{5, 35}));
  const int t = 35;
  // Ticks t+1..t+3 do not count; the fifth counted busy tick is t+8.
  EXPECT_EQ(moves(ladder, "BBBBBBBB", t + 1), std::vector<int>{t + 8});
  EXPECT_EQ(ladder.hold(), 60u);
  EXPECT_TRUE(moves(ladder, std::string(59, '.'), t + 9).empty());
  EXPECT_TRUE(ladder.step(false));
}

TEST(Ladder, HoldDoublesOnlyWithinSixtyTicksOfAStepUp) {
  struct Case {
    int calm_at_top;  // the step down comes calm_at_top + 5 ticks after the step up
    std::uint32_t hold;
  };
  // The step up is at tick 35. With 55 calm ticks the step down falls on 95, exactly 60 later, and
  // still doubles the hold; with 56 it falls on 96 and the hold stays at 30.
  const Case cases[] = {{55, 60}, {56, 30}};
  for (const auto& c : cases) {
    Ladder ladder(60, ResolutionCap::P1080);
    ASSERT_EQ(moves(ladder, "BBBBB" + std::string(30, '.')), (std::vector<int>{5, 35}));
    const auto down = moves(ladder, std::string(c.calm_at_top, '.') + "BBBBB", 36);
    EXPECT_EQ(down, std::vector<int>{40 + c.calm_at_top});
    EXPECT_EQ(ladder.hold(), c.hold) << c.calm_at_top;
  }
}

TEST(Ladder, HoldStopsAtFourHundredEighty) {
  Ladder ladder(60, ResolutionCap::P1080);
  moves(ladder, "BBBBB");
  std::vector<std::uint32_t> holds;
  for (int round = 0; round < 6; ++round) {
    // Back up after exactly `hold` calm ticks, then straight down again.
    moves(ladder, std::string(ladder.hold(), '.'));
    // Asserted in each round, because a ladder on the wrong rung would make the later holds
    // meaningless.
    ASSERT_EQ(ladder.index(), 0u);
    // Eight ticks: three that are ignored after the step up, then the five that step down.
    moves(ladder, "BBBBBBBB");
    ASSERT_EQ(ladder.index(), 1u);
    holds.push_back(ladder.hold());
  }
  EXPECT_EQ(holds, (std::vector<std::uint32_t>{60, 120, 240, 480, 480, 480}));
  // A long calm stretch after that does not shrink it.
  moves(ladder, std::string(480, '.'));
  // Puts the next step down more than 60 ticks after the step up, so it is not a quick return; the
  // hold then neither grows nor falls back to 30.
  moves(ladder, std::string(200, '.'));
  moves(ladder, "BBBBBBBB");
  EXPECT_EQ(ladder.hold(), 480u);
}

// The switch is on when the value is exactly "1" once surrounding white space is removed. Anything
// else, including "true", "11" and an empty value, leaves the ladder in use.
TEST(Ladder, NoAdaptSwitch) {
  struct Case {
    std::optional<std::string_view> value;
    bool built;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"1", false}, {" 1 ", false}, {"\t1\n", false},
      {"true", true},       {"0", true},  {"11", true},   {"", true},
  };
  const config::EncoderTarget target{.fps = 60, .resolution = ResolutionCap::P720};
  for (const auto& c : cases) {
    const auto ladder = Ladder::new_for(target, c.value);
    EXPECT_EQ(ladder.has_value(), c.built) << (c.value ? *c.value : "unset");
    if (ladder) {
      EXPECT_EQ(ladder->rungs(),
                (std::vector<Rung>{{60, ResolutionCap::P720}, {30, ResolutionCap::P720}}));
    }
  }
}

TEST(Ladder, NoAdaptIsReadAtEachCall) {
  // Without a second argument, new_for looks at the environment itself. The variable is removed
  // before the end so it does not reach other tests.
  const config::EncoderTarget target{.fps = 60};
  ::setenv("ZARNU_NO_ADAPT", " 1 ", 1);
  EXPECT_FALSE(Ladder::new_for(target));
  ::setenv("ZARNU_NO_ADAPT", "true", 1);
  EXPECT_TRUE(Ladder::new_for(target));
  ::unsetenv("ZARNU_NO_ADAPT");
  EXPECT_TRUE(Ladder::new_for(target));
}

// The text names just what is reduced: the rate, the resolution or both. When the current values
// equal the full ones there is no text.
TEST(GpuBusyText, Labels) {
  using C = ResolutionCap;
  struct Case {
    std::uint32_t fps;
    C cap;
    std::uint32_t full_fps;
    C full_cap;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {30, C::P1080, 60, C::P1080,
       "GPU busy: 30 fps for now, back to 60 fps when the game leaves room."},
      {60, C::P1080, 60, C::P1440,
       "GPU busy: 1080p for now, back to 1440p when the game leaves room."},
      {30, C::P720, 60, C::Native,
       "GPU busy: 720p at 30 fps for now, back to the game's own size at 60 fps when the game "
       "leaves room."},
      {60, C::P1080, 60, C::P1080, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gpu_busy_text(c.fps, c.cap, c.full_fps, c.full_cap), c.text) << c.fps;
}

TEST(GpuBusyText, ResolutionNames) {
  EXPECT_EQ(resolution_name(ResolutionCap::Native), "the game's own size");
  EXPECT_EQ(resolution_name(ResolutionCap::P1440), "1440p");
  EXPECT_EQ(resolution_name(ResolutionCap::P1080), "1080p");
  EXPECT_EQ(resolution_name(ResolutionCap::P720), "720p");
}

}  // namespace
}  // namespace zarnu::stream::adapt
