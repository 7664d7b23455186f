// A pointer move repaints only when a widget's look changed under it, and walks the tree
// once: no layout, no second walk for the pointer shape, on a page that stays still.

#include "controls_test_util.hpp"
#include "ui.hpp"

#include <toolkit/widget.hpp>

namespace toolkit::core {
// Measures what a pointer move costs by counting the calls a probe widget gets and by reading
// whether a repaint was asked for. Window wraps a core::Ui, brings it to rest with the pointer in
// the far corner and then reports for each move whether it wanted a redraw. The probes write to a
// Calls object owned by the test, which is zeroed after the window is set up so that only the
// moves under test count. The tests cover still pages, trees without reactions, widgets that
// change under the pointer, and the pointer shape.
void ensure_gui_app();
}

namespace toolkit::testing {
namespace {

// Kept outside the widget because the widget's methods are const and the test has to read and
// reset the counts.
struct Calls {
  int layouts = 0;
  int events = 0;
  int cursors = 0;
};

// A box that counts what the window asks of it.
class Probe final : public Widget {
 public:
  // The counts are not owned and must outlive the probe, which the tests ensure by declaring them
  // before the window.
  explicit Probe(Calls* calls, bool reacts = true) : calls_(calls), reacts_(reacts) {}
  // Answering false lets the event walk pass the probe by.
  bool reacts() const override { return reacts_; }
  Node layout(StateNode&, const Limits& limits, const core::LayoutCtx&) const override {
    ++calls_->layouts;
    return {{0, 0}, limits.resolve(Shrink, Shrink, {50, 50}), {}};
  }
  Status on_event(StateNode&, LayoutRef, const Event&, Shell&) const override {
    ++calls_->events;
    // Ignoring the event keeps the probe from capturing it.
    return Status::Ignored;
  }
  CursorShape cursor(const StateNode&) const override {
    ++calls_->cursors;
    return CursorShape::Default;
  }

 private:
  Calls* calls_;
  bool reacts_;
};

// A window's tree with nothing to publish to and no clipboard.
struct Window {
  struct Sink final : core::Publisher {
    void publish(const void*) override {}
  } sink;
  struct NoClipboard final : core::Clipboard {
    std::string read() override { return {}; }
    void write(const std::string&) override {}
  } clipboard;
  core::Ui ui{core::Env{zarnu_theme(), 1, 16}};

  explicit Window(const SEl& root) {
    core::ensure_gui_app();
    ui.resize({300, 200});
    ui.set_root(root.widget());
    // Parks the pointer in the last pixel of the 300 x 200 window, away from the widgets under
    // test, so that the first move of a test is a real entry.
    move({299, 199});
    // Drops the repaint requests of the setup; otherwise the first move would seem to ask for one.
    ui.take_redraw();
  }
  // Whether the move asked for a repaint.
  bool move(Point p) {
    ui.dispatch(CursorMoved{p}, sink, clipboard);
    (void)ui.cursor_shape();  // as the window asks after every event
    return ui.take_redraw();
  }
};

TEST(PointerMoves, AStillPageIsNeitherLaidOutNorRepaintedAndWalkedOnce) {
  Calls calls;
  const SEl page =
      column<Said>({custom<Said>(std::make_shared<Probe>(&calls)),
                    button<Said>(text("press")).on_press(said("press")), text("a line of text")});
  Window w(page);
  // The setup has already laid the page out and sent one move, so counting starts afresh here.
  calls = {};
  // All four points lie on the 50 x 50 probe at the top, so its hover does not change between
  // them.
  for (float x : {20.0f, 21.0f, 30.0f, 40.0f}) EXPECT_FALSE(w.move({x, 20})) << x;
  EXPECT_EQ(calls.layouts, 0);
  EXPECT_EQ(calls.events, 4) << "one walk per move";
  EXPECT_EQ(calls.cursors, 0) << "the pointer shape cannot have changed";
}

TEST(PointerMoves, TreesThatTakeNoEventsAreNotWalked) {
  // The reacting probe is the control: its count of 1 shows that a move does get there, so the 0
  // of the other means it was skipped.
  for (bool reacts : {false, true}) {
    Calls calls;
    std::vector<SEl> rows;
    for (int i = 0; i < 100; ++i) rows.push_back(blank(10, 2));
    rows.push_back(
        column<Said>({text("a"), custom<Said>(std::make_shared<Probe>(&calls, reacts))}));
    Window w(column<Said>(std::move(rows)));
    calls = {};
    w.move({5, 5});
    EXPECT_EQ(calls.events, reacts ? 1 : 0);
  }
}

TEST(PointerMoves, AWidgetWhoseLookChangesUnderThePointerAsksForARepaint) {
  auto bar = [] {
    std::vector<SEl> rows;
    // Twenty rows of 20 px make 400 px in a 60 px view, so there is something to scroll and a bar
    // to hover.
    for (int i = 0; i < 20; ++i) rows.push_back(blank(40, 20));
    return SEl(scrollable<Said>(column<Said>(std::move(rows))).height(Fixed(60)));
  };
  const struct {
    const char* name;
    SEl widget;
    Point inside;  // within a 40 x 20 box at the top-left
  } cases[] = {
      {"button", button<Said>(blank(30, 10)).on_press(said("b")), {5, 5}},
      {"text input",
       text_input<Said>("", "").width(Fixed(40)).on_input(
           [](const std::string&) { return said("i"); }),
       {5, 5}},
      {"slider",
       slider<Said>(0, 1, 0.5f).width(Fixed(40)).on_change([](float) { return said("s"); }),
       {20, 8}},
      {"toggler", toggler<Said>(false).size(10).on_toggle([](bool) { return said("t"); }), {5, 5}},
      {"checkbox", checkbox<Said>("", false).on_toggle([](bool) { return said("c"); }), {5, 5}},
      {"pick list",
       pick_list<Said>({"a", "b"}, std::nullopt).on_select([](const std::string&) {
         return said("p");
       }),
       {5, 5}},
      {"hover layer", hover_layer<Said>(blank(40, 20), blank(10, 10)), {5, 5}},
      {"mouse area", mouse_area<Said>(blank(40, 20)).cursor(CursorShape::Pointer), {5, 5}},
      {"tooltip", tooltip<Said>(blank(40, 20), text("tip"), TooltipSide::Bottom), {5, 5}},
      {"scroll bar", bar(), {35, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The blank below gives the pointer a place at 150, 150 that is in the window but off the
    // widget.
    Window w(column<Said>({c.widget, blank(300, 100)}));
    EXPECT_TRUE(w.move(c.inside)) << "onto it";
    EXPECT_FALSE(w.move({c.inside.x + 1, c.inside.y + 1})) << "within it";
    EXPECT_TRUE(w.move({150, 150})) << "off it";
    EXPECT_FALSE(w.move({151, 150})) << "elsewhere";
  }
}

TEST(PointerMoves, ThePointerShapeFollowsTheHover) {
  Window w(column<Said>({mouse_area<Said>(blank(40, 20)).cursor(CursorShape::Pointer)}));
  w.move({5, 5});
  EXPECT_EQ(w.ui.cursor_shape(), CursorShape::Pointer);
  // Nothing changes on this move, so the shape found earlier has to be kept and not fall back to
  // the default.
  w.move({6, 6});
  EXPECT_EQ(w.ui.cursor_shape(), CursorShape::Pointer);
  w.move({150, 150});
  EXPECT_EQ(w.ui.cursor_shape(), CursorShape::Default);
}

}  // namespace
}  // namespace toolkit::testing
