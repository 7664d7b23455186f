/*
 * Tests the rule that halves a viewer's share when keyframes go out but needs keep coming, and
 * raises it again after quiet time. Timed events are fed to a ViewerStep, from a table through
 * play() or by hand, and each result depends on what earlier calls left in the object. The last
 * two tests use StepCell, which adds the published view and the log line. Times are passed in, so
 * nothing sleeps.
 */
#include "stream/transport/viewer_step.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "tests/stream_transport/fakes.hpp"

namespace zarnu::stream::transport {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;

Instant at(std::chrono::milliseconds t) {
  return Instant{} + t;
}

enum class Op { Need, Sent, Up };

struct Event {
  Op op;
  std::chrono::milliseconds t;
  bool stepped = false;  // Need and Up only
  // The default fits only events before the first step down; later ones must name the reduced
  // share even when they do not step.
  float share = 1;       // after a Need or Up
};

struct Script {
  const char* name;
  std::vector<Event> events;
};

// The step must be fresh, since its windows carry over between calls. A Sent returns no result, so
// its effect shows only in later events.
void play(const Script& script, ViewerStep& step) {
  for (std::size_t i = 0; i < script.events.size(); ++i) {
    const Event& e = script.events[i];
    StepResult r{false, step.share()};
    switch (e.op) {
      case Op::Need:
        r = step.on_keyframe_need(at(e.t));
        break;
      case Op::Sent:
        step.on_keyframe_sent(at(e.t));
        continue;
      case Op::Up:
        r = step.maybe_step_up(at(e.t));
        break;
    }
    EXPECT_EQ(r.stepped, e.stepped) << script.name << ", event " << i;
    EXPECT_EQ(r.share, e.share) << script.name << ", event " << i;
    EXPECT_EQ(step.share(), e.share) << script.name << ", event " << i;
  }
}

TEST(ViewerStep, StepsDownWhenNeedsMeetSentKeyframes) {
  // A step takes three needs and two sent keyframes within 10 s. In the second script the first
  // need at 10,001 ms finds the one from 0 ms expired and makes two; the next makes three and
  // steps. A step empties the need window but not the keyframes: in the last script those from 0
  // ms still count at 5000 ms, beside a single new one.
  const Script scripts[] = {
      {"three needs against one keyframe do not step; a second keyframe makes the next one step",
       {{Op::Sent, 0ms},
        {Op::Need, 1000ms},
        {Op::Need, 2000ms},
        {Op::Need, 3000ms},
        {Op::Sent, 4000ms},
        {Op::Need, 5000ms, true, 0.5F}}},
      {"a need more than 10 s old does not count; one exactly 10 s old does",
       {{Op::Need, 0ms},
        {Op::Need, 1ms},
        {Op::Sent, 5000ms},
        {Op::Sent, 5000ms},
        {Op::Need, 10'001ms},
        {Op::Need, 10'001ms, true, 0.5F}}},
      {"after a step the need window starts again, and no step comes within 5 s",
       {{Op::Sent, 0ms},
        {Op::Sent, 0ms},
        {Op::Need, 0ms},
        {Op::Need, 0ms},
        {Op::Need, 0ms, true, 0.5F},
        {Op::Sent, 1000ms},
        {Op::Sent, 1000ms},
        {Op::Need, 2000ms, false, 0.5F},
        {Op::Need, 3000ms, false, 0.5F},
        {Op::Need, 4999ms, false, 0.5F},  // three needs, but within 5 s of the step
        {Op::Need, 5000ms, true, 0.25F}}},
      {"a share of 0.25 is never stepped further",
       {{Op::Sent, 0ms},
        {Op::Sent, 0ms},
        {Op::Need, 0ms},
        {Op::Need, 0ms},
        {Op::Need, 0ms, true, 0.5F},
        {Op::Sent, 5000ms},
        {Op::Need, 5000ms, false, 0.5F},
        {Op::Need, 5000ms, false, 0.5F},
        {Op::Need, 5000ms, true, 0.25F},
        {Op::Sent, 9000ms},
        {Op::Need, 11'000ms, false, 0.25F},
        {Op::Need, 11'000ms, false, 0.25F},
        {Op::Need, 11'000ms, false, 0.25F},
        {Op::Need, 11'000ms, false, 0.25F}}},
  };
  for (const Script& s : scripts) {
    ViewerStep step;
    play(s, step);
  }
}

TEST(ViewerStep, StepsBackUpAfterThirtyQuietSeconds) {
  // The second round comes exactly 5 s after the first, the earliest moment another step is
  // allowed. A failed ASSERT leaves only the lambda, not the test.
  auto down_to_quarter = [](ViewerStep& step) {
    for (auto t : {0ms, 5000ms}) {
      step.on_keyframe_sent(at(t));
      step.on_keyframe_sent(at(t));
      for (int i = 0; i < 3; ++i) step.on_keyframe_need(at(t));
    }
    ASSERT_EQ(step.share(), 0.25F);
    ASSERT_EQ(step.steps(), 2u);
  };

  {
    // Seven steps from 0.25 back to 1, one each 30 s.
    ViewerStep step;
    down_to_quarter(step);
    EXPECT_FALSE(step.maybe_step_up(at(34'999ms)).stepped);
    // Each step multiplies by 1.25 and stops at 1, where 0.95367431640625 would otherwise give
    // about 1.19. A float holds all these values exactly, so EXPECT_EQ can compare them.
    const float shares[] = {0.3125F,         0.390625F,         0.48828125F, 0.6103515625F,
                            0.762939453125F, 0.95367431640625F, 1.0F};
    auto t = 35'000ms;
    for (float share : shares) {
      EXPECT_FALSE(step.maybe_step_up(at(t - 1ms)).stepped);
      const StepResult r = step.maybe_step_up(at(t));
      EXPECT_TRUE(r.stepped) << share;
      EXPECT_EQ(r.share, share);
      t += 30'000ms;
    }
    EXPECT_FALSE(step.maybe_step_up(at(t + 1h)).stepped);
  }
  {
    // At 0.25, each need postpones the step up by 30 s.
    ViewerStep step;
    down_to_quarter(step);
    // This need cannot step at the lowest share, but it moves the start of the wait from 5 s to 20
    // s, hence 50 s below.
    EXPECT_FALSE(step.on_keyframe_need(at(20'000ms)).stepped);
    EXPECT_FALSE(step.maybe_step_up(at(49'999ms)).stepped);
    EXPECT_TRUE(step.maybe_step_up(at(50'000ms)).stepped);
  }
  {
    // No need and no step: no reference, and the share is 1 anyway.
    ViewerStep step;
    EXPECT_FALSE(step.maybe_step_up(at(1h)).stepped);
    EXPECT_EQ(step.share(), 1.0F);
  }
}

TEST(ViewerStep, TheLockedNeedPublishesAndLogsTheStep) {
  LogLines lines;
  StepCell cell;
  for (int i = 0; i < 2; ++i) cell.on_keyframe_sent(at(0ms));
  for (int i = 0; i < 3; ++i) cell.note_keyframe_need(UserId{42}, at(1000ms), false);
  EXPECT_EQ(cell.view().share, 0.5F);
  const auto logged = lines.with(
      "stream viewer step: keyframes do not get through this viewer's path; pacing "
      "and rate stepped down");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("WARN"), std::string::npos);
  // The step has emptied the need window before the line is written, so requests read 0 while both
  // keyframes still count.
  EXPECT_NE(logged[0].find("viewer=42 share=0.5 steps=1 requests_10s=0 keyframes_10s=2"),
            std::string::npos)
      << logged[0];
}

TEST(ViewerStep, WithoutTheSpiralTheShareStaysWhole) {
  StepCell cell;
  for (int i = 0; i < 2; ++i) cell.on_keyframe_sent(at(0ms));
  // With true as the last argument the needs are not recorded; with false, three of these ten
  // would be enough to step.
  for (int i = 0; i < 10; ++i) cell.note_keyframe_need(UserId{42}, at(1000ms), true);
  EXPECT_EQ(cell.view().share, 1.0F);
  EXPECT_EQ(cell.step_up(at(1000ms)).share, 1.0F);
  EXPECT_EQ(cell.view().needs_in_window, 0u) << "not even recorded";
}

}  // namespace
}  // namespace zarnu::stream::transport
