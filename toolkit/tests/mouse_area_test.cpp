// Mouse areas (reports and pointer shapes) and hover layers.

#include "controls_test_util.hpp"

#include "ui.hpp"

namespace toolkit::core {
// Drives mouse areas and hover layers with made-up pointer events and checks the messages, the
// capture status, the pointer shape and the drawn pixels. Most tests go through a Simulator that
// collects messages; reading them empties the list, so each expectation sees just what came since
// the last one. The pointer shape test works on a core::Ui directly, with a publisher and a
// clipboard that do nothing, because it asks for the shape and not for messages.
void ensure_gui_app();
}

namespace toolkit::testing {
namespace {

// Gives each action its own word, so a test can compare a whole sequence of reports at once. The
// move report is the one that also carries a position.
SEl area(SEl content) {
  return mouse_area<Said>(std::move(content))
      .on_press(said("press"))
      .on_release(said("release"))
      .on_right_press(said("right"))
      .on_double_click(said("double"))
      .on_enter(said("enter"))
      .on_exit(said("exit"))
      .on_move([](Point p) { return Said{.what = "move", .at = p}; });
}

TEST(MouseArea, ReportsEachAction) {
  // The area covers y 0 to 50 and the blank below it 50 to 100, so y 20 is on the area and y 70 is
  // off it.
  Simulator<Said> sim(column<Said>({area(blank(50, 50)), blank(50, 50)}), {100, 100});
  using V = std::vector<std::string>;

  sim.move_to({10, 20});
  auto msgs = sim.take_messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].what, "enter");
  EXPECT_EQ(msgs[1].what, "move");
  EXPECT_EQ(msgs[1].at, (Point{10, 20}));

  EXPECT_EQ(sim.press({10, 20}), Status::Captured);
  EXPECT_EQ(sim.release({10, 20}), Status::Captured);
  // The simulated press and release each move the pointer first, hence a "move" before both.
  EXPECT_EQ(whats(sim), (V{"move", "press", "move", "release"}));
  sim.press({10, 20}, MouseButton::Right);
  sim.release({10, 20}, MouseButton::Right);
  // The area has no handler for a right release, so that step leaves just its move.
  EXPECT_EQ(whats(sim), (V{"move", "right", "move"}));
  // A double click delivers the press of each click, then the double click.
  sim.double_click({10, 20});
  EXPECT_EQ(whats(sim),
            (V{"move", "press", "move", "release", "press", "double", "move", "release"}));

  // Going off the area reports the exit alone: the new point is outside, so no "move" comes with
  // it.
  sim.move_to({10, 70});
  EXPECT_EQ(whats(sim), (V{"exit"}));
  EXPECT_EQ(sim.click({10, 70}), Status::Ignored);
  EXPECT_TRUE(whats(sim).empty());
  sim.move_to({10, 20});
  // Leaving the window must end the hover too, although no move to another point comes before it.
  sim.leave();
  EXPECT_EQ(whats(sim), (V{"enter", "move", "exit"}));
}

TEST(MouseArea, ControlsInsideTakeTheirPressesFirst) {
  const SEl content =
      column<Said>({SEl(button<Said>(blank(50, 20)).on_press(said("button"))), blank(50, 20)});
  Simulator<Said> sim(
      mouse_area<Said>(content).on_press(said("area")).on_right_press(said("right")), {100, 100});
  sim.click({10, 10});
  sim.click({10, 30});
  // The button has no right press action, so at the very point where it took the left click the
  // right press goes on to the area.
  sim.press({10, 10}, MouseButton::Right);
  EXPECT_EQ(whats(sim), (std::vector<std::string>{"button", "area", "right"}));
}

// The pointer shape the window would show after moving to each point.
TEST(MouseArea, AsksForItsPointerShape) {
  core::ensure_gui_app();
  const SEl grab =
      mouse_area<Said>(blank(100, 6)).cursor(CursorShape::ResizeVertical).on_press(said("resize"));
  // Both areas cover the same 20 x 20 box and ask for different shapes, which shows which of them
  // is obeyed.
  const SEl link = mouse_area<Said>(mouse_area<Said>(blank(20, 20)).cursor(CursorShape::Pointer))
                       .cursor(CursorShape::ResizeNwSe);
  // The rows start at y 0, 6 and 26, so the points below at y 3, 15 and 40 fall on the grab strip,
  // the nested areas and the plain blank.
  const SEl root = column<Said>({grab, link, blank(100, 20)});
  core::Ui ui(core::Env{zarnu_theme(), 1, 16});
  ui.resize({100, 100});
  ui.set_root(root.widget());
  struct Sink final : core::Publisher {
    void publish(const void*) override {}
  } sink;
  struct NoClipboard final : core::Clipboard {
    std::string read() override { return {}; }
    void write(const std::string&) override {}
  } clipboard;
  const struct {
    Point at;
    CursorShape shape;
  } cases[] = {
      {{50, 3}, CursorShape::ResizeVertical},
      {{10, 15}, CursorShape::Pointer},  // the inner area wins
      {{50, 40}, CursorShape::Default},
  };
  for (const auto& c : cases) {
    ui.dispatch(CursorMoved{c.at}, sink, clipboard);
    EXPECT_EQ(ui.cursor_shape(), c.shape) << c.at.x << "," << c.at.y;
  }
  // Back onto the strip first, so that the default shape afterwards can only come from leaving.
  ui.dispatch(CursorMoved{{50, 3}}, sink, clipboard);
  ui.dispatch(CursorLeft{}, sink, clipboard);
  EXPECT_EQ(ui.cursor_shape(), CursorShape::Default);
}

TEST(HoverLayer, TopShowsAndAnswersOnlyUnderThePointer) {
  const SEl base = mouse_area<Said>(swatch(100, 40, RAISED)).on_press(said("base"));
  // Filling the width and aligning to the end puts the 20 px button at x 80 to 100 of the 100 px
  // base.
  const SEl actions =
      container<Said>(button<Said>(swatch(20, 20, ACCENT)).padding(0).on_press(said("edit")))
          .width(Fill)
          .align_x(Align::End);
  Simulator<Said> sim(column<Said>({hover_layer<Said>(base, actions), blank(100, 40)}), {100, 100},
                      1, zarnu_theme());
  EXPECT_EQ(box_of(sim.render(), ACCENT), Rect{});
  sim.click({90, 10});  // not hovered before the press: the move shows it, the press hits it
  EXPECT_EQ(whats(sim), std::vector<std::string>{"edit"});
  sim.move_to({10, 10});
  EXPECT_EQ(box_of(sim.render(), ACCENT), (Rect{80, 0, 20, 20}));
  // The actions' container spans this point too, but its empty part must let the press through to
  // the base.
  sim.click({10, 10});
  EXPECT_EQ(whats(sim), std::vector<std::string>{"base"});
  sim.move_to({10, 60});
  EXPECT_EQ(box_of(sim.render(), ACCENT), Rect{});
}

}  // namespace
}  // namespace toolkit::testing
