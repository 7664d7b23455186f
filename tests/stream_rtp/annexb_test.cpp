/*
 * Tests that cut an H.264 Annex B byte stream at its start codes, look for an IDR unit and rewrite
 * the stream. One table runs the three functions over the same input, so a row shows that they
 * agree on what a unit is. A second test checks by pointer that the units are views into the
 * input.
 */
#include "stream/rtp/annexb.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarnu::stream::rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each unit into its own vector, so the result compares by value with a table row.
std::vector<Bytes> units_of(const Bytes& unit) {
  std::vector<Bytes> out;
  for (const auto nal : split_annexb(unit)) out.emplace_back(nal.begin(), nal.end());
  return out;
}

struct Case {
  std::string name;
  Bytes input;
  std::vector<Bytes> units;
  // The type is the low five bits: 0x65 and 0x25 both give 5, an IDR slice, while 0x41 gives 1.
  bool keyframe;
  // Units behind 4-byte codes, with the delimiter (0x09, type 9) dropped.
  Bytes normalized;
};

TEST(AnnexB, SplitsTestsAndNormalizes) {
  const std::vector<Case> cases = {
      {"one IDR behind a 3-byte code",
       {0, 0, 1, 0x65, 0xAA},
       {{0x65, 0xAA}},
       true,
       {0, 0, 0, 1, 0x65, 0xAA}},
      {"delimiter, SPS and IDR behind 4-byte codes",
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88},
       {{0x09, 0xF0}, {0x67, 0x42}, {0x65, 0x88}},
       true,
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88}},
      {"empty first unit left out",
       {0, 0, 1, 0, 0, 1, 0x41, 0x9A},
       {{0x41, 0x9A}},
       false,
       {0, 0, 0, 1, 0x41, 0x9A}},
      {"no start code", {0x65, 0x01, 0x02, 0x03}, {}, false, {}},
      {"two bytes", {0, 1}, {}, false, {}},
      {"last unit keeps trailing zeros",
       {0, 0, 1, 0x41, 0x01, 0, 0},
       {{0x41, 0x01, 0, 0}},
       false,
       {0, 0, 0, 1, 0x41, 0x01, 0, 0}},
      {"bytes before the first code belong to no unit",
       {0x77, 0x65, 0, 0, 1, 0x41},
       {{0x41}},
       false,
       {0, 0, 0, 1, 0x41}},
      {"IDR after a non-IDR slice",
       {0, 0, 1, 0x41, 0x01, 0, 0, 1, 0x25, 0x02},
       {{0x41, 0x01}, {0x25, 0x02}},
       true,
       {0, 0, 0, 1, 0x41, 0x01, 0, 0, 0, 1, 0x25, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(units_of(c.input), c.units);
    EXPECT_EQ(has_keyframe(c.input), c.keyframe);
    EXPECT_EQ(normalize_annexb(c.input), c.normalized);
  }
}

TEST(AnnexB, UnitsAreSlicesOfTheInput) {
  const Bytes input = {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65};
  const auto nals = split_annexb(input);
  ASSERT_EQ(nals.size(), 2u);
  EXPECT_EQ(nals[0].data(), input.data() + 3);
  // The codes fill bytes 0 to 2 and 5 to 7, so the units start at 3 and 8.
  EXPECT_EQ(nals[1].data(), input.data() + 8);
}

}  // namespace
}  // namespace zarnu::stream::rtp
