// Togglers: flipping, and the track and knob in every state.

#include "controls_test_util.hpp"

namespace toolkit::testing {
namespace {

// The Zarnu switch look.
TogglerStyle zarnu_toggle() {
  // Called with a status and the on state, and returns the track colour followed by the knob
  // colour. Disabled leaves the switch and gets the same muted look for on and off.
  return TogglerStyle::from([](TogglerStatus status, bool on) {
    switch (status) {
      case TogglerStatus::Active:
        return on ? TogglerAppearance{ACCENT, BG} : TogglerAppearance{RAISED, MUTED};
      case TogglerStatus::Hovered:
        return on ? TogglerAppearance{ACCENT.with_alpha(0.85f), BG}
                  : TogglerAppearance{LINE, MUTED};
      case TogglerStatus::Disabled:
        break;
    }
    return TogglerAppearance{RAISED, MUTED};
  });
}

SEl switch_of(bool on, bool enabled) {
  auto t = toggler<Said>(on).size(20).style(zarnu_toggle());
  // The handler receives the new state, not the current one. Without a handler the toggler counts
  // as disabled: it ignores presses and takes the disabled look.
  if (enabled) t.on_toggle([](bool v) { return Said{.what = "toggle", .on = v}; });
  return t;
}

TEST(Toggler, PressFlipsTheState) {
  for (bool on : {false, true}) {
    // The view is larger than the track, which leaves room for a press that misses.
    Simulator<Said> sim(switch_of(on, true), {60, 30});
    EXPECT_EQ(sim.press({30, 10}), Status::Captured);
    const auto msgs = sim.take_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].on, !on);
    sim.press({50, 25});  // outside the 40 x 20 track
    EXPECT_TRUE(sim.take_messages().empty());
  }
  // This is the same point that is captured above, so just the missing handler explains the
  // difference.
  Simulator<Said> disabled(switch_of(true, false), {60, 30});
  EXPECT_EQ(disabled.press({30, 10}), Status::Ignored);
  EXPECT_TRUE(disabled.take_messages().empty());
}

TEST(Toggler, TrackAndKnobByState) {
  // A 40 x 20 track; the knob is 16 px, inset 2 px: x 2..18 off, 22..38 on.
  const struct {
    const char* name;
    bool on, enabled, hovered;
    Rgb track, knob;
  } cases[] = {
      {"on", true, true, false, rgb(ACCENT), rgb(BG)},
      {"off", false, true, false, rgb(RAISED), rgb(MUTED)},
      {"on hovered", true, true, true, blend(ACCENT, 0.85f, BG), rgb(BG)},
      {"off hovered", false, true, true, rgb(LINE), rgb(MUTED)},
      {"on disabled", true, false, true, rgb(RAISED), rgb(MUTED)},
      {"off disabled", false, false, false, rgb(RAISED), rgb(MUTED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator<Said> sim(switch_of(c.on, c.enabled), {60, 30}, 1, zarnu_theme());
    // "on disabled" is hovered as well, to show that disabled wins over hover.
    if (c.hovered) sim.move_to({20, 10});
    const RgbaImage img = sim.render();
    // The knob's centre is at (22 + 38) / 2 = 30 when on and (2 + 18) / 2 = 10 when off. The track
    // is sampled where the knob would be in the other state.
    const int knob_x = c.on ? 30 : 10, track_x = c.on ? 10 : 30;
    EXPECT_TRUE(near(pixel(img, knob_x, 10), c.knob)) << pixel(img, knob_x, 10);
    EXPECT_TRUE(near(pixel(img, track_x, 10), c.track)) << pixel(img, track_x, 10);
    // Row 1 lies above the knob, which starts at y = 2, so the track must show here.
    EXPECT_TRUE(near(pixel(img, c.on ? 20 : 19, 1), c.track)) << "the 2 px inset";
    // The rounded end cuts off the corner, so the background shows at (0, 0); x = 45 is past the
    // 40 px track.
    EXPECT_EQ(pixel(img, 0, 0), rgb(BG)) << "rounded end";
    EXPECT_EQ(pixel(img, 45, 10), rgb(BG));
  }
}

}  // namespace
}  // namespace toolkit::testing
