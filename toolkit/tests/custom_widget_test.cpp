// Custom widgets on the public interface: state with a type tag, drawing helpers,
// relayout and frame requests, capture, and a child fed through a shell of its own.

#include "toolkit_test_util.hpp"

#include <toolkit/widget.hpp>

namespace toolkit::testing {
namespace {

struct GrowState final : WidgetState {
  float side = 20;
};

// A square that grows by 10 px per click; it draws itself with the public helpers.
class Grower final : public Widget {
 public:
  const std::type_info& tag() const override { return typeid(GrowState); }
  std::unique_ptr<WidgetState> make_state() const override { return std::make_unique<GrowState>(); }
  Node layout(StateNode& state, const Limits& limits, const core::LayoutCtx&) const override {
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
    if (!press || !layout.bounds().contains(press->position)) return Status::Ignored;
    state.as<GrowState>().side += 10;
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
    return {{0, 0}, c.size, {c}};
  }
  Status on_event(StateNode& state, LayoutRef layout, const Event& event,
                  Shell& shell) const override {
    if (!std::holds_alternative<RedrawRequested>(event)) {
      return Widget::on_event(state, layout, event, shell);
    }
    const Point at = layout.child(0).bounds().center();
    core::ChildShell child(shell, at);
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
  EXPECT_EQ(ids, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace toolkit::testing
