// The tick's link steps: held links, redundant audio, voice protection, the uplink economy,
// the links' routes and statistics, the round-trip map and the voice-first share.
#include "support/log_capture.hpp"
#include "voice_engine/tick_support.hpp"

namespace zarnu::voice::engine::testing {
namespace {

namespace ev = commands::event;
using commands::LinkPhase;
using commands::LinkStats;
using peerlink::ice::CandidateType;

using TickLinks = TickFixture;

// The 1.5 s count from the last tick that saw the packet counter rise, not from the start of the
// hold. Three seconds pass here with 50 new packets in each, and the hold outlives them all.
TEST_F(TickLinks, AHeldLinkFallsOnceItsVoiceStoppedForOneAndAHalfSeconds) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  auto& link = add_link(4);
  link.hold_start = now;
  // Packets keep arriving: the link stays held.
  for (int i = 0; i < 3; ++i) {
    audio::pipeline::bump(link.recv->reader.pushed, 50);
    second();
    EXPECT_TRUE(link.hold_start);
    EXPECT_TRUE(of<ev::LinkState>(events()).empty());
  }
  // The tick stamps its own time when it finds the counter higher than before, so the stamp equals
  // the clock right after second().
  EXPECT_EQ(link.last_packet_at, now);
  // Half a second here and the full second inside second() make exactly 1.5 s, which is already
  // enough to fall.
  advance(500ms);
  second();  // 1.5 s without a packet
  EXPECT_FALSE(link.hold_start);
  EXPECT_EQ(link.state, LinkPhase::Dropped);
  EXPECT_EQ(of<ev::LinkState>(events()), (std::vector{ev::LinkState{uid(4), LinkPhase::Dropped}}));
  EXPECT_EQ(log.count("their voice stopped as well; the held link falls"), 1u);
  // A link that has fallen is not told again.
  second();
  EXPECT_TRUE(of<ev::LinkState>(events()).empty());
}

// The hold is only one second old at this tick, short of the 1.5 s above. With no packet ever
// counted there is no voice to wait for, so the first tick drops the link.
TEST_F(TickLinks, AHeldLinkWithoutAnyPacketFallsAtOnce) {
  auto& link = add_link(4);
  link.hold_start = now;
  second();
  EXPECT_EQ(of<ev::LinkState>(events()), (std::vector{ev::LinkState{uid(4), LinkPhase::Dropped}}));
}

// A connection the friend closed falls only when nothing closed or replaced it in 2 s.
TEST_F(TickLinks, AConnectionTheFriendClosedFallsWhenNothingFollowsIn2s) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  auto& link = add_link(4);
  link.state = LinkPhase::Connected;
  link.peer_closed_at = now;
  // 900 ms and the second of the tick make 1.9 s, just short of the limit. The next tick comes at
  // 2.9 s and is the first one past it.
  advance(900ms);
  second();  // 1.9 s after the close
  EXPECT_EQ(link.state, LinkPhase::Connected);
  EXPECT_TRUE(of<ev::LinkState>(events()).empty());
  second();
  EXPECT_EQ(link.state, LinkPhase::Dropped);
  EXPECT_EQ(of<ev::LinkState>(events()), (std::vector{ev::LinkState{uid(4), LinkPhase::Dropped}}));
  second();
  EXPECT_TRUE(of<ev::LinkState>(events()).empty());
  EXPECT_EQ(log.count("the friend's closed connection was not replaced; the link falls"), 1u);
}

// The protection the tick settles on, one worst loss (in packets of 100) per tick.
class TickVoiceProtection : public TickFixture {
 protected:
  // Opening the audio also empties the pipeline's command queue, so run() returns only what the
  // ticks themselves sent. Protection starts at 10 %, the value the tests below move away from.
  void SetUp() override {
    open_call_audio();
    add_link(1);
  }
  // The LossProtection values sent over these ticks.
  std::vector<uint32_t> run(const std::vector<int32_t>& lost) {
    // Each entry is one second with its own report. The commands are collected once at the end, so
    // a change in the middle of the list shows in the result too, in order.
    for (const int32_t l : lost) {
      friend_loses(1, l);
      second();
    }
    return protection_and_bitrate(0);
  }
};

// Nine readings without loss leave the starting 10 % in place and send nothing; the tenth in a row
// brings it down to 0.
TEST_F(TickVoiceProtection, LowerOnlyAfterTenLowerReadings) {
  EXPECT_TRUE(run(std::vector<int32_t>(9, 0)).empty());
  EXPECT_EQ(engine.audio.loss_percent, 10u);
  EXPECT_EQ(run({0}), (std::vector<uint32_t>{0}));
  EXPECT_EQ(engine.audio.loss_percent, 0u);
}

// Every target here is below the current 10, so all ten readings count as lower ones even though
// they go up and down among themselves. The tenth brings 6, the highest of the run, and that is
// what gets applied rather than one of the milder targets.
TEST_F(TickVoiceProtection, TheTenthLowerReadingAppliesTheHighestPending) {
  // Targets 0 and 3 (1 % lost), then 6 (4 % lost).
  EXPECT_TRUE(run({0, 1, 0, 1, 0, 1, 0, 1, 0}).empty());
  EXPECT_EQ(run({4}), (std::vector<uint32_t>{6}));
}

// A rise needs no run of readings: one report of 30 % lost is acted on in the same tick, cut to
// the ceiling of 25.
TEST_F(TickVoiceProtection, UpAtOnceToAtMostTwentyFive) {
  EXPECT_EQ(run({30}), (std::vector<uint32_t>{25}));
  EXPECT_EQ(engine.audio.loss_percent, 25u);
  // No report from any friend: nothing moves.
  engine.tick.loss_taps.clear();
  second();
  EXPECT_TRUE(protection_and_bitrate(0).empty());
}

// The economy changes what is sent, not what is measured. The 30 % loss still moves the stored
// protection to 25, but the command carries 0. Because the stored value was kept up to date,
// switching the economy off can restore 25 at once, together with the full bitrate, without
// waiting for another report.
TEST_F(TickVoiceProtection, NothingIsSpentWhileTheEconomyIsOn) {
  set_economy(engine, true);
  (void)pipeline_commands(0);
  EXPECT_EQ(run({30}), (std::vector<uint32_t>{0}));
  EXPECT_EQ(engine.audio.loss_percent, 25u);
  set_economy(engine, false);
  EXPECT_EQ(protection_and_bitrate(0), (std::vector<uint32_t>{25, 64'000}));
}

// Each link keeps its chosen level in red_level, while red_copies is the cell the economy forces
// to 0. Switching off copies the level back, so the first link returns to 2 and the second stays
// at 0. Overwriting red_level as well would lose the value to return to.
TEST_F(TickLinks, EconomyAppliedToRedCellsAndPipeline) {
  open_call_audio();
  auto& a = add_link(1);
  auto& b = add_link(2);
  a.red_level = 2;
  a.red_copies->store(2);
  b.red_level = 0;

  set_economy(engine, true);
  EXPECT_TRUE(engine.audio.economy);
  EXPECT_EQ(a.red_copies->load(), 0u);
  EXPECT_EQ(b.red_copies->load(), 0u);
  EXPECT_EQ(protection_and_bitrate(0), (std::vector<uint32_t>{0, 24'000}));
  // Setting the same state again sends no commands.
  set_economy(engine, true);
  EXPECT_TRUE(protection_and_bitrate(0).empty());

  set_economy(engine, false);
  EXPECT_EQ(a.red_copies->load(), 2u);
  EXPECT_EQ(b.red_copies->load(), 0u);
  EXPECT_EQ(protection_and_bitrate(0), (std::vector<uint32_t>{10, 64'000}));
}

// With no pipeline to command, the switch still has to reach the cells and be remembered. Only the
// flag is checked after the opening, since open_call_audio() discards the commands sent during it.
TEST_F(TickLinks, EconomyWithoutCallAudioChangesOnlyTheCells) {
  auto& a = add_link(1);
  a.red_level = 2;
  a.red_copies->store(2);
  set_economy(engine, true);
  EXPECT_EQ(a.red_copies->load(), 0u);
  // A pipeline opened now starts lean.
  open_call_audio();
  EXPECT_TRUE(engine.audio.economy);
}

// Two of three friends lose 6 of 100 packets, which the event reports as 2, 3 and 6. Changes are
// collected over all twenty seconds, so the comparison also proves that the economy neither
// flickers nor is announced twice.
TEST_F(TickLinks, MostFriendsLosingOurVoiceTurnTheEconomyOn) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  open_call_audio();
  for (const uint64_t id : {1, 2, 3}) add_link(id).send_types.red_negotiated = true;
  std::vector<ev::UplinkEconomy> changes;
  for (int i = 0; i < 20; ++i) {
    friend_loses(1, 6);
    friend_loses(2, 6);
    friend_loses(3, 0);
    second();
    for (const auto& c : of<ev::UplinkEconomy>(events())) changes.push_back(c);
  }
  EXPECT_EQ(changes, (std::vector{ev::UplinkEconomy{true, 2, 3, 6}}));
  EXPECT_EQ(log.count("our upload cannot keep up: most friends lose our voice"), 1u);
  EXPECT_TRUE(engine.audio.economy);
  // Redundancy switched on at 6 % but held at 0 while the economy is on.
  for (const uint64_t id : {1, 2}) {
    EXPECT_EQ(engine.links.links.at(id).red_level, 2u);
    EXPECT_EQ(engine.links.links.at(id).red_copies->load(), 0u);
  }
  // Protection commands may stand in the queue as well, so only the last value, the lean bitrate,
  // is compared.
  const auto sent = protection_and_bitrate(0);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), 24'000u);

  // The friends stop reporting: their windows go silent after 5 s and the economy ends.
  engine.tick.loss_taps.clear();
  // Seven ticks leave room for the 5 s of silence and the tick that acts on it. The copies then
  // return to 2 from the level that was kept.
  for (int i = 0; i < 7; ++i) {
    second();
    for (const auto& c : of<ev::UplinkEconomy>(events())) changes.push_back(c);
  }
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes[1].on);
  EXPECT_EQ(log.count("our upload keeps up again"), 1u);
  EXPECT_EQ(engine.links.links.at(1).red_copies->load(), 2u);
  EXPECT_EQ(protection_and_bitrate(0).back(), 64'000u);
}

// Both conditions are needed. The second link has the loss report but not the codec, the third has
// the codec but no report, and only the first has both and gets 2 copies.
TEST_F(TickLinks, RedundancyNeedsANegotiatedCodecAndAReport) {
  auto& with = add_link(1);
  with.send_types.red_negotiated = true;
  auto& without = add_link(2);
  auto& silent = add_link(3);
  silent.send_types.red_negotiated = true;
  friend_loses(1, 5);
  friend_loses(2, 5);
  second();
  EXPECT_EQ(with.red_copies->load(), 2u);
  EXPECT_EQ(without.red_copies->load(), 0u);
  EXPECT_EQ(silent.red_copies->load(), 0u);
}

// A relay candidate on our side puts the friend in both sets, and a later direct route takes it
// out again. The event carries the whole remembered list, so its last form here is an empty one. A
// server-reflexive candidate does not count as relayed.
TEST_F(TickLinks, ARelayedRouteIsRememberedOnce) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  add_link(9);
  reports[9] = route_report(CandidateType::Host, CandidateType::ServerReflexive, 0.018);
  second();
  EXPECT_TRUE(of<ev::RememberedRelayed>(events()).empty());
  EXPECT_FALSE(engine.links.relayed_this_run.contains(9));
  EXPECT_EQ(log.count(": route user=9"), 1u);

  reports[9] = route_report(CandidateType::Relay, CandidateType::Host, 0.040);
  second();
  EXPECT_EQ(of<ev::RememberedRelayed>(events()), (std::vector{ev::RememberedRelayed{{uid(9)}}}));
  EXPECT_TRUE(engine.links.relayed_this_run.contains(9));
  EXPECT_TRUE(engine.links.remembered_relayed.contains(9));
  EXPECT_EQ(log.count(": route user=9"), 2u);

  // The route is still relayed but the list did not change, so there is no second event.
  second();
  EXPECT_TRUE(of<ev::RememberedRelayed>(events()).empty());

  reports[9] = route_report(CandidateType::Host, CandidateType::Host, 0.010);
  second();
  EXPECT_EQ(of<ev::RememberedRelayed>(events()), (std::vector{ev::RememberedRelayed{{}}}));
  EXPECT_FALSE(engine.links.relayed_this_run.contains(9));
  EXPECT_FALSE(engine.links.remembered_relayed.contains(9));
}

// Four ticks give two log lines: one for the first route and one for the change from host to
// relay. The round trip going from 18 to 30 ms is not a change of route.
TEST_F(TickLinks, TheRouteIsLoggedWhenItsKindsChange) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  auto& link = add_link(9);
  reports[9] = route_report(CandidateType::Host, CandidateType::Host, 0.018);
  second();
  second();
  reports[9] = route_report(CandidateType::Host, CandidateType::Host, 0.030);
  second();
  reports[9] = route_report(CandidateType::Relay, CandidateType::Host, 0.030);
  second();
  EXPECT_EQ(log.count(": route user=9"), 2u);
  EXPECT_EQ(link.logged_local_kind, 3u);
  EXPECT_EQ(link.logged_remote_kind, 0u);
}

// Units change on the way: 0.018 s becomes 18 ms, and a leveler reduction of 250 hundredths
// becomes 2.5 dB.
TEST_F(TickLinks, LinkStatsCarryTheRouteAndTheReceiveFigures) {
  auto& link = add_link(5);
  auto& r = *link.recv;
  r.reader.pushed = 100;
  r.reader.lost = 7;
  r.reader.red_used = 9;
  r.reader.red_depth = 3;
  r.mix.decoded = 2;
  r.mix.buffered = 15;
  r.mix.peak = 0.25f;
  r.mix.gain_db = 1.5f;
  r.mix.leveler_reduction = 250;
  reports[5] = route_report(CandidateType::Host, CandidateType::Host, 0.018);
  second();
  auto sent = of<ev::LinkStatsEvent>(events());
  ASSERT_EQ(sent.size(), 1u);
  const auto& s = *sent[0].stats;
  EXPECT_EQ(s.user, uid(5));
  EXPECT_EQ(s.route.rtt_ms, 18u);
  EXPECT_EQ(s.route.remote, "10.0.0.3:4001");
  EXPECT_FALSE(s.why);
  EXPECT_EQ(s.figure(LinkStats::PUSHED), 100u);
  EXPECT_EQ(s.figure(LinkStats::DECODED), 2u);
  EXPECT_EQ(s.figure(LinkStats::LOST), 7u);
  EXPECT_EQ(s.figure(LinkStats::FROM_RED), 9u);
  EXPECT_EQ(s.figure(LinkStats::BUFFER_FRAMES), 15u);
  EXPECT_EQ(s.figure(12), 0u);
  EXPECT_EQ(s.level, 0.25f);
  EXPECT_EQ(s.level_correction_db, 1.5f);
  EXPECT_EQ(s.deepest_reduction_db, 2.5f);
  // Reading the reduction also sets it back to zero, so each report holds the deepest one since
  // the last.
  EXPECT_EQ(r.mix.leveler_reduction.load(), 0u);

  // A link whose query gives no answer is skipped for the second.
  reports.clear();
  second();
  EXPECT_TRUE(of<ev::LinkStatsEvent>(events()).empty());
}

// The map holds whole milliseconds by friend, so 0.018 s is stored as 18.
TEST_F(TickLinks, RoundTripsFollowTheRoutesAndTheLinks) {
  add_link(1);
  add_link(2);
  reports[1] = route_report(CandidateType::Host, CandidateType::Host, 0.018);
  reports[2] = route_report(CandidateType::Host, CandidateType::Host, 0.030);
  second();
  EXPECT_EQ(engine.tick.rtts, (std::map<uint64_t, uint32_t>{{1, 18}, {2, 30}}));
  // A route without a round trip forgets it; a friend that left is pruned even though
  // its last query answered nothing.
  reports[1] = route_report(CandidateType::Host, CandidateType::Host, 0.0);
  engine.links.links.erase(2);
  second();
  EXPECT_TRUE(engine.tick.rtts.empty());
}

// Three seconds at 3 % loss lower the share once, to 0.7. The shares of all three ticks are
// gathered, so the test does not depend on which of them makes the change, only on there being a
// single one.
TEST_F(TickLinks, BadRoundsHandTheStreamLessOfTheUpload) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  add_link(1);
  std::vector<ev::VoiceFirstShare> shares;
  for (int i = 0; i < 3; ++i) {
    friend_loses(1, 3);
    second();
    for (const auto& s : of<ev::VoiceFirstShare>(events())) shares.push_back(s);
  }
  EXPECT_EQ(shares, (std::vector{ev::VoiceFirstShare{0.7f}}));
  EXPECT_EQ(log.count("voice first: game stream share"), 1u);
  EXPECT_EQ(log.count("links=1"), 1u);
}

}  // namespace
}  // namespace zarnu::voice::engine::testing
