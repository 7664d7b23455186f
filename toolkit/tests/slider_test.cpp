// Sliders (dragging, steps, release) and progress bars, with their looks.

#include "controls_test_util.hpp"

#include <cmath>

namespace toolkit::testing {
namespace {

// 0 to 2 in steps of 0.05, 100 x 10: the handle's centre runs from x 5 to x 95.
SEl level(float value, bool enabled = true) {
  auto s = slider<Said>(0, 2, value).step(0.05f).height(10).width(Fixed(100));
  if (enabled)
    s.on_change([](float v) {
       return Said{.what = "change", .value = v};
     }).on_release(said("release"));
  return s;
}

std::vector<float> changes(Simulator<Said>& sim, int* releases = nullptr) {
  std::vector<float> out;
  for (const Said& s : sim.take_messages()) {
    if (s.what == "change") out.push_back(s.value);
    if (s.what == "release" && releases) ++*releases;
  }
  return out;
}

TEST(Slider, PressJumpsAndSnapsToSteps) {
  const struct {
    float x;
    float value;
  } cases[] = {{5, 0}, {0, 0}, {95, 2}, {99, 2}, {50, 1}, {27.5f, 0.5f}, {29, 0.55f}};
  for (const auto& c : cases) {
    Simulator<Said> sim(level(1.3f), {100, 20});
    sim.press({c.x, 5});
    const auto v = changes(sim);
    ASSERT_EQ(v.size(), 1u) << c.x;
    EXPECT_NEAR(v[0], c.value, 1e-5) << c.x;
  }
}

TEST(Slider, DragSendsEachNewValueAndReleaseOnce) {
  Simulator<Said> sim(level(1), {100, 20});
  sim.press({50, 5});  // already at 1: nothing new
  EXPECT_TRUE(changes(sim).empty());
  sim.move_to({51, 5});  // 1.0111 snaps to 1 again
  sim.move_to({95, 5});
  sim.move_to({200, 5});  // beyond the end: still 2
  sim.move_to({5, 50});   // outside the box, still dragging
  int releases = 0;
  auto v = changes(sim, &releases);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NEAR(v[0], 2, 1e-5);
  EXPECT_NEAR(v[1], 0, 1e-5);
  sim.release({5, 50});
  changes(sim, &releases);
  EXPECT_EQ(releases, 1);
  // After the release moves change nothing.
  sim.move_to({60, 5});
  EXPECT_TRUE(sim.take_messages().empty());
}

TEST(Slider, WithoutChangeMessageItIsInert) {
  Simulator<Said> sim(level(1, false), {100, 20});
  EXPECT_EQ(sim.click({20, 5}), Status::Ignored);
  EXPECT_TRUE(sim.take_messages().empty());
}

TEST(Slider, DrawsRailAndHandleAtTheValueClamped) {
  const Theme theme = zarnu_theme();
  const ExtendedPalette& e = theme.extended();
  const struct {
    float value;
    int handle_x;
  } cases[] = {{1, 50}, {0, 5}, {-1, 5}, {2, 95}, {7, 95}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const RgbaImage img = render_to_image(level(c.value), {100, 10}, 1, zarnu_theme());
    EXPECT_EQ(pixel(img, c.handle_x, 1), rgb(e.primary.base)) << "handle";
    // The rail (4 px, rows 3 to 6): filled before the handle, empty after it.
    if (c.handle_x > 20) {
      EXPECT_EQ(pixel(img, c.handle_x - 15, 4), rgb(e.primary.base));
    }
    if (c.handle_x < 80) {
      EXPECT_EQ(pixel(img, c.handle_x + 15, 4), rgb(e.background.strong));
      EXPECT_EQ(pixel(img, c.handle_x + 15, 1), rgb(BG)) << "above the rail";
    }
  }
  // Hovered, the handle takes the strong shade.
  Simulator<Said> sim(level(1), {100, 10}, 1, zarnu_theme());
  sim.move_to({50, 5});
  EXPECT_EQ(pixel(sim.render(), 50, 1), rgb(e.primary.strong));
}

TEST(ProgressBar, FillsItsShareOfTheTrack) {
  const ProgressBarStyle level_bar{RAISED, ACCENT, {0, TRANSPARENT, 0}};
  const struct {
    float value;
    int filled;  // columns of ACCENT
  } cases[] = {{-40, 33}, {-60, 0}, {-90, 0}, {-30, 50}, {-15, 75}, {0, 100}, {12, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const SEl bar = progress_bar(-60, 0, c.value).width(Fixed(100)).height(6).style(level_bar);
    const RgbaImage img = render_to_image(bar, {120, 10}, 1, zarnu_theme());
    EXPECT_EQ(box_of(img, ACCENT).width, static_cast<float>(c.filled));
    EXPECT_EQ(pixel(img, 99, 3), c.value >= 0 ? rgb(ACCENT) : rgb(RAISED));
    EXPECT_EQ(pixel(img, 100, 3), rgb(BG));
    EXPECT_EQ(pixel(img, 50, 6), rgb(BG)) << "6 px tall";
  }
}

}  // namespace
}  // namespace toolkit::testing
