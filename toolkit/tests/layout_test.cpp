// Boxes that layout gives for each length kind, padding, spacing, alignment and maximums.

#include "toolkit_test_util.hpp"

namespace toolkit::testing {
namespace {

// Lays out small trees on a core::Surface and compares the resulting boxes with sums worked out by
// hand. A path picks a box by child indexes from the root: {} is the root itself and {1, 0} the
// first child of its second child. Rectangles are relative to the window, not to the parent. Tests
// that read several boxes keep their own Surface, and set_root can be called on it again to
// measure another tree.
Rect box(El root, Size window, std::initializer_list<std::size_t> path) {
  core::Surface surface(window);
  surface.set_root(root.widget());
  return surface.bounds_at(path);
}

TEST(Layout, RowSharesWidthByLength) {
  // 300 wide: fixed 40, shrink 20, then 240 left for Fill (1 part) and FillPortion(2).
  const El root = row<Msg>({block(40, 10), block(20, 10), space().width(Fill).height(Fixed(10)),
                            space().width(FillPortion(2)).height(Fixed(10))})
                      .width(Fill);
  core::Surface s({300, 100});
  s.set_root(root.widget());
  EXPECT_EQ(s.bounds_at({0}), (Rect{0, 0, 40, 10}));
  EXPECT_EQ(s.bounds_at({1}), (Rect{40, 0, 20, 10}));
  // One of three parts of 240 is 80, and two are 160, starting at 60 + 80 = 140.
  EXPECT_EQ(s.bounds_at({2}), (Rect{60, 0, 80, 10}));
  EXPECT_EQ(s.bounds_at({3}), (Rect{140, 0, 160, 10}));
  EXPECT_EQ(s.bounds_at({}), (Rect{0, 0, 300, 10}));
}

// Width is the larger of 30 and 50; height is the sum, 10 + 20.
TEST(Layout, ShrinkColumnTakesItsWidestChild) {
  const El root = column<Msg>({block(30, 10), block(50, 20)});
  core::Surface s({300, 300});
  s.set_root(root.widget());
  EXPECT_EQ(s.bounds_at({}), (Rect{0, 0, 50, 30}));
}

TEST(Layout, PaddingAndSpacing) {
  struct Case {
    Padding padding;
    Rect first, second, whole;
  };
  // Two values mean top and bottom, then the sides; four go top, right, bottom, left. In the last
  // case the second block starts at 1 + 10 + 4 = 15 and the whole is 4 + 20 + 2 = 26 wide and 1 +
  // 24 + 3 = 28 tall.
  const Case cases[] = {
      {Padding(5), {5, 5, 20, 10}, {5, 19, 20, 10}, {0, 0, 30, 34}},
      {Padding(2, 8), {8, 2, 20, 10}, {8, 16, 20, 10}, {0, 0, 36, 28}},
      {Padding(1, 2, 3, 4), {4, 1, 20, 10}, {4, 15, 20, 10}, {0, 0, 26, 28}},
  };
  for (const Case& c : cases) {
    core::Surface s({300, 300});
    s.set_root(
        El(column<Msg>({block(20, 10), block(20, 10)}).padding(c.padding).spacing(4)).widget());
    EXPECT_EQ(s.bounds_at({0}), c.first);
    EXPECT_EQ(s.bounds_at({1}), c.second);
    EXPECT_EQ(s.bounds_at({}), c.whole);
  }
}

TEST(Layout, ContainerAlignsOnBothAxes) {
  struct Case {
    Align x, y;
    Point at;
  };
  // A 20 × 10 block in 100 × 50 leaves 80 × 40 free: Center takes half of that as the offset, End
  // all of it.
  const Case cases[] = {{Align::Start, Align::Start, {0, 0}},
                        {Align::Center, Align::Center, {40, 20}},
                        {Align::End, Align::End, {80, 40}},
                        {Align::End, Align::Start, {80, 0}}};
  for (const Case& c : cases) {
    const El root =
        container<Msg>(block(20, 10)).width(Fill).height(Fill).align_x(c.x).align_y(c.y);
    const Rect b = box(root, {100, 50}, {0});
    EXPECT_EQ(b.position(), c.at);
  }
}

TEST(Layout, ColumnAlignsItemsAcross) {
  const El root = column<Msg>({block(100, 10), block(20, 10)}).align_items(Align::Center);
  // The column is as wide as its widest item, so the second is offset by (100 - 20) / 2 = 40. In
  // the row below, End gives 40 - 10 = 30 down.
  EXPECT_EQ(box(root, {300, 300}, {1}), (Rect{40, 10, 20, 10}));
  const El end_row = row<Msg>({block(10, 40), block(10, 10)}).align_items(Align::End);
  EXPECT_EQ(box(end_row, {300, 300}, {1}), (Rect{10, 30, 10, 10}));
}

TEST(Layout, MaximumSizesCapFill) {
  const El root =
      container<Msg>(block(10, 10)).width(Fill).height(Fill).max_width(120).max_height(40);
  EXPECT_EQ(box(root, {300, 200}, {}), (Rect{0, 0, 120, 40}));
  // The cap also limits the room handed to children: the filling space gets 64, not 300.
  const El col = column<Msg>({space().width(Fill).height(Fixed(10))}).max_width(64);
  EXPECT_EQ(box(col, {300, 200}, {0}), (Rect{0, 0, 64, 10}));
}

TEST(Layout, FixedSizesClampToTheWindow) {
  EXPECT_EQ(box(block(500, 20), {300, 200}, {}), (Rect{0, 0, 300, 20}));
  // The padding lies inside the fixed size: the box stays 60 × 30 and only the child moves by 5.
  const El root = container<Msg>(block(10, 10)).width(Fixed(60)).height(Fixed(30)).padding(5);
  EXPECT_EQ(box(root, {300, 200}, {}), (Rect{0, 0, 60, 30}));
  EXPECT_EQ(box(root, {300, 200}, {0}), (Rect{5, 5, 10, 10}));
}

TEST(Layout, FillingChildMakesShrinkingParentFill) {
  // A container that shrinks around a row that fills becomes as wide as the room.
  const El root = container<Msg>(row<Msg>({block(10, 10), horizontal_space(), block(10, 10)}));
  EXPECT_EQ(box(root, {200, 100}, {}).width, 200);
  // The filling space takes the 180 px between the two blocks, which puts the last one at 200 - 10
  // = 190.
  EXPECT_EQ(box(root, {200, 100}, {0, 2}), (Rect{190, 0, 10, 10}));
}

TEST(Layout, StackLayersShareTheBox) {
  // The first layer alone would need 80 × 30, but the centring container fills, so the stack grows
  // to the window. The inner block then sits at (300 - 10) / 2 = 145.
  const El root = stack<Msg>({block(80, 30), container<Msg>(block(10, 10)).center()});
  core::Surface s({300, 300});
  s.set_root(root.widget());
  EXPECT_EQ(s.bounds_at({}), (Rect{0, 0, 300, 300}));
  EXPECT_EQ(s.bounds_at({1}), (Rect{0, 0, 300, 300}));
  EXPECT_EQ(s.bounds_at({1, 0}), (Rect{145, 145, 10, 10}));
}

// The fixed items and gaps need 80 + 10 + 10 + 40 = 140 of 100 px, so the filling item gets 0 and
// not a negative width. Both gaps around it still count: the last block starts at 80 + 10 + 0 + 10
// = 100.
TEST(Layout, OverfullRowGivesFillNothing) {
  const El root =
      row<Msg>({block(80, 10), space().width(Fill).height(Fixed(10)), block(40, 10)}).spacing(10);
  core::Surface s({100, 50});
  s.set_root(root.widget());
  EXPECT_EQ(s.bounds_at({1}).width, 0);
  EXPECT_EQ(s.bounds_at({2}).x, 100);
}

}  // namespace
}  // namespace toolkit::testing

namespace toolkit::testing {
namespace {

TEST(Layout, TextLineHeightAndWrapping) {
  // One line is 1.3 times the size; a narrow box wraps the words onto more lines.
  core::Surface s({400, 400});
  s.set_root(El(text("word word word").size(20)).widget());
  const Rect one = s.bounds_at({});
  EXPECT_EQ(one.height, 26);
  s.set_root(El(container<Msg>(text("word word word").size(20)).width(Fixed(70))).widget());
  // Only one word fits into 70 px, so three lines of 26 make 78.
  EXPECT_EQ(s.bounds_at({0}).height, 78);
  EXPECT_LE(s.bounds_at({0}).width, 70);
  s.set_root(
      El(container<Msg>(text("word word word").size(20).wrapping(Wrapping::None)).width(Fixed(70)))
          .widget());
  EXPECT_EQ(s.bounds_at({0}).height, 26);
  // A pixel line height.
  s.set_root(El(text("x").size(20).line_height({false, 40})).widget());
  // The 40 is used as it is, not multiplied by the text size.
  EXPECT_EQ(s.bounds_at({}).height, 40);
}

TEST(Layout, ScaleKeepsLogicalSizes) {
  // Boxes stay in logical pixels at every scale; text measures the same within a pixel.
  for (float scale : {0.8f, 1.0f, 1.25f, 1.5f}) {
    core::Surface s({300, 300}, scale);
    s.set_root(El(column<Msg>({block(40, 10), El(text("abc").size(20))}).spacing(5)).widget());
    EXPECT_EQ(s.bounds_at({0}), (Rect{0, 0, 40, 10})) << scale;
    // The tolerance is for text only. A line of 26 is 32.5 device pixels at a scale of 1.25 and
    // 20.8 at 0.8, so it cannot always be exact, while the fixed block must be.
    EXPECT_NEAR(s.bounds_at({1}).height, 26, 1) << scale;
  }
}

}  // namespace
}  // namespace toolkit::testing
