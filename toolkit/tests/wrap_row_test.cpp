// Wrapping rows: items flow onto further lines.

#include "controls_test_util.hpp"

namespace toolkit::testing {
namespace {

// Expected boxes follow from the spacings: with 40 wide items the next starts at 40 + 5 = 45, and
// the next line at 10 + 3 = 13. In a room of 100 a third item would end at 130, so it wraps; 40 +
// 5 + 40 = 85 still fits a room of exactly 85. An item wider than the room gets its own line and
// is cut to the room, 80 to 50.
TEST(WrapRow, ItemsFlowOntoLinesWithSpacing) {
  const struct {
    const char* name;
    float width;  // of the room
    std::vector<float> items;
    std::vector<Rect> boxes;
    Size size;
  } cases[] = {
      {"two a line",
       100,
       {40, 40, 40, 40},
       {{0, 0, 40, 10}, {45, 0, 40, 10}, {0, 13, 40, 10}, {45, 13, 40, 10}},
       {85, 23}},
      {"all on one line",
       300,
       {40, 40, 40},
       {{0, 0, 40, 10}, {45, 0, 40, 10}, {90, 0, 40, 10}},
       {130, 10}},
      {"exactly full", 85, {40, 40}, {{0, 0, 40, 10}, {45, 0, 40, 10}}, {85, 10}},
      {"too wide alone",
       50,
       {30, 80, 30},
       {{0, 0, 30, 10}, {0, 13, 50, 10}, {0, 26, 30, 10}},
       {50, 36}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SEl> items;
    for (float w : c.items) items.push_back(blank(w, 10));
    const SEl row = wrap_row<Said>(items).spacing(5).line_spacing(3);
    // Path {0} is the row inside the container, {0, i} its i-th item.
    Simulator<Said> sim(container<Said>(row).width(Fixed(c.width)), {400, 100});
    EXPECT_EQ(sim.bounds_at({0}).size(), c.size);
    for (std::size_t i = 0; i < c.boxes.size(); ++i)
      EXPECT_EQ(sim.bounds_at({0, i}), c.boxes[i]) << i;
  }
}

TEST(WrapRow, ItemsStayInteractive) {
  std::vector<SEl> items;
  for (int i = 0; i < 3; ++i)
    items.push_back(button<Said>(blank(40, 10)).padding(0).on_press(said(std::to_string(i))));
  // Two buttons and the gap take 85 of 90, so the third wraps.
  Simulator<Said> sim(container<Said>(wrap_row<Said>(items).spacing(5)).width(Fixed(90)),
                      {200, 100});
  sim.click({10, 15});  // the third item, on the second line
  EXPECT_EQ(whats(sim), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace toolkit::testing
