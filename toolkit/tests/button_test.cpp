// Buttons through their states, and how a stack routes the pointer between layers.

#include "toolkit_test_util.hpp"

namespace toolkit::testing {
namespace {

// The ghost style of the Zarnu theme: no fill at rest, RAISED when hovered or pressed.
ButtonStyle ghost() {
  return ButtonStyle::from([](ButtonStatus s) {
    ButtonAppearance a;
    a.border.radius = 0;
    switch (s) {
      case ButtonStatus::Active:
        a.text_color = MUTED;
        break;
      case ButtonStatus::Hovered:
        a.background = RAISED;
        a.text_color = TEXT;
        break;
      case ButtonStatus::Pressed:
        a.background = ACCENT;
        a.text_color = TEXT;
        break;
      case ButtonStatus::Disabled:
        a.background = DANGER;
        a.text_color = MUTED.with_alpha(0.5f);
        break;
    }
    return a;
  });
}

El ghost_button(std::optional<Msg> msg) {
  return button<Msg>(block(20, 10)).padding(5).style(ghost()).on_press_maybe(std::move(msg));
}

TEST(Button, GoesThroughItsStatesAndPublishesOnRelease) {
  Simulator<Msg> sim(ghost_button(Pressed{1}), {100, 100}, 1, zarnu_theme());
  EXPECT_EQ(pixel(sim.render(), 10, 10), rgb(BG));  // at rest: no fill

  sim.move_to({10, 10});
  EXPECT_EQ(pixel(sim.render(), 10, 10), rgb(RAISED));

  EXPECT_EQ(sim.press({10, 10}), Status::Captured);
  EXPECT_EQ(pixel(sim.render(), 10, 10), rgb(ACCENT));
  EXPECT_TRUE(sim.messages().empty());

  EXPECT_EQ(sim.release({10, 10}), Status::Captured);
  ASSERT_EQ(sim.messages().size(), 1u);
  EXPECT_EQ(std::get<Pressed>(sim.messages()[0]).id, 1);
  EXPECT_EQ(pixel(sim.render(), 10, 10), rgb(RAISED));

  sim.leave();
  EXPECT_EQ(pixel(sim.render(), 10, 10), rgb(BG));
}

TEST(Button, ReleaseOutsideOrDisabledPublishesNothing) {
  Simulator<Msg> sim(ghost_button(Pressed{1}), {100, 100}, 1, zarnu_theme());
  sim.press({10, 10});
  sim.release({80, 80});
  EXPECT_TRUE(sim.messages().empty());
  // A release over the button without a press on it does nothing either.
  sim.release({10, 10});
  EXPECT_TRUE(sim.messages().empty());

  Simulator<Msg> disabled(ghost_button(std::nullopt), {100, 100}, 1, zarnu_theme());
  EXPECT_EQ(pixel(disabled.render(), 10, 10), rgb(DANGER));
  disabled.move_to({10, 10});
  EXPECT_EQ(pixel(disabled.render(), 10, 10), rgb(DANGER));  // no hover look
  EXPECT_EQ(disabled.click({10, 10}), Status::Ignored);
  EXPECT_TRUE(disabled.messages().empty());
}

TEST(Button, ContentTakesTheStateTextColour) {
  const El content = text("\xE2\x96\x88").size(16);
  Simulator<Msg> sim(button<Msg>(content).padding(0).style(ghost()).on_press(Pressed{}), {40, 40},
                     1, zarnu_theme());
  auto count = [&](Rgb c) {
    const RgbaImage img = sim.render();
    int n = 0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) n += near(pixel(img, x, y), c, 3);
    return n;
  };
  EXPECT_GT(count(rgb(MUTED)), 10);
  sim.move_to({3, 8});
  EXPECT_GT(count(rgb(TEXT)), 10);
}

TEST(Stack, EmptySpaceAboveLetsEventsThrough) {
  // Lower layer: a button filling the window; upper layer: a small button and space.
  const El lower =
      button<Msg>(space().width(Fill).height(Fill)).on_press(Pressed{1}).style(ghost());
  const El upper = column<Msg>({ghost_button(Pressed{2}), vertical_space()});
  Simulator<Msg> sim(stack<Msg>({lower, upper}), {100, 100}, 1, zarnu_theme());

  sim.click({50, 50});
  sim.click({10, 10});
  ASSERT_EQ(sim.messages().size(), 2u);
  EXPECT_EQ(std::get<Pressed>(sim.messages()[0]).id, 1);
  EXPECT_EQ(std::get<Pressed>(sim.messages()[1]).id, 2);

  // Under the upper button the lower one shows no hover.
  sim.move_to({10, 10});
  const RgbaImage img = sim.render();
  EXPECT_EQ(pixel(img, 10, 10), rgb(RAISED));
  EXPECT_EQ(pixel(img, 60, 60), rgb(BG));
}

TEST(RichText, LinkSpanPublishesItsMessage) {
  const El scene =
      rich_text<Msg>(
          {span<Msg>("\xE2\x96\x88\xE2\x96\x88"),
           span<Msg>("\xE2\x96\x88\xE2\x96\x88").color(ACCENT).underline().link(Pressed{7})})
          .size(20);
  Simulator<Msg> sim(scene, {200, 40}, 1, zarnu_theme());
  const Rect b = sim.bounds_at({});
  ASSERT_GT(b.width, 8);
  sim.click({2, b.height / 2});  // the plain span
  EXPECT_TRUE(sim.messages().empty());
  sim.click({b.width - 2, b.height / 2});
  ASSERT_EQ(sim.messages().size(), 1u);
  EXPECT_EQ(std::get<Pressed>(sim.messages()[0]).id, 7);
}

}  // namespace
}  // namespace toolkit::testing
