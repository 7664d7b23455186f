// Link phases from the engine, the re-call schedule of the tick, and our own side failing.
#include "model_fixture.hpp"

namespace zarnu::voice::model::testing {
namespace {

// The ticks from `from` to `to` (whole seconds, both included) that yielded something.
std::vector<std::pair<int, Texts>> run_ticks(VoiceModel& m, int from, int to) {
  // Seconds without actions are left out, so an expected list also proves that nothing happened in
  // between. The ticks change the model, and a second run carries on from where the first one
  // stopped.
  std::vector<std::pair<int, Texts>> out;
  for (int t = from; t <= to; ++t) {
    auto actions = describe(m.tick(at(t)));
    if (!actions.empty()) out.emplace_back(t, std::move(actions));
  }
  return out;
}

using Ticks = std::vector<std::pair<int, Texts>>;

// Each failure comes in the second of the previous re-call, so the calls fall at 1, 4, 12, 32, 52
// and 72 s. The list holds the waits between them.
TEST(VoiceModelSchedule, FailedLinksWait1_3_8ThenEvery20Seconds) {
  Call b(2, {1, 2});
  // The reference is held across all re-calls, which works only as long as a re-call updates the
  // record in place.
  const FriendLink& a = b.link(1);
  std::vector<int> recalls;
  int t = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    b.phase(1, LinkPhase::Failed, at(t));
    const int failed_at = t;
    for (;; ++t) {
      if (!b.model.tick(at(t)).empty()) break;
      // Ends the otherwise endless loop if no call comes within 30 s, well past the longest wait
      // of 20 s.
      ASSERT_LT(t, failed_at + 30);
    }
    recalls.push_back(t - failed_at);
    EXPECT_EQ(a.retries, static_cast<std::uint32_t>(attempt + 1));
    EXPECT_EQ(a.phase, LinkPhase::FindingPath);
  }
  EXPECT_EQ(recalls, (std::vector<int>{1, 3, 8, 20, 20, 20}));
  // Connecting once resets the schedule.
  b.phase(1, LinkPhase::Connected, at(t));
  EXPECT_EQ(a.retries, 0u);
  b.phase(1, LinkPhase::Failed, at(t + 1));
  // Failed at t + 1 plus the first wait of 1 s, not another 20 s.
  EXPECT_EQ(a.recall_due, at(t + 2));
}

// The first restart goes out in the second of the drop, at 10, and then every 2 s. At 18 the 8 s
// are over, so a fresh call takes the place of a fifth restart; it counts as a retry and clears
// the drop time.
TEST(VoiceModelSchedule, ADroppedLinkIsRestartedEvery2SecondsFor8SecondsThenCalledAfresh) {
  Call b(2, {1, 2});
  b.phase(1, LinkPhase::Connected, at(0));
  b.phase(1, LinkPhase::Dropped, at(10));
  EXPECT_EQ(run_ticks(b.model, 10, 19), (Ticks{{10, {"RestartIce(1)"}},
                                               {12, {"RestartIce(1)"}},
                                               {14, {"RestartIce(1)"}},
                                               {16, {"RestartIce(1)"}},
                                               {18, {"Call(1)"}}}));
  EXPECT_EQ(b.link(1).retries, 1u);
  EXPECT_FALSE(b.link(1).dropped_at);
}

TEST(VoiceModelSchedule, AnEngineRestartCountsAsTheLastRequest) {
  Call b(2, {1, 2});
  b.phase(1, LinkPhase::Connected, at(0));
  b.phase(1, LinkPhase::Dropped, at(10));
  // The engine restarted ICE by itself at 10.5 s; the link is connecting again.
  b.model.apply_event({ev::Recovering{.user = uid(1), .fresh = false}}, at(10.5));
  b.phase(1, LinkPhase::Connecting, at(10.6));
  // Counted from 10.5 the next request is due at 12.5, and the first whole-second tick after that
  // is 13. It is still a restart and not a call, as the 8 s since the drop at 10 have not passed.
  EXPECT_EQ(run_ticks(b.model, 11, 13), (Ticks{{13, {"RestartIce(1)"}}}));
}

TEST(VoiceModelSchedule, AnAttemptThatDoesNotConnectIsRetriedAfter8ThenEvery3Seconds) {
  Call b(2, {1, 2});
  EXPECT_EQ(run_ticks(b.model, 1, 17),
            (Ticks{{8, {"Call(1)"}}, {11, {"Call(1)"}}, {14, {"Call(1)"}}, {17, {"Call(1)"}}}));
  // A phase change restarts the wait.
  b.phase(1, LinkPhase::Connecting, at(18));
  // Counted from the call at 17 the next would be due at 20; the phase change at 18 moves it to
  // 21. The wait stays at 3 s and does not go back to the first 8.
  EXPECT_EQ(run_ticks(b.model, 18, 21), (Ticks{{21, {"Call(1)"}}}));
}

// With no drop time there is nothing to count the 8 s of restarts from, so the tick goes straight
// to a call.
TEST(VoiceModelSchedule, ADroppedLinkWithoutDropTimeIsCalledAtOnce) {
  Call b(2, {1, 2});
  b.phase(1, LinkPhase::Dropped, at(1));  // never connected
  EXPECT_EQ(run_ticks(b.model, 1, 1), (Ticks{{1, {"Call(1)"}}}));
}

TEST(VoiceModelSchedule, TheCalledSideAndUnreachableFriendsOnlyWait) {
  Call a(1, {1, 2});  // 2 calls us
  a.phase(2, LinkPhase::Failed, at(1));
  // Member 2 stands after us and is the one to call, so we leave even a failed link alone. Sixty
  // seconds outlast the longest wait of 20, so the silence is not just a late call.
  EXPECT_TRUE(run_ticks(a.model, 1, 60).empty());

  Call b(2, {1, 2});
  // The room order is unchanged, so we remain the caller; only the mark on member 1 holds back
  // both restarts and calls.
  b.model.apply_server_msg(roster(10, {1, 2}, {1}), at(0));
  b.phase(1, LinkPhase::Connected, at(0));
  b.phase(1, LinkPhase::Dropped, at(1));
  EXPECT_TRUE(run_ticks(b.model, 1, 60).empty());
}

TEST(VoiceModelSchedule, LinkStateOnlyActsOnChanges) {
  Call b(2, {1, 2});
  b.phase(1, LinkPhase::Connecting, at(3));
  EXPECT_EQ(b.link(1).phase_since, at(3));
  b.phase(1, LinkPhase::Connecting, at(5));
  // A repeated report must not move the time, because a phase change restarts the wait for the
  // next attempt.
  EXPECT_EQ(b.link(1).phase_since, at(3));
  // Unknown friends and no call change nothing.
  b.phase(9, LinkPhase::Connected, at(5));
  EXPECT_EQ(b.model.link(uid(9)), nullptr);
}

// The first drop is charged to friend 1 at once, as nothing else is known yet. When the second
// follows 1.5 s later, that charge is taken back and both drops are counted as ours.
TEST(VoiceModelSchedule, AllLinksDroppingWithin2SecondsIsOurSide) {
  Call c(3, {1, 2, 3});
  c.phase(1, LinkPhase::Connected, at(0));
  c.phase(2, LinkPhase::Connected, at(0));
  // Empties the notes that connecting may have left.
  c.model.take_link_notes();
  c.phase(1, LinkPhase::Dropped, at(10));
  EXPECT_EQ(c.model.summary().link_drops(uid(1)), 1u);
  c.phase(2, LinkPhase::Dropped, at(11.5));
  EXPECT_EQ(c.model.summary().link_drops(uid(1)), 0u);
  EXPECT_EQ(c.model.summary().link_drops(uid(2)), 0u);
  EXPECT_EQ(c.model.summary().our_drops(), 2u);
  // The episode already open on link 1 is relabelled too, and its mark carries the time of the
  // second drop, not its own at 10.
  EXPECT_EQ(c.link(1).episode->trouble, LinkTrouble::OurSide);
  EXPECT_EQ(c.link(1).our_side_mark, at(11.5));
  // Back after 5 s: a Back note, no report for our own trouble.
  c.model.take_link_notes();
  c.phase(1, LinkPhase::Connected, at(16));
  const auto notes = c.model.take_link_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<note::Back>(notes[0].second));
}

// The drops lie 2.5 s apart, just over the limit of 2 s, so each friend keeps its own count.
TEST(VoiceModelSchedule, DropsFarApartAreTheFriends) {
  Call c(3, {1, 2, 3});
  c.phase(1, LinkPhase::Connected, at(0));
  c.phase(2, LinkPhase::Connected, at(0));
  c.phase(1, LinkPhase::Dropped, at(10));
  c.phase(2, LinkPhase::Dropped, at(12.5));
  EXPECT_EQ(c.model.summary().link_drops(uid(1)), 1u);
  EXPECT_EQ(c.model.summary().link_drops(uid(2)), 1u);
  EXPECT_EQ(c.model.summary().our_drops(), 0u);
}

TEST(VoiceModelSchedule, LocalTroubleMarksOurSideAndTheNextDropIsOurs) {
  Call c(3, {1, 2, 3});
  c.phase(1, LinkPhase::Connected, at(0));
  c.model.apply_event({ev::LocalTrouble{"turn_timeout"}}, at(5));
  c.model.take_link_notes();
  // The mark was set at 5, so this drop is exactly 5 s later and the limit still includes it.
  c.phase(1, LinkPhase::Dropped, at(10));  // within 5 s of the mark
  const auto notes = c.model.take_link_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(std::get<note::Dropped>(notes[0].second).trouble, LinkTrouble::OurSide);
  EXPECT_EQ(c.model.summary().our_drops(), 1u);
  EXPECT_EQ(c.model.summary().link_drops(uid(1)), 0u);
  // A drop 6 s after a mark is judged on its own.
  c.phase(1, LinkPhase::Connected, at(11));
  c.model.apply_event({ev::LocalTrouble{"turn_timeout"}}, at(12));
  c.phase(1, LinkPhase::Dropped, at(18));
  // Friend 1 is the only one that ever connected here, yet its drop alone does not pass for all
  // links dropping.
  EXPECT_EQ(c.model.summary().link_drops(uid(1)), 1u);
}

}  // namespace
}  // namespace zarnu::voice::model::testing
