/*
 * Checks how an avatar's look is derived from user data: an accent text gives a colour or nothing,
 * a name gives an initial, and an id gives a placeholder colour.
 */
#include "avatar/avatar.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarnu::avatar {
namespace {

TEST(AvatarAccent, OnlyTheEightValuesInAnyCaseGiveAColour) {
  EXPECT_EQ(accent_color(std::string("#34d399")), toolkit::Color::hex(0x34D399));
  EXPECT_EQ(accent_color(std::string("#E2E8F0")), toolkit::Color::hex(0xE2E8F0));
  EXPECT_EQ(accent_color(std::string("mint")), std::nullopt);
  EXPECT_EQ(accent_color(std::string("#123456")), std::nullopt);
  EXPECT_EQ(accent_color(std::string("#34D3990")), std::nullopt);
  EXPECT_EQ(accent_color(std::nullopt), std::nullopt);
}

TEST(AvatarInitial, FirstCharacterInUpperCase) {
  // Upper-casing follows Unicode and may lengthen or change the character: ß becomes two letters,
  // and the micro sign becomes the Greek capital Mu. Names that are blank after trimming give "?".
  const struct {
    const char* name;
    const char* initial;
  } cases[] = {
      {"  robin  ", "R"}, {"", "?"},      {" \t ", "?"},  {"élodie", "É"},
      {"ßtraße", "SS"},   {"7even", "7"}, {"Zoe", "Z"},   {"_x", "_"},
      {"µ", "Μ"},         {"°c", "°"},    {"日本", "日"}, {"😀 hi", "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(initial(c.name), c.initial) << c.name;
}

TEST(AvatarPlaceholder, ColourFollowsTheIdMagnitude) {
  EXPECT_EQ(placeholder_color(-3), toolkit::Color::hex(0x2E6A7A));
  EXPECT_EQ(placeholder_color(0), toolkit::Color::hex(0x2F6F5E));
  EXPECT_EQ(placeholder_color(3), placeholder_color(-3));
  // The magnitude of INT64_MIN, 2^63, does not fit in int64_t, so plain negation would overflow.
  EXPECT_EQ(placeholder_color(INT64_MIN), PLACEHOLDER_COLORS[0]);
}

}  // namespace
}  // namespace zarnu::avatar
