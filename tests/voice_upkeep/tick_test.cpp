/*
 * Checks the small decisions taken during the upkeep of a call: trouble counts, echo and loss
 * figures, glitch windows, held links, relayed routes and default devices. Many of the helpers
 * remember a baseline or their last answer and speak up only on a change, so the order of the
 * updates within a test matters. Time is passed in as a value, so nothing here waits.
 */
#include "voice/upkeep/tick.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarnu::voice::upkeep {
namespace {

using namespace std::chrono_literals;
using commands::event::EchoCancelling;

TEST(TurnWatch, ARiseOfThreeIsOneTrouble) {
  TurnWatch watch;
  EXPECT_FALSE(watch.update(0));
  // A rise moves the baseline to the new count: the jump from 0 to 3 answers once, a repeated 3 is
  // quiet, and 4 is new trouble.
  EXPECT_TRUE(watch.update(3));
  EXPECT_FALSE(watch.update(3));
  EXPECT_TRUE(watch.update(4));
  EXPECT_EQ(watch.baseline(), 4u);
}

TEST(CapturePause, FromFiftyMilliseconds) {
  EXPECT_EQ(capture_pause_ms(49'999), std::nullopt);
  EXPECT_EQ(capture_pause_ms(50'000), 50u);
  // Microseconds go in and whole milliseconds come out, with the rest cut off.
  EXPECT_EQ(capture_pause_ms(123'456), 123u);
}

TEST(EchoReport, StepsOfFiveFromSixDecibels) {
  struct Case {
    float erle;
    EchoCancelling report;
  };
  const std::vector<Case> cases = {{5.9f, {0, 0}},   {6.0f, {1, 5}},     {7.4f, {1, 5}},
                                   {12.5f, {1, 15}}, {13.0f, {1, 15}},   {-3.0f, {0, 0}},
                                   {NAN, {0, 0}},    {INFINITY, {0, 0}}, {1e30f, {1, 1000}}};
  // From 6 dB up the figure goes to the nearest five, with halves up: 7.4 gives 5 and 12.5 gives
  // 15. NaN and infinity count as off, and a huge value stops at 1000.
  for (const auto& c : cases) EXPECT_EQ(EchoReport::judge(c.erle), c.report) << c.erle;

  EchoReport report;
  EXPECT_FALSE(report.update(5.9f));  // starts off
  EXPECT_EQ(report.update(12.5f), (EchoCancelling{1, 15}));
  EXPECT_FALSE(report.update(13.0f));  // the same figure
  EXPECT_EQ(report.update(7.4f), (EchoCancelling{1, 5}));
  EXPECT_EQ(report.update(2.0f), (EchoCancelling{0, 0}));
}

TEST(LossProtection, Targets) {
  struct Case {
    double worst;
    std::uint8_t target;
  };
  // Loss under 1 percent asks for no protection, 30 percent already reaches the top value of 25,
  // and NaN is treated as no loss.
  for (const auto& c : {Case{0.0, 0}, Case{0.009, 0}, Case{0.01, 3}, Case{0.04, 6}, Case{0.30, 25},
                        Case{1.0, 25}, Case{NAN, 0}})
    EXPECT_EQ(LossProtection::target(c.worst), c.target) << c.worst;
}

TEST(LossProtection, UpAtOnceDownAfterTenLowerReadings) {
  LossProtection p;
  // The starting level of 10 is above the target of a loss-free call, so the zeros below count as
  // lower readings from the first one on.
  EXPECT_EQ(p.current(), 10);
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(p.update(0.0)) << i;
  EXPECT_EQ(p.update(0.0), 0);

  LossProtection q;
  // The readings alternate between targets 0 and 3, both below 10. The tenth adds 6, the highest
  // of the ten, and that is where the level lands.
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(q.update(i % 2 ? 0.01 : 0.0)) << i;
  EXPECT_EQ(q.update(0.04), 6);  // the tenth lower reading applies the highest pending

  LossProtection r;
  EXPECT_EQ(r.update(0.30), 25);
  EXPECT_FALSE(r.update(0.30));
  EXPECT_FALSE(r.update(std::nullopt));
  // A reading at the current level breaks a run of lower ones.
  for (int i = 0; i < 9; ++i) r.update(0.0);
  // 0.30 asks for the current 25, so the nine lower readings before it are forgotten and ten fresh
  // ones are needed.
  EXPECT_FALSE(r.update(0.30));
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(r.update(0.0));
  EXPECT_EQ(r.update(0.0), 0);
  EXPECT_EQ(r.sent(true), 0);
}

TEST(TenSecondWindow, ReportsGrowthWhenTheAudioGlitched) {
  TenSecondWindow w;
  AudioStats s;
  const Instant t0{};
  s.figures[AudioStats::TICKS] = 100;
  s.figures[AudioStats::MIC_GLITCHES] = 5;
  EXPECT_FALSE(w.update(s, t0));
  s.figures[AudioStats::TICKS] = 1000;
  s.figures[AudioStats::MIC_GLITCHES] = 9;
  EXPECT_FALSE(w.update(s, t0 + 10s));  // microphone glitches alone say nothing here
  s.figures[AudioStats::TICKS] = 2000;
  s.figures[AudioStats::UNDERRUNS] = 3;
  s.figures[AudioStats::LONGEST_GAP_US] = 42'000;
  EXPECT_FALSE(w.update(s, t0 + 19s));
  const auto g = w.update(s, t0 + 20s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->figures[AudioStats::UNDERRUNS], 3u);
  // The window restarted at 10 s although it reported nothing, so the 9 microphone glitches are
  // its baseline and the growth is 9 - 9 = 0.
  EXPECT_EQ(g->figures[AudioStats::MIC_GLITCHES], 0u);
  EXPECT_EQ(g->figures[AudioStats::LONGEST_GAP_US], 42'000u);  // as it stands
  // Counters that went backwards restart the window.
  s = AudioStats{};
  s.figures[AudioStats::UNDERRUNS] = 1;
  EXPECT_FALSE(w.update(s, t0 + 30s));
  s.figures[AudioStats::TICKS] = 10;
  // The single underrun was already there when the window restarted at 30 s, so it is not growth.
  EXPECT_FALSE(w.update(s, t0 + 40s));
}

TEST(GlitchWindow, CountAndRatePerMinute) {
  GlitchWindow w;
  const Instant t0{};
  EXPECT_FALSE(w.update(10, t0));
  EXPECT_FALSE(w.update(15, t0 + 9s));
  const auto rate = w.update(20, t0 + 12s);
  ASSERT_TRUE(rate);
  // Counted from the first call: 20 - 10 = 10 glitches in 12 s, which is 10 * 60 / 12 = 50 a
  // minute. The call at 9 s came too early to close the window.
  EXPECT_EQ(rate->count, 10u);
  EXPECT_DOUBLE_EQ(rate->per_minute, 50.0);
  EXPECT_FALSE(w.update(20, t0 + 22s));  // no growth: nothing
}

TEST(HeldLink, FallsOnceTheVoiceStopsForOneAndAHalfSeconds) {
  PacketClock clock;
  Instant t{};
  // The packet count last grows at 5 s, to 250. At 6 s it has stood still for 1 s and the link
  // holds; at 6.5 s the limit of 1.5 s is reached.
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(held_link_falls(clock, i * 50, true, t + i * 1s));
  EXPECT_FALSE(held_link_falls(clock, 250, true, t + 6s));
  EXPECT_TRUE(held_link_falls(clock, 250, true, t + 6500ms));
  EXPECT_FALSE(held_link_falls(clock, 250, false, t + 9s));  // not held: nothing falls
  PacketClock unknown;                                       // no packet yet
  EXPECT_TRUE(held_link_falls(unknown, 0, true, t));
}

TEST(RelayBook, RememberedChangesOnceAndStaysOrdered) {
  // User 9 is remembered from before. Adding user 4 must put it ahead of 9, as the list is kept in
  // order of id; an update that changes nothing returns nothing.
  RelayBook book({commands::UserId{9}});
  LinkRoute direct{"10.0.0.2:5000", 20, 0, 0};
  LinkRoute relayed{"198.51.100.7:3478", 41, 3, 0};
  EXPECT_EQ(book.update(commands::UserId{4}, relayed),
            (std::vector<commands::UserId>{commands::UserId{4}, commands::UserId{9}}));
  EXPECT_TRUE(book.relayed_this_run(commands::UserId{4}));
  EXPECT_FALSE(book.update(commands::UserId{4}, relayed));
  EXPECT_EQ(book.update(commands::UserId{9}, direct),
            (std::vector<commands::UserId>{commands::UserId{4}}));
  EXPECT_FALSE(book.update(commands::UserId{9}, direct));
}

TEST(RouteKinds, LoggedOnChange) {
  // Empty at first, so the first route always counts as a change. Only the pair of kinds is
  // compared; a new round-trip time alone is not logged.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> logged;
  LinkRoute r{"x", std::nullopt, 0, 1};
  EXPECT_TRUE(route_kinds_changed(logged, r));
  r.rtt_ms = 30;
  EXPECT_FALSE(route_kinds_changed(logged, r));
  r.local_kind = 3;
  EXPECT_TRUE(route_kinds_changed(logged, r));
}

TEST(DefaultDevices, MovedAndNewMicrophone) {
  DefaultDevices call{true, true, "Headset", true, "Speakers"};
  EXPECT_FALSE(devices_moved(call, "Headset", "Speakers").any());
  auto moved = devices_moved(call, "USB mic", "Speakers");
  EXPECT_TRUE(moved.input);
  EXPECT_FALSE(moved.output);
  call.input_is_device = false;  // a test source never moves
  EXPECT_FALSE(devices_moved(call, "USB mic", "Speakers").input);
  // An output that does not follow the default stays where it is when the default changes.
  call.output_follows_default = false;
  EXPECT_FALSE(devices_moved(call, "USB mic", "HDMI").output);

  std::optional<std::string> last = "Old";
  EXPECT_FALSE(new_default_microphone(last, "Old"));
  EXPECT_FALSE(new_default_microphone(last, std::nullopt));
  // Losing the default is not reported, but the old name is forgotten, so the next microphone to
  // appear counts as new.
  EXPECT_EQ(last, std::nullopt);
  EXPECT_TRUE(new_default_microphone(last, "New"));
  EXPECT_EQ(last, "New");
}

}  // namespace
}  // namespace zarnu::voice::upkeep
