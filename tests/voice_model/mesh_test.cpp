// Server messages: the mesh rule of the rosters, glare, role flips, the unreachable set,
// reconnects with and without resume, and the friends' signalling.
#include "model_fixture.hpp"
#include "support/log_capture.hpp"

namespace zarnu::voice::model::testing {
namespace {

TEST(VoiceModelMesh, EachMemberCallsThoseBeforeIt) {
  struct Case {
    std::int64_t me;
    Texts calls;
  };
  const Case cases[] = {{1, {}}, {2, {"Call(1)"}}, {3, {"Call(1)", "Call(2)"}}};
  for (const auto& c : cases) {
    Call call(c.me, {1, 2, 3});
    EXPECT_EQ(describe(call.rostered), c.calls) << "seen by " << c.me;
    EXPECT_TRUE(call.model.in_call());
    for (std::int64_t m : {1, 2, 3}) {
      if (m == c.me) continue;
      EXPECT_EQ(call.link(m).they_call, m > c.me) << c.me << " sees " << m;
      EXPECT_EQ(call.link(m).phase, LinkPhase::FindingPath);
    }
    EXPECT_EQ(call.model.link(uid(c.me)), nullptr);
  }
}

TEST(VoiceModelMesh, GlareOffersFromMembersWeCallAreIgnored) {
  test_support::LogCapture logs;
  Call b(2, {1, 2, 3});
  EXPECT_TRUE(b.model.apply_server_msg(offer(1), at(1)).empty());
  EXPECT_TRUE(logs.contains("offer from a member we call; ignored from=1"));
  EXPECT_FALSE(b.link(1).they_call);

  EXPECT_EQ(describe(b.model.apply_server_msg(offer(3), at(1))), (Texts{"RemoteOffer(3)"}));
  // Our own id never makes a record.
  EXPECT_TRUE(b.model.apply_server_msg(offer(2), at(1)).empty());
  EXPECT_EQ(b.model.link(uid(2)), nullptr);
}

TEST(VoiceModelMesh, OfferRenewsTheRecordKeepingItsHistory) {
  Call b(2, {1, 2, 3});
  b.model.apply_event({ev::LinkStatsEvent{std::make_shared<commands::LinkStats>(
                          commands::LinkStats{.why = {}, .route = {}, .user = uid(3)})}},
                      at(1));
  b.phase(3, LinkPhase::Connected, at(1));
  b.phase(3, LinkPhase::Dropped, at(2));
  ASSERT_TRUE(b.link(3).episode);
  b.model.apply_server_msg(offer(3), at(3));
  const FriendLink& l = b.link(3);
  EXPECT_TRUE(l.they_call);
  EXPECT_EQ(l.phase, LinkPhase::FindingPath);
  EXPECT_FALSE(l.dropped_at);
  EXPECT_EQ(l.samples.size(), 1u);
  EXPECT_TRUE(l.episode);
  EXPECT_EQ(l.phase_since, at(3));
}

TEST(VoiceModelMesh, OffersFromOutsideTheRoomMakeNoRecord) {
  test_support::LogCapture logs;
  Call b(2, {1, 2});
  EXPECT_TRUE(b.model.apply_server_msg(offer(9), at(1)).empty());
  EXPECT_EQ(b.model.link(uid(9)), nullptr);
  EXPECT_TRUE(logs.contains(
      "INFO zarnu_client::voice::model: offer from outside the room; ignored from=9"));
  // Not in a call: nothing, not even the line.
  VoiceModel idle;
  EXPECT_TRUE(idle.apply_server_msg(offer(1), T0).empty());
}

TEST(VoiceModelMesh, RolesFlipWithTheRoomOrder) {
  // B sees [A, B, C]; A rejoins and stands last: A now calls B, B waits.
  Call b(2, {1, 2, 3});
  EXPECT_TRUE(b.model.apply_server_msg(roster(10, {2, 3, 1}), at(5)).empty());
  EXPECT_TRUE(b.link(1).they_call);
  EXPECT_TRUE(b.link(3).they_call);
  // An order that puts B last: B calls both, in room order, each afresh.
  EXPECT_EQ(describe(b.model.apply_server_msg(roster(10, {3, 1, 2}), at(6))),
            (Texts{"Call(3)", "Call(1)"}));
  EXPECT_FALSE(b.link(3).they_call);
  EXPECT_EQ(b.link(3).retries, 0u);
  EXPECT_EQ(b.link(3).phase_since, at(6));
  // The same roster again: no flip, nothing.
  EXPECT_TRUE(b.model.apply_server_msg(roster(10, {3, 1, 2}), at(7)).empty());

  // A connected link only stores the flip.
  Call b2(2, {1, 2, 3});
  b2.phase(3, LinkPhase::Connected, at(1));
  EXPECT_EQ(describe(b2.model.apply_server_msg(roster(10, {3, 2}), at(5))),
            (Texts{"CloseLink(1)"}));
  EXPECT_FALSE(b2.link(3).they_call);
  EXPECT_EQ(b2.link(3).phase, LinkPhase::Connected);
}

TEST(VoiceModelMesh, UnreachableMembersAreCalledWhenTheyComeBack) {
  Call c(3, {1, 2, 3});
  c.phase(2, LinkPhase::Connected, T0);
  // A rejoins while marked unreachable and stands last, then the order flips back: C
  // calls A again, but not while A is marked.
  EXPECT_TRUE(c.model.apply_server_msg(roster(10, {2, 3, 1}, {1}), at(1)).empty());
  EXPECT_TRUE(c.model.is_unreachable(uid(1)));
  EXPECT_TRUE(c.link(1).they_call);
  EXPECT_TRUE(c.model.apply_server_msg(roster(10, {1, 2, 3}, {1}), at(2)).empty());
  EXPECT_FALSE(c.link(1).they_call);
  // The tick leaves it alone while marked.
  EXPECT_TRUE(c.model.tick(at(30)).empty());
  // No longer marked: called at once.
  EXPECT_EQ(describe(c.model.apply_server_msg(roster(10, {1, 2, 3}), at(31))), (Texts{"Call(1)"}));
  EXPECT_FALSE(c.model.is_unreachable(uid(1)));
  // Suspended members count as unreachable; ourselves never.
  EXPECT_TRUE(c.model.apply_server_msg(roster(10, {1, 2, 3}, {3}, {2}), at(32)).empty());
  EXPECT_TRUE(c.model.is_unreachable(uid(2)));
  EXPECT_FALSE(c.model.is_unreachable(uid(3)));
  EXPECT_EQ(c.model.waiting_friends(), (std::set<UserId>{uid(2)}));
  // A new member is called even when marked; B came back but is connected.
  EXPECT_EQ(describe(c.model.apply_server_msg(roster(10, {1, 2, 4, 3}, {4}), at(33))),
            (Texts{"Call(4)"}));
}

TEST(VoiceModelMesh, LeaversLoseTheirLinksInIdOrder) {
  Call d(4, {1, 2, 3, 4});
  EXPECT_EQ(describe(d.model.apply_server_msg(roster(10, {2, 4}), at(1))),
            (Texts{"CloseLink(1)", "CloseLink(3)"}));
  EXPECT_EQ(d.model.link(uid(1)), nullptr);
  EXPECT_EQ(d.model.members(), (std::vector<UserId>{uid(2), uid(4)}));
}

TEST(VoiceModelMesh, RostersOfOtherChannelsChangeNothing) {
  Call b(2, {1, 2});
  EXPECT_TRUE(b.model.apply_server_msg(roster(11, {5, 2}, {5}), at(1)).empty());
  EXPECT_FALSE(b.model.is_unreachable(uid(5)));
  VoiceModel idle;
  idle.apply_server_msg(ready(2), T0);
  EXPECT_TRUE(idle.apply_server_msg(roster(10, {1, 2}), T0).empty());
  EXPECT_TRUE(idle.is_idle());
}

TEST(VoiceModelMesh, ARosterWithoutUsEndsTheCall) {
  for (const bool joined : {true, false}) {
    VoiceModel m;
    m.apply_server_msg(ready(2), T0);
    m.join(chan(10), T0);
    if (joined) m.apply_server_msg(roster(10, {1, 2}), at(1));
    EXPECT_EQ(describe(m.apply_server_msg(roster(10, {1}), at(25))), (Texts{"HangUpAll", "close"}));
    EXPECT_TRUE(m.is_idle());
    EXPECT_EQ(m.voice_notice(), "Voice was taken over by another session.");
    EXPECT_FALSE(m.call_audio_open());
    EXPECT_TRUE(m.take_finished_summary());
  }
}

TEST(VoiceModelMesh, ReadyRejoinsOrResumes) {
  // In the call with the server's consent: resume, links kept.
  Call b(2, {1, 2});
  b.model.set_muted(true);
  EXPECT_EQ(describe(b.model.apply_server_msg(ready(2, 2, true), at(5))),
            (Texts{"voice_join(10,resume)", "voice_state(1,0)"}));
  EXPECT_NE(b.model.link(uid(1)), nullptr);
  EXPECT_EQ(b.model.resume_deadline(), at(25));

  // Without it: joined afresh.
  Call b2(2, {1, 2});
  EXPECT_EQ(describe(b2.model.apply_server_msg(ready(2, 2, false), at(5))),
            (Texts{"HangUpAll", "voice_join(10)"}));
  EXPECT_TRUE(std::holds_alternative<state::Joining>(b2.model.state()));

  // Joining, with consent: still afresh.
  VoiceModel j;
  j.apply_server_msg(ready(2), T0);
  j.join(chan(10), T0);
  EXPECT_EQ(describe(j.apply_server_msg(ready(2, 2, true), at(1))),
            (Texts{"HangUpAll", "voice_join(10)"}));
  // No call: nothing.
  VoiceModel idle;
  EXPECT_TRUE(idle.apply_server_msg(ready(2, 3, true), T0).empty());
  EXPECT_EQ(idle.proto_version(), 3u);
  EXPECT_EQ(idle.me(), uid(2));
}

TEST(VoiceModelMesh, TheResumeWindowKeepsAbsentMembers) {
  test_support::LogCapture logs;
  Call c(3, {1, 2, 3});
  c.model.apply_server_msg(ready(3, 2, true), at(10));
  // The first roster after the reconnect lacks B: its link stays for now.
  EXPECT_TRUE(c.model.apply_server_msg(roster(10, {1, 3}), at(11)).empty());
  EXPECT_NE(c.model.link(uid(2)), nullptr);
  // B's offer within the window is still answered: it stood in the room before.
  EXPECT_EQ(describe(c.model.apply_server_msg(offer(2), at(12))), (Texts{"RemoteOffer(2)"}));
  // A stranger's is not.
  EXPECT_TRUE(c.model.apply_server_msg(offer(7), at(12)).empty());
  // A second reconnect inside the window still remembers B.
  c.model.apply_server_msg(ready(3, 2, true), at(12.5));
  EXPECT_TRUE(c.model.apply_server_msg(roster(10, {1, 3}), at(13)).empty());
  EXPECT_EQ(describe(c.model.apply_server_msg(offer(2), at(14))), (Texts{"RemoteOffer(2)"}));
  // The window ends at its deadline; B is still absent and loses its link.
  EXPECT_TRUE(std::ranges::none_of(describe(c.model.tick(at(32))),
                                   [](const std::string& a) { return a == "CloseLink(2)"; }));
  auto out = describe(c.model.tick(at(32.5)));
  EXPECT_EQ(std::ranges::count(out, "CloseLink(2)"), 1);
  EXPECT_EQ(c.model.link(uid(2)), nullptr);
  EXPECT_FALSE(c.model.resume_deadline());
  // After it, B's offers are outside the room.
  EXPECT_TRUE(c.model.apply_server_msg(offer(2), at(33)).empty());
  EXPECT_EQ(logs.count("offer from outside the room; ignored"), 2u);
}

TEST(VoiceModelMesh, SignallingGoesToTheEngineForKnownFriends) {
  Call b(2, {1, 2});
  const ServerMsg answer{server::RtcAnswer{.from = uid(1), .sdp = "answer"}};
  const ServerMsg ice{server::RtcIce{.from = uid(1), .candidate = R"({"candidate":"c"})"}};
  auto out = b.model.apply_server_msg(answer, at(1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], cmd(c::RemoteAnswer{.sdp = "answer", .from = uid(1)}));
  out = b.model.apply_server_msg(ice, at(1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], cmd(c::RemoteCandidate{.candidate = R"({"candidate":"c"})", .from = uid(1)}));
  // Unknown friends and no call: dropped.
  EXPECT_TRUE(
      b.model.apply_server_msg({server::RtcAnswer{.from = uid(5), .sdp = "x"}}, at(1)).empty());
  EXPECT_TRUE(
      b.model.apply_server_msg({server::RtcIce{.from = uid(5), .candidate = "x"}}, at(1)).empty());
  VoiceModel idle;
  EXPECT_TRUE(idle.apply_server_msg(answer, T0).empty());
}

TEST(VoiceModelMesh, PresenceOfflineClosesTheLink) {
  Call b(2, {1, 2});
  const auto presence = [](std::int64_t user, bool online) {
    return ServerMsg{server::Presence{
        .user = {.id = uid(user), .username = "x"}, .online = online, .voice_channel = {}}};
  };
  EXPECT_TRUE(b.model.apply_server_msg(presence(1, true), at(1)).empty());
  EXPECT_EQ(describe(b.model.apply_server_msg(presence(1, false), at(1))), (Texts{"CloseLink(1)"}));
  EXPECT_TRUE(b.model.apply_server_msg(presence(1, false), at(2)).empty());
}

TEST(VoiceModelMesh, JoinRefusals) {
  struct Case {
    std::string code;
    bool refuses;
  };
  const Case cases[] = {{"not_in_voice", true},
                        {"channel_not_found", true},
                        {"not_voice_channel", true},
                        {"rate_limited", false}};
  for (const auto& c : cases) {
    VoiceModel m;
    m.join(chan(10), T0);
    const ServerMsg err{server::Error{.code = c.code, .message = "No such channel."}};
    const auto out = describe(m.apply_server_msg(err, at(1)));
    if (c.refuses) {
      EXPECT_EQ(out, (Texts{"close"})) << c.code;
      EXPECT_TRUE(m.is_idle());
      EXPECT_EQ(m.voice_notice(), "No such channel.");
      EXPECT_TRUE(m.summary().is_open());  // the next join closes it
    } else {
      EXPECT_TRUE(out.empty()) << c.code;
      EXPECT_FALSE(m.is_idle());
    }
  }
  // In a call the codes are ignored.
  Call b(2, {1, 2});
  EXPECT_TRUE(
      b.model.apply_server_msg({server::Error{.code = "not_in_voice", .message = "m"}}, at(1))
          .empty());
  EXPECT_TRUE(b.model.in_call());
}

TEST(VoiceModelMesh, EchoBlamedIsShownFor90Seconds) {
  test_support::LogCapture logs;
  VoiceModel m;
  EXPECT_TRUE(m.apply_server_msg({server::EchoBlamed{uid(4)}}, T0).empty());
  EXPECT_TRUE(
      logs.contains("WARN zarnu_client::voice::model: a friend's client says our microphone "
                    "returns the call (echo) by=4"));
  EXPECT_TRUE(m.echo_blamed_recently(at(89.9)));
  EXPECT_FALSE(m.echo_blamed_recently(at(90)));
}

}  // namespace
}  // namespace zarnu::voice::model::testing
