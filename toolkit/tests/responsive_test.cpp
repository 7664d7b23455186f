// Responsive content (built from its width) and size sensors.

#include "controls_test_util.hpp"

namespace toolkit::testing {
namespace {

// Wide: a row of two 100 px blocks; narrow: a column of them. Records the widths built for.
SEl layout_for(std::vector<float>* built) {
  // The lambda keeps the pointer and runs again on later builds, so the vector must outlive the
  // simulator that holds this element.
  return responsive<Said>([built](float width) -> SEl {
    built->push_back(width);
    std::vector<SEl> parts{blank(100, 20), blank(100, 20)};
    // The limit is inclusive: 300 gives the row, 249 the column.
    if (width >= 250) return row<Said>(parts);
    return column<Said>(parts);
  });
}

TEST(Responsive, BuildsForTheWidthItIsGiven) {
  std::vector<float> built;
  Simulator<Said> sim(layout_for(&built), {300, 100});
  EXPECT_EQ(sim.bounds_at({}).size(), (Size{300, 100})) << "fills its room";
  // The path goes through the built content (0) to its second block (1), which starts where the
  // first 100 px end.
  EXPECT_EQ(sim.bounds_at({0, 1}), (Rect{100, 0, 100, 20}));
  EXPECT_EQ(built, std::vector<float>{300});

  // One pixel under the limit, so the second block moves from beside the first to below it, at y
  // 20.
  sim.resize({249, 100});
  EXPECT_EQ(sim.bounds_at({0, 1}), (Rect{0, 20, 100, 20}));
  sim.resize({249, 150});  // the width is the same: no new build
  sim.frame();
  EXPECT_EQ(built, (std::vector<float>{300, 249}));

  sim.rebuild(layout_for(&built));  // a new view builds again
  sim.frame();
  // The width is still 249, so only the new element can have caused the third build.
  EXPECT_EQ(built.size(), 3u);
}

TEST(Responsive, ContentKeepsItsStateAcrossBuilds) {
  auto view = [] {
    return responsive<Said>([](float width) -> SEl {
      auto input = text_input<Said>("", "").id("box").on_input(
          [](const std::string& s) { return Said{.what = "input", .text = s}; });
      // The blank's width differs between the two builds (10 at 300, 20 at 150), while the input
      // stays the second child.
      return column<Said>({blank(width > 200 ? 10 : 20, 10), SEl(input)});
    });
  };
  Simulator<Said> sim(view(), {300, 100});
  const Rect input = sim.bounds_at({0, 1});
  sim.click({input.x + 5, input.y + 5});
  sim.rebuild(view());
  // Crosses the 200 px limit after the click, so the focus must outlast both a new view and a new
  // build.
  sim.resize({150, 100});
  sim.type("a");
  const auto msgs = sim.take_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text, "a") << "still focused";
}

SEl sensed(const std::string& key, float height) {
  return size_sensor<Said>(blank(50, height))
      .key(key)
      .on_show([key](Size s) { return Said{.what = "show " + key, .size = s}; })
      .on_resize([key](Size s) { return Said{.what = "resize " + key, .size = s}; });
}

TEST(SizeSensor, ReportsTheFirstSizeAndEveryChange) {
  Simulator<Said> sim(sensed("a", 20), {100, 100});
  EXPECT_TRUE(sim.take_messages().empty()) << "reports come with a frame";
  sim.frame();
  auto msgs = sim.take_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].what, "show a");
  EXPECT_EQ(msgs[0].size, (Size{50, 20}));
  sim.frame();
  EXPECT_TRUE(sim.take_messages().empty()) << "unchanged";

  // The key stays the same and only the height changes, so this counts as a resize, not a second
  // show.
  sim.rebuild(sensed("a", 35));
  sim.frame();
  msgs = sim.take_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].what, "resize a");
  EXPECT_EQ(msgs[0].size, (Size{50, 35}));
}

TEST(SizeSensor, StateFollowsTheKey) {
  Simulator<Said> sim(column<Said>({sensed("a", 20), sensed("b", 20)}), {100, 100});
  sim.frame();
  EXPECT_EQ(whats(sim), (std::vector<std::string>{"show a", "show b"}));
  // A row arrives in front: only it is new.
  sim.rebuild(column<Said>({sensed("z", 20), sensed("a", 20), sensed("b", 20)}));
  sim.frame();
  // Matched by position, "z" would take over the state of "a" and the third place would report
  // "show b" instead.
  EXPECT_EQ(whats(sim), std::vector<std::string>{"show z"});
}

}  // namespace
}  // namespace toolkit::testing
