/*
 * Tests how one encoder bitrate is derived from a cap, a share and an estimate per viewer, and
 * when a new value is applied. The setters only move the target; maybe_change() compares it with
 * the current rate and takes it over if the move is large enough, or reaches the cap, and a second
 * has passed since the last change. Time is an argument, so the tests choose it freely.
 */
#include "stream/tx/bitrate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zarnu::stream::tx::bitrate {
namespace {

using namespace std::chrono_literals;

const Instant T0{};

UserId user(std::int64_t id) {
  return UserId{id};
}

TEST(BitrateTarget, CapAndShareAreHeldInRange) {
  BitrateTarget t(800'000);
  EXPECT_EQ(t.cap(), MIN_CAP);
  EXPECT_EQ(t.current(), MIN_CAP);
  t.set_cap(1'000'000);
  EXPECT_EQ(t.cap(), MIN_CAP);
  t.set_cap(20'000'000);
  EXPECT_EQ(t.cap(), 20'000'000u);
  t.set_share(1.5f);
  EXPECT_EQ(t.share(), 1.0f);
  t.set_share(-0.2f);
  EXPECT_EQ(t.share(), 0.0f);
  // NaN fails every comparison, so a plain clamp would let it through and spoil each later
  // product; the share must stay a number in range.
  t.set_share(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(t.share(), 0.0f);
  EXPECT_EQ(t.target(), MIN_TARGET) << "no share still leaves the floor";
}

TEST(BitrateTarget, TargetIsTheSmallestEstimateTimesTheShare) {
  struct Case {
    const char* name;
    std::uint32_t cap;
    std::vector<std::uint32_t> estimates;
    float share;
    std::uint32_t want;
  };
  // The target is the smaller of the cap and the lowest estimate, times the share, then raised to
  // a floor. The floor is MIN_TARGET or the lowest estimate if that is smaller, but an estimate of
  // 0 does not lower it. So 2,500,000 at 0.5 gives 1,250,000, while 300,000 at 0.1 gives 30,000
  // and is raised to 300,000.
  const std::vector<Case> cases = {
      {"two viewers, half share", 16'000'000, {4'000'000, 2'500'000}, 0.5f, 1'250'000},
      {"a tenth hits the floor", 16'000'000, {4'000'000, 2'500'000}, 0.1f, MIN_TARGET},
      {"no estimates: the cap", 10'000'000, {}, 1.0f, 10'000'000},
      {"no estimates: cap times share", 10'000'000, {}, 0.3f, 3'000'000},
      {"an estimate above the cap", 5'000'000, {9'000'000}, 1.0f, 5'000'000},
      {"a zero estimate", 5'000'000, {0}, 1.0f, MIN_TARGET},
      // A link that carries less than the floor takes the floor down with it.
      {"a link below the floor", 5'000'000, {300'000, 2'000'000}, 1.0f, 300'000},
      {"a link below the floor, a tenth", 5'000'000, {300'000}, 0.1f, 300'000},
      {"a link just above the floor, a tenth", 5'000'000, {700'000}, 0.1f, MIN_TARGET},
  };
  for (const auto& c : cases) {
    BitrateTarget t(c.cap);
    for (std::size_t i = 0; i < c.estimates.size(); ++i)
      t.set_estimate(user(static_cast<std::int64_t>(i + 1)), c.estimates[i]);
    t.set_share(c.share);
    EXPECT_EQ(t.target(), c.want) << c.name;
  }
}

TEST(BitrateTarget, EstimatesAreReplacedAndRemovedByViewer) {
  BitrateTarget t(16'000'000);
  t.set_estimate(user(1), 3'000'000);
  t.set_estimate(user(2), 5'000'000);
  t.set_estimate(user(1), 7'000'000);
  // Viewer 1's second estimate replaced its first; had the 3,000,000 stayed, it would still be the
  // smallest.
  EXPECT_EQ(t.target(), 5'000'000u);
  t.remove_estimate(user(2));
  EXPECT_EQ(t.target(), 7'000'000u);
  t.remove_estimate(user(1));
  // Removing a viewer that has no estimate changes nothing.
  t.remove_estimate(user(9));
  EXPECT_EQ(t.target(), 16'000'000u);
}

TEST(BitrateTarget, SmallMovesAreNotAppliedUnlessTheyReachTheCap) {
  BitrateTarget t(20'000'000);
  t.set_estimate(user(1), 10'000'000);
  auto first = t.maybe_change(T0);
  ASSERT_TRUE(first.changed);
  EXPECT_EQ(first.target, 10'000'000u);

  t.set_estimate(user(1), 9'500'000);  // 5 %
  EXPECT_FALSE(t.maybe_change(T0 + 5s).changed);
  EXPECT_EQ(t.current(), 10'000'000u);

  t.set_estimate(user(1), 8'900'000);  // 11 %
  // The refused call at this same instant did not start a new one-second wait; only an applied
  // change does.
  EXPECT_EQ(t.maybe_change(T0 + 5s).target, 8'900'000u);
  EXPECT_EQ(t.current(), 8'900'000u);

  // 5 % up, but exactly the cap.
  t.set_cap(9'300'000);
  t.remove_estimate(user(1));
  const auto to_cap = t.maybe_change(T0 + 10s);
  EXPECT_TRUE(to_cap.changed);
  EXPECT_EQ(t.current(), 9'300'000u);
  EXPECT_FALSE(t.maybe_change(T0 + 20s).changed) << "the target is the current rate";
}

TEST(BitrateTarget, ChangesAreAWholeSecondApart) {
  BitrateTarget t(20'000'000);
  t.set_estimate(user(1), 10'000'000);
  ASSERT_TRUE(t.maybe_change(T0 + 10s).changed);
  t.set_estimate(user(1), 12'000'000);  // 20 % up
  EXPECT_FALSE(t.maybe_change(T0 + 10s + 999ms).changed);
  EXPECT_FALSE(t.maybe_change(T0 + 9s).changed) << "a clock that went back";
  // Exactly one second is enough, counted from the change at 10 s and not from the refused calls.
  const auto later = t.maybe_change(T0 + 11s);
  EXPECT_TRUE(later.changed);
  EXPECT_EQ(later.target, 12'000'000u);
}

}  // namespace
}  // namespace zarnu::stream::tx::bitrate
