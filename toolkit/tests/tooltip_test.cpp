// Tooltips: placement on each side, kept inside the window, drawn above the tree.

#include "controls_test_util.hpp"

namespace toolkit::testing {
namespace {

constexpr Size WINDOW{200, 100};

// A 20 x 10 content at `at` with a 40 x 10 ACCENT tip, gap 4, padding 5.
SEl scene(Point at, TooltipSide side) {
  const SEl tip =
      tooltip<Said>(swatch(20, 10, RAISED), swatch(40, 10, ACCENT), side).gap(4).padding(5);
  return container<Said>(tip).padding(Padding(at.y, 0, 0, at.x));
}

struct Placement {
  const char* name;
  Point content;
  TooltipSide side;
  Point tip;  // the tip's top-left
};

TEST(Tooltip, ShowsOnItsSideAndStaysInsideTheWindow) {
  const Placement cases[] = {
      {"top", {90, 45}, TooltipSide::Top, {80, 26}},
      {"bottom", {90, 45}, TooltipSide::Bottom, {80, 64}},
      {"left", {90, 45}, TooltipSide::Left, {41, 45}},
      {"right", {90, 45}, TooltipSide::Right, {119, 45}},
      // At the edges the box (tip and padding) moves back inside.
      {"top-left corner", {0, 0}, TooltipSide::Top, {5, 5}},
      {"right edge", {180, 45}, TooltipSide::Right, {155, 45}},
      {"bottom edge", {90, 90}, TooltipSide::Bottom, {80, 85}},
      {"left edge", {0, 45}, TooltipSide::Left, {5, 45}},
  };
  for (const Placement& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator<Said> sim(scene(c.content, c.side), WINDOW, 1, zarnu_theme());
    EXPECT_EQ(box_of(sim.render(), ACCENT), Rect{}) << "hidden at rest";
    sim.move_to({c.content.x + 10, c.content.y + 5});
    EXPECT_EQ(box_of(sim.render(), ACCENT), (Rect{c.tip.x, c.tip.y, 40, 10}));
    sim.move_to({199, 99});
    EXPECT_EQ(box_of(sim.render(), ACCENT), Rect{}) << "hidden again";
  }
}

TEST(Tooltip, DrawsAboveLaterSiblingsAndTakesNoInput) {
  const SEl tip = tooltip<Said>(swatch(20, 10, RAISED), swatch(40, 10, ACCENT), TooltipSide::Bottom)
                      .gap(4)
                      .padding(5);
  const SEl below = button<Said>(swatch(200, 50, DANGER)).padding(0).on_press(said("below"));
  Simulator<Said> sim(column<Said>({tip, below}), WINDOW, 1, zarnu_theme());
  sim.move_to({10, 5});
  // The box (x -15 moved to 0) lies over the button; the whole tip shows.
  EXPECT_EQ(box_of(sim.render(), ACCENT), (Rect{5, 19, 40, 10}));
  // A click on the tip reaches what lies below it.
  sim.click({20, 24});
  EXPECT_EQ(whats(sim), std::vector<std::string>{"below"});
}

TEST(Tooltip, FollowsContentScrolledInAScrollable) {
  const SEl tip = tooltip<Said>(swatch(20, 10, RAISED), swatch(40, 10, ACCENT), TooltipSide::Top)
                      .gap(4)
                      .padding(5);
  const SEl list = scrollable<Said>(column<Said>({blank(20, 100), tip})).height(Fixed(50));
  Simulator<Said> sim(list, WINDOW, 1, zarnu_theme());
  sim.wheel({10, 10}, {0, -1});  // 60 px down: the content now lies at y 40
  sim.move_to({5, 45});          // left of the scroll bar
  EXPECT_EQ(box_of(sim.render(), ACCENT), (Rect{5, 21, 40, 10}));
}

// Content that moves away under a resting pointer (a scroll, a new layout) takes its tip
// along; the next move over it shows the tip again.
TEST(Tooltip, HidesWhenItsContentMovesUnderARestingPointer) {
  const SEl tip = tooltip<Said>(swatch(20, 10, RAISED), swatch(40, 10, ACCENT), TooltipSide::Bottom)
                      .gap(4)
                      .padding(5);
  const SEl list = scrollable<Said>(column<Said>({tip, blank(20, 200)})).height(Fixed(50));
  Simulator<Said> sim(list, WINDOW, 1, zarnu_theme());
  sim.move_to({5, 5});
  EXPECT_NE(box_of(sim.render(), ACCENT), Rect{});
  sim.wheel({5, 5}, {0, -1});  // the content scrolls up, away from the pointer
  EXPECT_EQ(box_of(sim.render(), ACCENT), Rect{}) << "scrolled away";

  Simulator<Said> moved(container<Said>(tip), WINDOW, 1, zarnu_theme());
  moved.move_to({5, 5});
  EXPECT_NE(box_of(moved.render(), ACCENT), Rect{});
  moved.rebuild(container<Said>(tip).padding(Padding(60, 0, 0, 100)));
  EXPECT_EQ(box_of(moved.render(), ACCENT), Rect{}) << "laid out elsewhere";
  moved.move_to({105, 65});
  EXPECT_NE(box_of(moved.render(), ACCENT), Rect{}) << "shown again over its new place";
}

TEST(Tooltip, LongTipWrapsToTheWindow) {
  const SEl tip = container<Said>(text("a long tip that has to wrap onto more lines").size(10))
                      .style({TEXT, ACCENT, {}});
  const SEl scene =
      container<Said>(
          tooltip<Said>(swatch(20, 10, RAISED), tip, TooltipSide::Bottom).gap(4).padding(5))
          .padding(Padding(10, 0, 0, 50));
  Simulator<Said> sim(scene, {120, 100}, 1, zarnu_theme());
  sim.move_to({60, 15});
  const Rect box = box_of(sim.render(), ACCENT);
  EXPECT_GE(box.x, 5);
  EXPECT_LE(box.x + box.width, 115);
  EXPECT_GT(box.height, 20) << "more than one line";
}

}  // namespace
}  // namespace toolkit::testing
