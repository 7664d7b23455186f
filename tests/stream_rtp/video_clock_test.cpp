/*
 * Tests the two steps that give a video picture its 32-bit RTP stamp: a start offset taken from
 * the wall clock, and a 90 kHz count added to it. The first picture gets the offset itself. After
 * that the order of calls matters, because a stamp that would not move ahead becomes the last one
 * plus one.
 */
#include "stream/rtp/video_clock.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zarnu::stream::rtp {
namespace {

using std::chrono::system_clock;

TEST(VideoClock, TheOffsetSpreadsTheSubSecondOfTheWallClock) {
  const auto at = [](std::int64_t ns) {
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(ns)));
  };
  // A time before the epoch gives 0, not a wrapped value.
  EXPECT_EQ(VideoClock::offset_at(at(-1'000)), 0u);
  EXPECT_EQ(VideoClock::offset_at(at(0)), 0u);
  // Whole seconds do not count.
  EXPECT_EQ(VideoClock::offset_at(at(1'700'000'000'000'000'001)), 2'654'435'761u);
  // On a 100-ns grid: the count of 100-ns units times 3,450,571,044, wrapped.
  const std::uint64_t units = 1'234'567;
  // The factor is 100 times 2,654,435,761 cut to 32 bits, since one unit is 100 ns.
  EXPECT_EQ(VideoClock::offset_at(at(1'700'000'000'000'000'000 + units * 100)),
            static_cast<std::uint32_t>(units * 3'450'571'044u));
}

TEST(VideoClock, StampsCountNinetyKilohertzFromTheFirstPicture) {
  struct Case {
    const char* name;
    std::uint32_t offset;
    // Times become ticks by 9 / 1000, rounded down: 10,333,333 after the first gives 92,999, and
    // the offset of 1000 makes it 93,999.
    std::vector<std::int64_t> times;  // 100 ns
    std::vector<std::uint32_t> stamps;
  };
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  const std::vector<Case> cases = {
      {"one second, then a frame at 30 fps",
       1000,
       {5'000'000, 15'000'000, 15'333'333},
       {1000, 91'000, 93'999}},
      {"the same time twice", 7, {100, 100, 100}, {7, 8, 9}},
      {"a time before the first counts as no time", 50, {1'000'000, 0, 2'000'000}, {50, 51, 9'050}},
      {"a stamp behind the last one",
       0,
       {0, 10'000'000, 9'000'000, 10'000'000},
       {0, 90'000, 90'001, 90'002}},
      {"around 32 bits", 0xFFFF'FFF0u, {0, 10'000}, {0xFFFF'FFF0u, 74}},
      // Saturated without overflow; its 32 bits read as behind the first stamp.
      {"the widest time span", 3, {MIN, MAX}, {3, 4}},
      {"ten hours and more, cut to 32 bits", 0, {0, 4'000'000'000'000}, {0, 1'640'261'632}},
  };
  for (const auto& c : cases) {
    // A new clock for each row, since next() depends on the first time and the last stamp.
    VideoClock clock(c.offset);
    std::vector<std::uint32_t> got;
    for (const auto t : c.times) got.push_back(clock.next(t));
    EXPECT_EQ(got, c.stamps) << c.name;
  }
}

}  // namespace
}  // namespace zarnu::stream::rtp
