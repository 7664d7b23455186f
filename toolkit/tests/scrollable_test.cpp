// Scrollables: wheel and bar, reports, operations, and the bottom anchor.

#include "toolkit_test_util.hpp"

#include <toolkit/task.hpp>

namespace toolkit::testing {
namespace {

constexpr Size WINDOW{100, 100};

// `rows` rows 20 px tall, each a different colour so the tests can see which is shown.
El rows_view(int rows, bool anchor_bottom, int first_id = 0) {
  std::vector<El> children;
  for (int i = 0; i < rows; ++i) {
    const Color c = Color::rgb8(static_cast<std::uint8_t>(first_id + i), 100, 50);
    children.push_back(container<Msg>(block(80, 20)).style({{}, c, {}}));
  }
  return scrollable<Msg>(column<Msg>(std::move(children)))
      .id("list")
      .height(Fill)
      .width(Fill)
      .anchor_bottom(anchor_bottom)
      .scrollbar({.width = 10, .scroller_width = 10, .margin = 0})
      .on_scroll([](const Viewport& v) { return Msg(Scrolled{v}); });
}

// The row drawn at window height `y` (its red channel is its id).
int row_at(Simulator<Msg>& sim, int y) {
  return pixel(sim.render(), 5, y).r;
}

std::optional<Viewport> last_report(Simulator<Msg>& sim) {
  std::optional<Viewport> out;
  for (const Msg& m : sim.take_messages())
    if (const auto* s = std::get_if<Scrolled>(&m)) out = s->viewport;
  return out;
}

TEST(Scrollable, WheelScrollsAndReports) {
  Simulator<Msg> sim(rows_view(10, false), WINDOW);  // 200 px of content in 100
  sim.frame();
  auto first = last_report(sim);
  ASSERT_TRUE(first);  // the first frame reports the viewport
  EXPECT_EQ(first->bounds, (Size{100, 100}));
  EXPECT_EQ(first->content, (Size{80, 200}));
  EXPECT_EQ(row_at(sim, 5), 0);

  EXPECT_EQ(sim.wheel({50, 50}, {0, -1}), Status::Captured);  // one line down: 60 px
  auto v = last_report(sim);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->absolute_offset.y, 60);
  EXPECT_FLOAT_EQ(v->relative_offset.y, 0.6f);
  EXPECT_EQ(row_at(sim, 5), 3);

  sim.wheel({50, 50}, {0, -5});  // clamped at the end
  EXPECT_EQ(last_report(sim)->absolute_offset.y, 100);
  EXPECT_EQ(row_at(sim, 95), 9);
  sim.wheel({50, 50}, {0, -1});
  EXPECT_FALSE(last_report(sim));  // nothing moved, nothing reported

  sim.wheel({50, 50}, {0, 30}, false);  // touchpad pixels
  EXPECT_EQ(last_report(sim)->absolute_offset.y, 70);
}

TEST(Scrollable, BottomAnchorKeepsTheViewWhenRowsArriveOnTop) {
  Simulator<Msg> sim(rows_view(10, true, 10), WINDOW);
  sim.frame();
  EXPECT_EQ(row_at(sim, 95), 19);  // opens at the newest end
  sim.wheel({50, 50}, {0, 1});     // 60 px up, away from the bottom
  EXPECT_EQ(last_report(sim)->absolute_offset.y, 60);
  const int top = row_at(sim, 5);
  EXPECT_EQ(top, 12);

  // Five older rows arrive above: what is on screen stays.
  sim.rebuild(rows_view(15, true, 5));
  sim.frame();
  EXPECT_EQ(row_at(sim, 5), top);
  auto v = last_report(sim);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->absolute_offset.y, 60);
  EXPECT_EQ(v->content.height, 300);

  // At the bottom, rows growing the content keep the newest row in view.
  sim.apply(Task<Msg>::scroll_to("list", {0, 0}));
  sim.rebuild(rows_view(16, true, 5));
  EXPECT_EQ(row_at(sim, 95), 20);
}

TEST(Scrollable, OperationsByIdAndQuery) {
  Simulator<Msg> sim(rows_view(10, false), WINDOW);
  sim.apply(Task<Msg>::scroll_to("list", {0, 40}));
  EXPECT_EQ(row_at(sim, 5), 2);
  sim.apply(Task<Msg>::snap_to("list", {0, 1}));
  EXPECT_EQ(row_at(sim, 95), 9);
  sim.take_messages();
  sim.apply(Task<Msg>::scroll_offset("list", [](const std::optional<Viewport>& v) {
    return Msg(Scrolled{v.value_or(Viewport{})});
  }));
  auto v = last_report(sim);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->absolute_offset.y, 100);
  sim.apply(Task<Msg>::scroll_offset("nothing", [](const std::optional<Viewport>& v) {
    return Msg(Edited{v ? "found" : "none"});
  }));
  ASSERT_EQ(sim.messages().size(), 1u);
  EXPECT_EQ(std::get<Edited>(sim.messages()[0]).text, "none");
}

TEST(Scrollable, DraggingTheScroller) {
  Simulator<Msg> sim(rows_view(10, false), WINDOW);
  // The scroller is half the rail (100 of 200): dragging it 25 px moves 50 px of content.
  EXPECT_EQ(sim.press({95, 10}), Status::Captured);
  sim.move_to({95, 35});
  sim.release({95, 35});
  EXPECT_EQ(last_report(sim)->absolute_offset.y, 50);
  // A press on the rail below the scroller centres it there.
  sim.press({95, 90});
  sim.release({95, 90});
  EXPECT_EQ(last_report(sim)->absolute_offset.y, 100);
}

TEST(Scrollable, ContentOutsideTheBoxGetsNoPointer) {
  // Button 1 lies below the 50 px box, under button 2: a click there reaches only 2.
  const El list =
      scrollable<Msg>(
          column<Msg>({block(80, 60), El(button<Msg>(block(80, 40)).on_press(Pressed{1}))}))
          .height(Fixed(50));
  const El root = column<Msg>({list, El(button<Msg>(block(80, 40)).on_press(Pressed{2}))});
  Simulator<Msg> sim(root, {100, 200});
  sim.click({40, 70});
  auto msgs = sim.take_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<Pressed>(msgs[0]).id, 2);
  // Scrolled into view, button 1 answers inside the box.
  sim.wheel({40, 20}, {0, -1});
  sim.take_messages();
  sim.click({40, 20});
  msgs = sim.take_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<Pressed>(msgs[0]).id, 1);
}

TEST(Scrollable, HorizontalScrollsWithTheWheel) {
  const El strip = scrollable<Msg>(row<Msg>({block(150, 20), block(150, 20)}))
                       .direction(Direction::Horizontal)
                       .width(Fixed(100))
                       .on_scroll([](const Viewport& v) { return Msg(Scrolled{v}); });
  Simulator<Msg> sim(strip, {100, 50});
  sim.wheel({50, 10}, {0, -1});
  auto v = last_report(sim);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->absolute_offset.x, 60);
  EXPECT_EQ(v->content.width, 300);
}

}  // namespace
}  // namespace toolkit::testing
