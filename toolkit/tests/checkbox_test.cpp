// Checkboxes: toggling by the box or the label, and the default look.

#include "controls_test_util.hpp"

namespace toolkit::testing {
namespace {

// Builds the checkbox under test: a 16 pixel box and 8 pixels of spacing, so the label starts at x
// = 24. With `enabled` false no toggle handler is set, and that alone makes it the disabled case.
SEl mute(bool checked, bool enabled = true) {
  auto c = checkbox<Said>("Mute for me", checked).size(16).spacing(8).text_size(12);
  if (enabled) c.on_toggle([](bool v) { return Said{.what = "toggle", .on = v}; });
  return c;
}

// Counts the pixels near `c` in columns x0 up to but not including x1, over the full height. The
// tolerance of 3 admits slightly blended pixels.
int count(const RgbaImage& img, Rgb c, int x0, int x1) {
  int n = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = x0; x < x1; ++x) n += near(pixel(img, x, y), c, 3);
  return n;
}

TEST(Checkbox, BoxAndLabelToggle) {
  Simulator<Said> sim(mute(false), {200, 40});
  const Rect b = sim.bounds_at({});
  EXPECT_GT(b.width, 16 + 8 + 20);  // box, spacing and label
  EXPECT_EQ(b.height, 16);
  sim.press({8, 8});
  sim.press({b.width - 3, 8});  // on the label
  sim.press({b.width + 5, 8});  // beside it
  const auto msgs = sim.take_messages();
  ASSERT_EQ(msgs.size(), 2u);
  // Both presses report true because the element keeps the `checked` value it was built with:
  // nothing here feeds the first toggle back into it.
  EXPECT_TRUE(msgs[0].on);
  EXPECT_TRUE(msgs[1].on);

  Simulator<Said> checked(mute(true), {200, 40});
  checked.press({8, 8});
  ASSERT_EQ(checked.messages().size(), 1u);
  EXPECT_FALSE(checked.messages()[0].on);

  Simulator<Said> disabled(mute(true, false), {200, 40});
  EXPECT_EQ(disabled.press({8, 8}), Status::Ignored);
  EXPECT_TRUE(disabled.messages().empty());
}

TEST(Checkbox, DefaultLookOfEachState) {
  const Theme theme = zarnu_theme();
  const ExtendedPalette& e = theme.extended();
  const RgbaImage off = render_to_image(mute(false), {200, 40}, 1, theme);
  EXPECT_EQ(pixel(off, 0, 8), rgb(e.background.strong)) << "border";
  EXPECT_EQ(pixel(off, 8, 8), rgb(e.background.base)) << "empty box";
  EXPECT_EQ(count(off, rgb(e.primary.base_text), 0, 16), 0);
  int ink = 0;
  // Column 24 is 16 + 8, past the box and its spacing, so the box's own border cannot count as
  // label ink.
  for (int y = 0; y < off.height; ++y)
    for (int x = 24; x < off.width; ++x) ink += pixel(off, x, y) != rgb(BG);
  EXPECT_GT(ink, 10) << "the label";

  const RgbaImage on = render_to_image(mute(true), {200, 40}, 1, theme);
  // Near the lower left corner, inside the border: the comparison is exact, so the check mark must
  // not touch this pixel.
  EXPECT_EQ(pixel(on, 2, 13), rgb(e.primary.base)) << "filled box";
  EXPECT_GT(count(on, rgb(e.primary.base_text), 0, 16), 5) << "check mark";

  Simulator<Said> hovered(mute(false), {200, 40}, 1, theme);
  hovered.move_to({8, 8});
  EXPECT_EQ(pixel(hovered.render(), 8, 8), rgb(e.background.weak));
}

}  // namespace
}  // namespace toolkit::testing
