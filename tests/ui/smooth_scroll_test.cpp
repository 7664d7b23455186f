// The smooth-scroll wrapper, written on the toolkit's custom-widget interface: wheel
// lines become a glide of pixel steps handed to the wrapped scrollable.

#include "ui/smooth_scroll.hpp"

#include <toolkit/simulator.hpp>
#include <toolkit/widgets.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>
#include <vector>

namespace zarnu::ui::smooth {
namespace {

using toolkit::Point;
using toolkit::Size;
using toolkit::Vector;

// Drives the smooth-scroll wrapper in a simulator whose clock the tests set, and checks what
// reaches the scrollable inside it. A wheel line enters the wrapper, becomes pending pixels, and
// the following frames pass them on in parts through a probe that sits between the wrapper and the
// list. The probe's record shows the steps; the published messages show when a redraw was asked
// for and when the list moved. Frame times are counted from T0, the clock's setting when the glide
// begins.
struct Redraw {
  friend bool operator==(Redraw, Redraw) = default;
};
struct Scrolled {
  toolkit::Viewport viewport;
};
using Msg = std::variant<Redraw, Scrolled>;
using El = toolkit::Element<Msg>;

struct Wheel {
  Vector delta;
  bool lines;
};

// Records the wheel events that reach the wrapped element, then passes everything on.
class WheelProbe final : public toolkit::Wrapper {
 public:
  // The probe only borrows the vector: whoever builds it must keep the vector alive as long as the
  // widget.
  WheelProbe(toolkit::core::WidgetPtr content, std::vector<Wheel>* seen)
      : Wrapper(std::move(content)), seen_(seen) {}
  toolkit::Status on_event(toolkit::StateNode& state, toolkit::LayoutRef layout,
                           const toolkit::Event& event, toolkit::Shell& shell) const override {
    if (const auto* w = std::get_if<toolkit::WheelScrolled>(&event)) {
      seen_->push_back({w->delta, w->lines});
    }
    return Wrapper::on_event(state, layout, event, shell);
  }

 private:
  std::vector<Wheel>* seen_;
};

constexpr Size WINDOW{100, 100};
constexpr Point INSIDE{50, 50};
constexpr std::int64_t T0 = 1'000'000'000;

// Each row is 20 px tall, so the default 50 rows make 1000 px in a 100 px window and leave 900 px
// to scroll; on_scroll turns a move into a Scrolled message.
El list(int rows) {
  std::vector<El> children;
  for (int i = 0; i < rows; ++i) {
    children.push_back(toolkit::Space(80, 20));
  }
  return toolkit::scrollable<Msg>(toolkit::column<Msg>(std::move(children)))
      .width(toolkit::Fill)
      .height(toolkit::Fill)
      .on_scroll([](const toolkit::Viewport& v) { return Msg(Scrolled{v}); });
}

struct Fixture {
  explicit Fixture(int rows = 50, std::optional<Msg> msg = Msg(Redraw{}))
      : sim(smooth_scroll<Msg>(
                toolkit::custom<Msg>(std::make_shared<WheelProbe>(list(rows).widget(), &seen)),
                msg),
            WINDOW) {
    sim.set_time(T0);
  }

  // Empties the simulator's queue, Scrolled messages included, so a second call counts only what
  // was published since the first.
  int redraws() {
    int n = 0;
    for (const Msg& m : sim.take_messages()) n += std::holds_alternative<Redraw>(m) ? 1 : 0;
    return n;
  }

  // Declared before sim, so it is built first and destroyed last: the probe inside sim writes here
  // through a raw pointer, which also rules out copying a Fixture.
  std::vector<Wheel> seen;
  toolkit::Simulator<Msg> sim;
};

TEST(SmoothScrollTest, OneLineGlidesOutInEightFrames) {
  Fixture f;
  f.sim.wheel(INSIDE, {0, -1});
  EXPECT_TRUE(f.sim.frame_requested());
  EXPECT_TRUE(f.seen.empty()) << "the line itself never reaches the scrollable";

  // Each step takes 1 - exp(-FRAME_NS / 30 ms) of what is left, about 42.6 %: 60 px gives 25.6,
  // the remaining 34.4 gives 14.7, and so on. The eighth step breaks the pattern and hands over
  // the whole rest, 1.2, so the glide ends.
  const float expected[] = {25.6f, 14.7f, 8.4f, 4.8f, 2.8f, 1.6f, 0.9f, 1.2f};
  for (int k = 0; k < 8; ++k) {
    // The first frame has the same time as the wheel event and still moves a full step, because
    // the glide counts from one frame earlier.
    f.sim.frame(T0 + k * FRAME_NS);
    ASSERT_EQ(f.seen.size(), static_cast<std::size_t>(k + 1)) << "frame " << k;
    EXPECT_FALSE(f.seen.back().lines);
    EXPECT_EQ(f.seen.back().delta.x, 0);
    EXPECT_NEAR(f.seen.back().delta.y, -expected[k], 0.06f) << "frame " << k;
    // Also after the last step: the scrollable asked to be drawn again.
    EXPECT_TRUE(f.sim.frame_requested()) << "frame " << k;
  }
  float total = 0;
  for (const Wheel& w : f.seen) total += w.delta.y;
  EXPECT_FLOAT_EQ(total, -60);

  // Idle again: later frames pass nothing on.
  f.sim.frame(T0 + 8 * FRAME_NS);
  EXPECT_EQ(f.seen.size(), 8u);
  EXPECT_FALSE(f.sim.frame_requested());
}

TEST(SmoothScrollTest, EventsItDoesNotSmoothReachTheScrollableUnchanged) {
  struct Case {
    const char* name;
    bool shift;
    Point at;
    bool lines;
  };
  const Case cases[] = {
      {"shift held", true, INSIDE, true},
      {"pointer outside", false, {150, 50}, true},
      {"touchpad pixels", false, INSIDE, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The wheel event below names no modifiers, so the wrapper has to learn of shift from this
    // earlier event.
    if (c.shift) f.sim.event(toolkit::ModifiersChanged{{.shift = true}});
    f.sim.event(toolkit::WheelScrolled{{0, -2}, c.lines, c.at});
    ASSERT_EQ(f.seen.size(), 1u) << c.name;
    EXPECT_EQ(f.seen[0].lines, c.lines) << c.name;
    EXPECT_EQ(f.seen[0].delta.y, -2) << c.name;
    EXPECT_EQ(f.redraws(), 0) << c.name;
    f.sim.frame(T0);
    EXPECT_EQ(f.seen.size(), 1u) << c.name << ": no glide follows";
  }
}

TEST(SmoothScrollTest, ReleasingShiftSmoothsAgain) {
  Fixture f;
  f.sim.event(toolkit::ModifiersChanged{{.shift = true}});
  f.sim.event(toolkit::ModifiersChanged{{}});
  f.sim.wheel(INSIDE, {0, -1});
  EXPECT_TRUE(f.seen.empty());
}

TEST(SmoothScrollTest, LinesWithinOneFrameAddUpToOneGlide) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.sim.wheel(INSIDE, {0, -1});
  EXPECT_EQ(f.redraws(), 1) << "published once, when the glide starts";
  float total = 0;
  int frames = 0;
  // The last step still leaves a frame requested, so the loop runs one idle frame more before it
  // breaks; 100 caps it should the glide never end.
  for (std::int64_t t = T0; frames < 100; t += FRAME_NS, ++frames) {
    f.sim.frame(t);
    if (!f.sim.frame_requested()) break;
  }
  for (const Wheel& w : f.seen) total += w.delta.y;
  EXPECT_FLOAT_EQ(total, -180);
  EXPECT_NEAR(f.seen.front().delta.y, -180 * (1 - std::exp(-FRAME_NS / 1e9 / 0.03)), 0.01);
  // Every frame moved the list: one message each.
  EXPECT_EQ(f.redraws(), static_cast<int>(f.seen.size()));
}

TEST(SmoothScrollTest, AGlideThatCannotMoveTheListPublishesOnlyAtTheStart) {
  Fixture f(/*rows=*/3);  // 60 px of rows in a 100 px window: nothing to scroll
  f.sim.wheel(INSIDE, {0, -1});
  EXPECT_EQ(f.redraws(), 1);
  for (int k = 0; k < 8; ++k) f.sim.frame(T0 + k * FRAME_NS);
  EXPECT_EQ(f.seen.size(), 8u) << "the steps are still handed on";
  // A Redraw for a frame depends on the list having moved, not on a step having been passed on.
  EXPECT_EQ(f.redraws(), 0);
}

TEST(SmoothScrollTest, WithoutAMessageNothingIsPublishedButTheListStillMoves) {
  Fixture f(50, std::nullopt);
  f.sim.wheel(INSIDE, {0, -1});
  for (int k = 0; k < 8; ++k) f.sim.frame(T0 + k * FRAME_NS);
  // Only the scrollable's own reports.
  std::optional<toolkit::Viewport> last;
  for (const Msg& m : f.sim.take_messages()) {
    ASSERT_TRUE(std::holds_alternative<Scrolled>(m));
    last = std::get<Scrolled>(m).viewport;
  }
  ASSERT_TRUE(last);
  EXPECT_FLOAT_EQ(last->absolute_offset.y, 60);
}

TEST(SmoothScrollTest, AClockGoingBackwardsMovesNothingThatFrame) {
  Fixture f;
  f.sim.wheel(INSIDE, {0, -1});
  f.sim.frame(T0 + 5 * FRAME_NS);  // a long first frame: most of it at once
  const std::size_t steps = f.seen.size();
  f.sim.frame(T0);  // earlier than the last step
  EXPECT_EQ(f.seen.size(), steps);
  // The glide is kept, not dropped, and goes on asking for frames.
  EXPECT_TRUE(f.sim.frame_requested());
}

TEST(SmoothStateTest, AddLinesStartsTheGlideOneFrameBackUnlessThatCannotBeRepresented) {
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t now;
    std::int64_t last_step;
  } cases[] = {{T0, T0 - FRAME_NS}, {MIN + FRAME_NS, MIN}, {MIN + 5, MIN + 5}};
  // MIN + FRAME_NS can just go back one frame, to MIN. From MIN + 5 the subtraction would overflow
  // the signed type, so the glide starts at now itself.
  for (const auto& c : cases) {
    SmoothState st;
    st.add_lines(1, -2, c.now);
    EXPECT_EQ(st.last_step, c.last_step);
    EXPECT_EQ(st.pending, (Vector{60, -120}));
    // A second line during the glide leaves last_step alone.
    st.add_lines(0, -1, c.now + 1000);
    EXPECT_EQ(st.last_step, c.last_step);
    EXPECT_EQ(st.pending, (Vector{60, -180}));
  }
}

// Run by its own test entry with ZARNU_NO_SMOOTH_SCROLL set to the empty value.
TEST(SmoothScrollDisabledTest, LinesGoToTheScrollableWhenTheEnvironmentSaysSo) {
  // getenv returns null only for an absent variable, so an empty value counts as set and the test
  // runs.
  if (std::getenv("ZARNU_NO_SMOOTH_SCROLL") == nullptr) {
    GTEST_SKIP() << "needs ZARNU_NO_SMOOTH_SCROLL in the environment";
  }
  Fixture f;
  f.sim.wheel(INSIDE, {0, -1});
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_TRUE(f.seen[0].lines);
  EXPECT_EQ(f.redraws(), 0);
  EXPECT_FALSE(f.sim.frame_requested());
}

}  // namespace
}  // namespace zarnu::ui::smooth
