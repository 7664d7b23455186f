/*
 * Pins down the arithmetic of the interface scale and the key presses that change it. A scale is
 * snapped to a 0.05 grid between 0.80 and 1.50, and the step, percentage and window size checks
 * feed in values off that grid or not finite to show that they are put right first. The key checks
 * build presses with one helper and expect either a direction, which is what the step function
 * takes, or no match. Nothing is shared between the tests, so they can run in any order.
 */
#include "app/ui_scale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zarnu::app::ui_scale {
namespace {
namespace ui_scale_test {

// NaN compares false with every number, so an ordinary range check would not catch it.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(UiScaleTest, SnapKeepsTheGrid) {
  // 1.025 lies halfway between two grid values and goes up to 1.05. A huge finite value such as
  // 1e30 is held at the upper limit, but an infinity falls back to 1.00 like NaN.
  const struct {
    float in, out;
  } cases[] = {{1.02f, 1.00f}, {1.03f, 1.05f}, {1.025f, 1.05f}, {0.5f, 0.80f}, {2.0f, 1.50f},
               {NaN, 1.00f},   {INF, 1.00f},   {-INF, 1.00f},   {1e30f, 1.50f}, {-3.0f, 0.80f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(snap(c.in), c.out) << c.in;
}

TEST(UiScaleTest, StepMovesOneGridStepWithinTheRange) {
  // The start value is snapped before the step is taken: 0.5 becomes 0.80 and then 0.85, and 3.0
  // becomes 1.50 and then 1.45. A direction outside the known three, here 7, acts as a reset.
  const struct {
    float from;
    std::uint8_t direction;
    float to;
  } cases[] = {{1.50f, LARGER, 1.50f},  {0.80f, SMALLER, 0.80f}, {1.00f, LARGER, 1.05f},
               {1.00f, SMALLER, 0.95f}, {0.5f, LARGER, 0.85f},   {0.5f, SMALLER, 0.80f},
               {3.0f, SMALLER, 1.45f},  {3.0f, LARGER, 1.50f},   {1.25f, RESET, 1.00f},
               {1.25f, 7, 1.00f},       {NaN, LARGER, 1.05f}};
  // The direction is cast for the failure text because a std::uint8_t would print as a character.
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(step(c.from, c.direction), c.to) << c.from << " " << int(c.direction);
}

TEST(UiScaleTest, PercentText) {
  EXPECT_EQ(percent_text(1.05f), "105 %");
  EXPECT_EQ(percent_text(0.8f), "80 %");
  // The text shows the snapped scale, not the one passed in: 1.234 is nearest to 1.25.
  EXPECT_EQ(percent_text(1.234f), "125 %");
  EXPECT_EQ(percent_text(NaN), "100 %");
}

TEST(UiScaleTest, WindowSizesFollowTheScale) {
  // The two sizes move in opposite ways. The minimum is multiplied by the scale (720 × 1.25 =
  // 900), while the default is divided by it (1120 / 1.25 = 896).
  EXPECT_EQ(min_window_size(1.25f), (WindowSize{900.0f, 600.0f}));
  EXPECT_EQ(default_window_size(1.25f), (WindowSize{896.0f, 576.0f}));
  EXPECT_EQ(min_window_size(NaN), (WindowSize{720.0f, 480.0f}));
  EXPECT_EQ(default_window_size(1.0f), (WindowSize{1120.0f, 720.0f}));
}

toolkit::KeyPressed key(std::string character, toolkit::Modifiers mods, std::string text = "",
                        std::string unmodified = "", bool repeat = false) {
  toolkit::KeyPressed k;
  k.key = toolkit::Key::Character;
  k.character = std::move(character);
  k.text = std::move(text);
  k.unmodified = std::move(unmodified);
  k.modifiers = mods;
  k.repeat = repeat;
  return k;
}

constexpr toolkit::Modifiers CTRL{.control = true};
constexpr toolkit::Modifiers CTRL_SHIFT{.shift = true, .control = true};
constexpr toolkit::Modifiers CTRL_ALT{.control = true, .alt = true};
constexpr toolkit::Modifiers CTRL_LOGO{.control = true, .logo = true};

TEST(UiScaleTest, ScaleKeys) {
  // Typed text counts as well as the key itself, so a "]" key that types "+" with shift still
  // means larger. Alt or logo beside control rules a press out.
  const struct {
    const char* name;
    toolkit::KeyPressed key;
    std::optional<std::uint8_t> direction;
  } cases[] = {
      {"ctrl plus", key("+", CTRL), LARGER},
      {"ctrl equals", key("=", CTRL), LARGER},
      {"ctrl minus", key("-", CTRL), SMALLER},
      {"ctrl zero", key("0", CTRL), RESET},
      {"shifted plus read from what it types", key("=", CTRL_SHIFT, "+", "="), LARGER},
      {"plus produced only with shift", key("]", CTRL_SHIFT, "+", "]"), LARGER},
      {"held down", key("-", CTRL, "", "", true), SMALLER},
      {"ctrl alt zero", key("0", CTRL_ALT), std::nullopt},
      {"ctrl logo plus", key("+", CTRL_LOGO), std::nullopt},
      {"no ctrl", key("+", {}), std::nullopt},
      {"other key", key("a", CTRL), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scale_key(c.key), c.direction) << c.name;
}

TEST(UiScaleTest, SidebarKey) {
  EXPECT_TRUE(is_sidebar_key(key("b", CTRL)));
  EXPECT_TRUE(is_sidebar_key(key("B", CTRL_SHIFT)));
  // A repeat from a held key is refused here, although scale_key accepts one.
  EXPECT_FALSE(is_sidebar_key(key("b", CTRL, "", "", true)));
  EXPECT_FALSE(is_sidebar_key(key("b", CTRL_ALT)));
  EXPECT_FALSE(is_sidebar_key(key("b", CTRL_LOGO)));
  EXPECT_FALSE(is_sidebar_key(key("b", {})));
  EXPECT_FALSE(is_sidebar_key(key("v", CTRL)));
}

}  // namespace ui_scale_test
}  // namespace
}  // namespace zarnu::app::ui_scale
