// Custom widgets on the public interface: state with a type tag, drawing helpers,
// relayout and frame requests, capture, and a child fed through a shell of its own.

#include "toolkit_test_util.hpp"

#include <toolkit/widget.hpp>

namespace toolkit::testing {
namespace {

// Exercises hand-written widgets through the simulator: their state, layout, events and messages.
// The widget methods are const and a rebuild brings new widget objects, so what must outlast a
// view lives in the StateNode tree, while the tests' counters are reached by pointers into the
// test's locals. Layout returns Node trees, which come back to draw and on_event as a LayoutRef;
// events travel down with a Shell that collects captures, relayout and redraw requests and
// messages. The wrapper tests compare a wrapped page with a plain one and count layouts across a
// rebuild.
struct GrowState final : WidgetState {
  float side = 20;
};

// A square that grows by 10 px per click; it draws itself with the public helpers.
class Grower final : public Widget {
 public:
  // The tag must name the type that make_state creates, since layout and on_event read the state
  // as GrowState.
  const std::type_info& tag() const override { return typeid(GrowState); }
  std::unique_ptr<WidgetState> make_state() const override { return std::make_unique<GrowState>(); }
  Node layout(StateNode& state, const Limits& limits, const core::LayoutCtx&) const override {
    // The side is read from the state and not from the widget, so the layout after one click gives
    // 30 instead of 20.
    const float side = state.as<GrowState>().side;
    return {{0, 0}, limits.resolve(Shrink, Shrink, {side, side}), {}};
  }
  void draw(const StateNode&, LayoutRef layout, core::Painter& painter,
            const core::DrawCtx&) const override {
    core::fill(painter, layout.bounds(), ACCENT);
  }
  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    const auto* press = std::get_if<ButtonPressed>(&event);
    // A press outside the square changes nothing: the test's press at (50, 90) misses the 30 px
    // square.
    if (!press || !layout.bounds().contains(press->position)) return Status::Ignored;
    state.as<GrowState>().side += 10;
    // The current layout still has the old side, so growing needs a new layout as well as a new
    // frame.
    shell.request_relayout();
    shell.request_redraw();
    shell.capture();  // returning Ignored: the shell's capture still counts
    return Status::Ignored;
  }
};

TEST(CustomWidget, KeepsStateRelaysOutAndAsksForTheNextFrame) {
  const auto view = [] {
    return column<Msg>({custom<Msg>(std::make_shared<Grower>()), block(5, 5)});
  };
  Simulator<Msg> sim(view(), {100, 100});
  EXPECT_EQ(sim.bounds_at({0}).width, 20);
  EXPECT_NEAR(rgb(ACCENT).g, pixel(sim.render(), 10, 10).g, 1);

  // on_event returned Ignored, so this status comes from shell.capture().
  EXPECT_EQ(sim.press({5, 5}), Status::Captured);
  EXPECT_TRUE(sim.frame_requested());
  EXPECT_FALSE(sim.frame_requested()) << "taken once";
  EXPECT_EQ(sim.bounds_at({0}).width, 30);
  EXPECT_EQ(sim.bounds_at({1}).y, 30) << "the siblings moved with it";

  sim.rebuild(view());  // a new view of the same window keeps the grown state
  EXPECT_EQ(sim.bounds_at({0}).width, 30);
  EXPECT_EQ(sim.press({50, 90}), Status::Ignored);
  EXPECT_FALSE(sim.frame_requested());
}

// Presses its child on every frame with a shell of its own, publishing its own message
// first: the child's messages come after it.
class Feeder final : public Widget {
 public:
  explicit Feeder(core::WidgetPtr child, core::MsgPtr own)
      : child_(std::move(child)), own_(std::move(own)) {}
  std::span<const core::WidgetPtr> children() const override { return {&child_, 1}; }
  Node layout(StateNode& state, const Limits& limits, const core::LayoutCtx& ctx) const override {
    Node c = child_->layout(state.children[0], limits, ctx);
    // The child sits at the origin and gives Feeder its size. Its node must be in the list, since
    // on_event looks it up with layout.child(0).
    return {{0, 0}, c.size, {c}};
  }
  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    if (!std::holds_alternative<RedrawRequested>(event)) {
      return Widget::on_event(state, layout, event, shell);
    }
    const Point at = layout.child(0).bounds().center();
    // Holds the child's messages until its destructor runs at the return below, which is after the
    // publish to the outer shell.
    core::ChildShell child(shell, at);
    // A press and then a release at the button's centre make one click, which publishes
    // Pressed{1}.
    child.send(*child_, state.children[0], layout.child(0), ButtonPressed{MouseButton::Left, at});
    child.send(*child_, state.children[0], layout.child(0), ButtonReleased{MouseButton::Left, at});
    shell.publish(own_);
    return Status::Ignored;  // the destructor forwards what the child published
  }

 private:
  core::WidgetPtr child_;
  core::MsgPtr own_;
};

TEST(CustomWidget, AChildShellHoldsTheChildsMessagesUntilForwarded) {
  auto child = button<Msg>(block(20, 20)).on_press(Pressed{1});
  El root = custom<Msg>(std::make_shared<Feeder>(El(child).widget(), core::box<Msg>(Pressed{2})));
  Simulator<Msg> sim(root, {100, 100});
  sim.frame(1);
  std::vector<int> ids;
  for (const Msg& m : sim.take_messages()) ids.push_back(std::get<Pressed>(m).id);
  // Feeder's own Pressed{2} went straight to the outer shell, so it comes before the button's
  // Pressed{1}, although the button was clicked first.
  EXPECT_EQ(ids, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace toolkit::testing

namespace toolkit::testing {
namespace {

// Counts the events it passes on; everything else is the wrapper's forwarding.
class EventCount final : public Wrapper {
 public:
  EventCount(core::WidgetPtr child, int* events, bool keeps_layouts)
      : Wrapper(std::move(child)), events_(events), keeps_(keeps_layouts) {}
  // This class leaves layout as the wrapper has it, so the child's hash can speak for it too.
  std::uint64_t content_hash() const override { return keeps_ ? wrapped_hash() : 0; }
  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    ++*events_;
    return Wrapper::on_event(state, layout, event, shell);
  }

 private:
  int* events_;
  bool keeps_;
};

TEST(CustomWidget, AWrapperForwardsWhatItDoesNotChange) {
  int events = 0;
  auto page = [] {
    return column<Msg>({El(button<Msg>(text("press")).on_press(Pressed{7})),
                        El(text_input<Msg>("", "").id("box").on_input(
                            [](const std::string& s) { return Msg(Edited{s}); }))})
        .spacing(4);
  };
  Simulator<Msg> plain(page(), {200, 100}, 1, zarnu_theme());
  Simulator<Msg> wrapped(
      custom<Msg>(std::make_shared<EventCount>(El(page()).widget(), &events, true)), {200, 100}, 1,
      zarnu_theme());
  // The wrapper adds one level to the path: child 1 of the plain column is child 1 of the column
  // at {0} here.
  EXPECT_EQ(wrapped.bounds_at({0, 1}), plain.bounds_at({1}));
  EXPECT_EQ(wrapped.render().pixels, plain.render().pixels);
  wrapped.click(plain.bounds_at({0}).center());
  // The input must have the focus before type, or "x" would not reach it as an edit.
  wrapped.apply(Task<Msg>::focus("box"));
  wrapped.type("x");
  const auto msgs = wrapped.take_messages();
  // Stops the test here on a wrong count, since the next lines index both messages.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<Pressed>(msgs[0]).id, 7);
  EXPECT_EQ(std::get<Edited>(msgs[1]).text, "x");
  EXPECT_GT(events, 0);
}

class Leaf final : public Widget {
 public:
  explicit Leaf(int* layouts) : layouts_(layouts) {}
  // A constant, so a Leaf made by a later view reports the same content as the one before and its
  // layout can be kept.
  std::uint64_t content_hash() const override { return 7; }
  Node layout(StateNode&, const Limits& limits, const core::LayoutCtx&) const override {
    ++*layouts_;
    return {{0, 0}, limits.resolve(Shrink, Shrink, {10, 10}), {}};
  }

 private:
  int* layouts_;
};

// Counts its own layouts; with `keeps`, it says it is laid out as its child.
class LaidOut final : public Wrapper {
 public:
  LaidOut(core::WidgetPtr child, int* layouts, bool keeps)
      : Wrapper(std::move(child)), layouts_(layouts), keeps_(keeps) {}
  std::uint64_t content_hash() const override { return keeps_ ? wrapped_hash() : 0; }
  Node layout(StateNode& state, const Limits& limits, const core::LayoutCtx& ctx) const override {
    ++*layouts_;
    return Wrapper::layout(state, limits, ctx);
  }

 private:
  int* layouts_;
  bool keeps_;
};

TEST(CustomWidget, AWrapperLaidOutAsItsChildKeepsItsLayouts) {
  for (bool keeps : {false, true}) {
    SCOPED_TRACE(keeps ? "the child's hash" : "no hash");
    int leaf = 0, wrapper = 0;
    // Makes new widgets on each call, but they share the two counters, which therefore add up over
    // both views.
    auto view = [&] {
      return column<Msg>(
          {custom<Msg>(std::make_shared<LaidOut>(
               custom<Msg>(std::make_shared<Leaf>(&leaf)).widget(), &wrapper, keeps)),
           block(5, 5)});
    };
    Simulator<Msg> sim(view(), {100, 100});
    // Bounds need a layout, so one exists before the rebuild and can be kept or redone.
    sim.bounds_at({});
    sim.rebuild(view());
    EXPECT_EQ(sim.bounds_at({0, 0}), (Rect{0, 0, 10, 10}));
    EXPECT_EQ(leaf, 1) << "the leaf keeps its layout either way";
    // With no hash the wrapper is laid out once for each view, giving 2; with its child's hash the
    // first layout serves both views, giving 1.
    EXPECT_EQ(wrapper, keeps ? 1 : 2);
  }
}

}  // namespace
}  // namespace toolkit::testing
