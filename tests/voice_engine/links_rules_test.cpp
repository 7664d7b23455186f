// The link rules that one engine shows alone: settings, codecs, notes of old links, the
// hold rule, candidates held back, and the description and address readings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <peerlink/peer_connection/configuration.hpp>
#include <peerlink/peer_connection/media_engine.hpp>
#include <peerlink/peer_connection/peer_connection.hpp>

#include "links_support.hpp"
#include "net/proto/records.hpp"
#include "support/log_capture.hpp"

namespace zarnu::voice::engine::test {
namespace {

using commands::LinkPhase;
using peerlink::proto::Duration;

// The JSON text a friend's rtc_ice carries and remote_candidate reads: media id "0", line index 0,
// and the two remaining fields absent.
std::string candidate_json(std::string line) {
  return net::proto::RTCIceCandidateInit{std::move(line), "0", 0, std::nullopt, std::nullopt}
      .serialize();
}

// The number goes into both the foundation and the port, so each n gives a line of its own: n = 1
// has port 40001, n = 101 has port 40101. The tests on order and on the cap tell candidates apart
// by this.
std::string host_candidate(int n, std::string address = "192.0.2.7", std::string type = "host") {
  return "candidate:" + std::to_string(n) + " 1 udp 2130706431 " + address + " " +
         std::to_string(40000 + n) + " typ " + type;
}

TEST(LinksRules, RelayAcceptanceWaitDependsOnHowTheFriendWasReached) {
  LinkSet set;
  // Friend 7 is in both sets, so the first case also shows which one wins: relayed in this run
  // gives 0 ms, not the 500 ms of a remembered relay.
  set.relayed_this_run = {7};
  set.remembered_relayed = {7, 8};
  struct Case {
    uint64_t friend_id;
    bool force_relay;
    uint64_t wait_ms;
  };
  for (const auto& c : std::vector<Case>{{7, false, 0},     // relayed earlier in this run
                                         {8, false, 500},   // remembered from an earlier run
                                         {9, false, 4000},  // anyone else
                                         {9, true, 0}}) {   // relay only
    const auto s = link_settings(set, c.friend_id, c.force_relay);
    EXPECT_EQ(s.relay_acceptance_wait,
              peerlink::peer_connection::OptionalDuration::of(Duration::from_millis(c.wait_ms)))
        << c.friend_id << " force " << c.force_relay;
  }
  // The settings resolved into the agent's timings. The 2 s before a link counts as disconnected
  // span four keepalive intervals of 500 ms, so one lost keepalive is not enough.
  const auto timings = peerlink::peer_connection::ice_timings(link_settings(set, 9, false));
  EXPECT_EQ(timings.disconnected_timeout, Duration::from_secs(2));
  EXPECT_EQ(timings.failed_timeout, Duration::from_secs(25));
  EXPECT_EQ(timings.keepalive_interval, Duration::from_millis(500));
  EXPECT_EQ(timings.check_interval, Duration::from_millis(50));
  // A host path may be taken at once and a reflexive one after 100 ms, while the relay for friend
  // 9 waits 4000 ms; direct paths get a head start.
  EXPECT_EQ(timings.host_acceptance_wait, Duration{});
  EXPECT_EQ(timings.srflx_acceptance_wait, Duration::from_millis(100));
  EXPECT_EQ(timings.prflx_acceptance_wait, Duration::from_millis(100));
  EXPECT_EQ(timings.max_binding_requests, 28);
}

// The offer of a fresh link to friend 2.
asio::awaitable<std::string> first_offer(Pair& p) {
  // Failures come back as text in place of the description. The searches in the callers then find
  // no codec lines, and the reason shows up in the failure message of the tests that print it.
  auto called = co_await call_afresh(p.a->engine, 2);
  if (!called) co_return "call failed: " + called.error();
  // The step moves what the engine has sent into the outbox; with false the signals stay there
  // undelivered, so the offer can be read.
  co_await p.step(false);
  for (auto& msg : p.a->outbox)
    if (auto* o = std::get_if<client::RtcOffer>(&msg.value)) co_return o->sdp;
  co_return "no offer";
}

TEST(LinksRules, TheOfferCarriesOpusAndRed) {
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    const auto sdp = co_await first_offer(p);
    // Payload type 111 is Opus and 63 is RED. The format line "111/111" says that a RED packet
    // holds Opus both as the redundant block and as the primary one.
    EXPECT_NE(sdp.find("a=rtpmap:111 opus/48000/2"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=rtpmap:63 red/48000/2"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=fmtp:63 111/111"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("minptime=10;useinbandfec=1"), std::string::npos) << sdp;
    // The name of the outgoing track carries the friend's id, here 2.
    EXPECT_NE(sdp.find("mic-for-2"), std::string::npos) << sdp;
  });
}

// ZARNU_NO_RED is read once per process: the case runs in a child of its own.
TEST(LinksRules, WithoutRedTheOfferCarriesOpusOnly) {
  // In this style the child starts the test binary anew instead of only forking, so it cannot
  // inherit a value of the variable that an earlier test already caused to be read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variable is set before the Pair exists, so the engines' first reading sees it. The child's
  // verdict travels in its exit code: 0 only if Opus is offered and RED is not, so a call that
  // failed, whose text has no Opus line, also gives 1. The inner block destroys the Pair before
  // the process ends.
  EXPECT_EXIT(
      {
        setenv("ZARNU_NO_RED", "1", 1);
        std::string sdp;
        {
          Pair pair;
          pair.run([&](Pair& p) -> asio::awaitable<void> { sdp = co_await first_offer(p); });
        }
        const bool opus = sdp.find("a=rtpmap:111 opus/48000/2") != std::string::npos;
        const bool red = sdp.find("red/48000") != std::string::npos ||
                         sdp.find("a=rtpmap:63") != std::string::npos;
        std::_Exit(opus && !red ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LinksRules, NotesOfAnOlderLinkChangeNothing) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    auto& engine = p.a->engine;
    // ASSERT_TRUE cannot be used here: its plain return is not allowed in a coroutine. Opening a
    // link to the same friend a second time replaces the first and raises the generation from 1 to
    // 2.
    LINKS_CO_ASSERT((co_await open_link(engine, 2)).has_value());
    LINKS_CO_ASSERT((co_await open_link(engine, 2)).has_value());
    const auto gen = p.a->link(2)->generation;
    EXPECT_EQ(gen, 2u);
    // The step brings the events of opening into seen and outbox before these are cleared;
    // otherwise they would turn up later and look like the work of the stale notes.
    co_await p.step(false);
    p.a->seen.clear();
    p.a->outbox.clear();
    // Throws away what the real connections have posted so far, so that the notes made by hand
    // below are judged without them.
    while (engine.links.notes->try_take()) {
    }

    CandidateInit candidate{host_candidate(1), "0", 0, std::nullopt, std::nullopt};
    // With gen at 2 this tries 1 and 3: the generation must match exactly, so a higher number is
    // refused just like an older one.
    for (uint64_t g : std::array{gen - 1, gen + 1}) {
      std::vector<EngineNote> stale;
      stale.emplace_back(note::LocalCandidate{candidate, 2, g});
      // State 3 means connected. Were the note taken, the link would leave FindingPath, which the
      // check on its phase below would show.
      stale.emplace_back(note::PeerState{2, g, 3});
      stale.emplace_back(note::Milestone{2, g, JoinMilestone::Gathered});
      for (auto& n : stale) co_await on_note(engine, std::move(n));
    }
    // Here the generation is right but friend 9 has no link, so the lookup has to cope with
    // finding nothing.
    EngineNote stranger = note::LocalCandidate{candidate, 9, gen};  // no such link
    co_await on_note(engine, std::move(stranger));
    co_await p.step(false);
    EXPECT_TRUE(p.a->seen.empty());
    EXPECT_EQ(p.a->link(2)->state, LinkPhase::FindingPath);
    EXPECT_TRUE(p.a->link(2)->milestones.empty());

    // The current generation's candidate goes out as rtc_ice with its JSON text.
    EngineNote current = note::LocalCandidate{candidate, 2, gen};
    co_await on_note(engine, std::move(current));
    co_await p.step(false);
    auto signals = p.a->events<ev::Signal>();
    LINKS_CO_ASSERT(signals.size() == 1u);
    auto* ice = std::get_if<client::RtcIce>(&signals[0].msg.value);
    LINKS_CO_ASSERT(ice);
    EXPECT_EQ(ice->to, uid(2));
    // The JSON is read back and compared by field, so the order of its keys does not matter.
    auto back = net::proto::RTCIceCandidateInit::deserialize(ice->candidate);
    LINKS_CO_ASSERT(back.has_value());
    EXPECT_EQ(back->candidate, candidate.candidate);
    EXPECT_EQ(back->sdpMid, std::optional<std::string>("0"));
    // The milestones were empty until this note, so the first entry comes from it.
    EXPECT_EQ(p.a->link(2)->milestones.front().first, JoinMilestone::LocalCandidate);
  });
}

TEST(LinksRules, ADisconnectWhileTheirVoiceArrivesHoldsTheLink) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    auto& engine = p.a->engine;
    LINKS_CO_ASSERT((co_await open_link(engine, 2)).has_value());
    auto* link = p.a->link(2);
    // The link is put into its connected state by hand, so no real path is needed. The last packet
    // is 1 s old, recent enough to count as their voice still arriving.
    link->state = LinkPhase::Connected;
    link->was_connected = true;
    link->caller = true;
    link->last_packet_at = Clock::now() - 1000ms;
    co_await p.step(false);
    p.a->seen.clear();
    const auto gen = link->generation;

    // Sent twice on purpose: the second disconnect finds the hold already begun and must not begin
    // another, which the single log line checked at the end confirms.
    co_await on_peer_state(engine, 2, gen, 4);
    co_await on_peer_state(engine, 2, gen, 4);
    co_await p.step(false);
    EXPECT_TRUE(p.a->seen.empty());
    EXPECT_EQ(p.a->link(2)->state, LinkPhase::Connected);
    // Nothing was announced and the phase is unchanged; the start of the hold is the trace the
    // disconnect leaves.
    EXPECT_TRUE(p.a->link(2)->hold_start.has_value());

    // Connected again: the hold ends and the link never fell.
    co_await on_peer_state(engine, 2, gen, 3);
    EXPECT_FALSE(p.a->link(2)->hold_start.has_value());

    // With the last packet 1.6 s old the link falls and the caller restarts ICE.
    p.a->link(2)->last_packet_at = Clock::now() - 1600ms;
    co_await on_peer_state(engine, 2, gen, 4);
    co_await p.step(false);
    EXPECT_TRUE(p.a->saw(ev::LinkState{uid(2), LinkPhase::Dropped}));
    EXPECT_TRUE(p.a->saw(ev::Recovering{uid(2), false}));
    EXPECT_TRUE(p.a->saw_signal(OFFER));
    // This flag marks the restart as under way, and the next state note relies on it to make no
    // second offer.
    EXPECT_TRUE(p.a->link(2)->restart_pending);
    // Failed maps to 4; a restart already pending is not started again.
    p.a->outbox.clear();
    co_await on_peer_state(engine, 2, gen, 6);
    co_await p.step(false);
    EXPECT_EQ(p.a->link(2)->state, LinkPhase::Dropped);
    // (Candidates of the pending restart may still come out, later under load.)
    for (const auto& msg : p.a->outbox) EXPECT_NE(msg.value.index(), OFFER) << "a second offer";
    // State 5 moves the link on from Dropped to Failed, even with the restart still pending.
    co_await on_peer_state(engine, 2, gen, 5);
    EXPECT_EQ(p.a->link(2)->state, LinkPhase::Failed);
  });
  EXPECT_EQ(log.count("ice says disconnected while their voice arrives; holding the link"), 1u);
  EXPECT_EQ(log.count("ice connected again; the held link never fell"), 1u);
  EXPECT_EQ(log.count("voice link fell; restarting ice on the same connection"), 1u);
}

TEST(LinksRules, RestartIceActsOnlyOnAFallenLinkThatConnectedBefore) {
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    auto& engine = p.a->engine;
    EXPECT_TRUE((co_await restart_ice(engine, 2, true)).has_value());  // no link
    LINKS_CO_ASSERT((co_await open_link(engine, 2)).has_value());
    auto* link = p.a->link(2);
    struct Case {
      bool asked, caller, was_connected;
      LinkPhase state;
      bool restarts;
    };
    // A restart needs three things: a link that connected before, a phase of Dropped or Failed,
    // and either a request or being the caller. The first three rows each lack one of them; the
    // last two have all three, one as the caller and one by request.
    for (const auto& c : std::vector<Case>{{true, false, false, LinkPhase::Dropped, false},
                                           {true, false, true, LinkPhase::Connected, false},
                                           {false, false, true, LinkPhase::Dropped, false},
                                           {false, true, true, LinkPhase::Failed, true},
                                           {true, false, true, LinkPhase::Dropped, true}}) {
      link->caller = c.caller;
      link->was_connected = c.was_connected;
      link->state = c.state;
      // The flag is the result read below. Without the reset, the restart of the fourth row would
      // leave it set and the fifth would pass without doing anything.
      link->restart_pending = false;
      // A restart that is declined still returns a value: having nothing to do is not an error.
      EXPECT_TRUE((co_await restart_ice(engine, 2, c.asked)).has_value());
      EXPECT_EQ(link->restart_pending, c.restarts)
          << c.asked << c.caller << c.was_connected << static_cast<int>(c.state);
    }
  });
}

// The call model restarts every 2 s; a restart whose answer is still out is not offered
// again, so a late answer never meets a newer offer. Once answered, the next one goes.
TEST(LinksRules, ARestartAwaitingItsAnswerIsNotOfferedAgain) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    auto& engine = p.a->engine;
    LINKS_CO_ASSERT((co_await call_afresh(engine, 2)).has_value());
    // Waits for the answer to the first offer, so that the restarts below start from a settled
    // exchange.
    LINKS_CO_ASSERT(co_await p.until([&] { return !p.a->link(2)->awaiting_answer; }));
    auto* link = p.a->link(2);
    // Both fields are set by hand because restart_ice acts only on a fallen link that was
    // connected before.
    link->was_connected = true;
    link->state = LinkPhase::Dropped;
    co_await p.step(false);
    // Taken after a step, so the offer of the call itself is already in the count and only restart
    // offers add to it.
    const auto offers = p.a->count_signals(OFFER);

    EXPECT_TRUE((co_await restart_ice(engine, 2, true)).has_value());
    EXPECT_TRUE((co_await restart_ice(engine, 2, true)).has_value());
    // The restart offer is not delivered in this step, so no answer can arrive between the two
    // requests and the count.
    co_await p.step(false);
    EXPECT_EQ(p.a->count_signals(OFFER), offers + 1) << "one restart offer while unanswered";

    // The answer comes: a later restart is offered.
    LINKS_CO_ASSERT(co_await p.until([&] { return !p.a->link(2)->awaiting_answer; }));
    // Set to Dropped again, since the phase may have moved on while signals were carried, and a
    // link that is not fallen would not restart.
    p.a->link(2)->state = LinkPhase::Dropped;
    EXPECT_TRUE((co_await restart_ice(engine, 2, true)).has_value());
    co_await p.step(false);
    EXPECT_EQ(p.a->count_signals(OFFER), offers + 2);
  });
  // Only the second request met an unanswered offer; the first and the third were sent.
  EXPECT_EQ(log.count("ice restart still awaits its answer; not offered again"), 1u);
}

TEST(LinksRules, RemoteCandidatesAreHeldUntilTheDescriptionAndCappedAtOneHundred) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    auto& engine = p.a->engine;
    // Before the link exists, and unreadable text.
    co_await remote_candidate(engine, 2, candidate_json(host_candidate(0)));
    co_await remote_candidate(engine, 2, "{not json");
    co_await p.step(false);
    auto notices = p.a->events<ev::Notice>();
    LINKS_CO_ASSERT(notices.size() == 2u);
    EXPECT_EQ(notices[0], (ev::Notice{uid(2), "bad ice candidate: no such peer"}));
    // Only the start of the text is checked, because the rest depends on the parser's own message.
    EXPECT_TRUE(notices[1].text.starts_with("bad ice candidate: ")) << notices[1].text;

    LINKS_CO_ASSERT((co_await open_link(engine, 2)).has_value());
    // The link was opened without any description from the friend, so each candidate goes to the
    // buffer. The 101st finds it full.
    for (int i = 1; i <= 101; ++i)
      co_await remote_candidate(engine, 2, candidate_json(host_candidate(i)));
    auto* link = p.a->link(2);
    EXPECT_EQ(link->buffered_candidates.size(), MAX_BUFFERED_CANDIDATES);
    // When the buffer is full the newcomer is dropped and the oldest stay: 1 is still in front and
    // 100 at the back.
    EXPECT_EQ(link->buffered_candidates.front().candidate, host_candidate(1));
    EXPECT_EQ(link->buffered_candidates.back().candidate, host_candidate(100));
    EXPECT_EQ(link->milestones.front().first, JoinMilestone::RemoteCandidate);
  });
  EXPECT_EQ(log.count("too many buffered ice candidates; candidate dropped"), 1u);
}

TEST(LinksRules, CandidatesBeforeTheAnswerAreAddedInOrderRightAfterIt) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    LINKS_CO_ASSERT((co_await call_afresh(p.a->engine, 2)).has_value());
    co_await p.step(false);
    // Delivers the offer alone, so B can answer and begin to gather.
    co_await p.flush(*p.a);  // the offer
    // B's candidates overtake its answer.
    LINKS_CO_ASSERT(co_await p.until([&] { return p.b->count_signals(ICE) > 0; }, false));
    std::optional<net::proto::ClientMsg> answer;
    std::vector<std::string> candidates;
    for (auto& msg : p.b->outbox) {
      if (std::holds_alternative<client::RtcAnswer>(msg.value)) answer = msg;
      if (auto* c = std::get_if<client::RtcIce>(&msg.value)) candidates.push_back(c->candidate);
    }
    // The signals are handed over by hand from here; left in the outbox, they would be delivered a
    // second time by the later wait.
    p.b->outbox.clear();
    LINKS_CO_ASSERT(answer);
    for (auto& c : candidates) co_await remote_candidate(p.a->engine, 2, c);
    // Each candidate is still in the buffer, so none was tried against a connection without a
    // remote description.
    EXPECT_EQ(p.a->link(2)->buffered_candidates.size(), candidates.size());
    // Applying the answer also empties the buffer into the connection, so both can be checked as
    // soon as this returns.
    co_await Pair::deliver(*p.b, *p.a, *answer);
    EXPECT_TRUE(p.a->link(2)->buffered_candidates.empty());
    EXPECT_TRUE(p.a->link(2)->remote_applied);
    // This wait carries signals again, so A's own candidates reach B and the link can really
    // connect.
    LINKS_CO_ASSERT(co_await p.until([&] { return connected(*p.a, 2) && connected(*p.b, 1); }));
  });
  EXPECT_EQ(log.count("buffered ice candidate rejected"), 0u);
}

TEST(LinksRules, PrivateHostCandidatesAreSkippedOnRelayedLinksOnly) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    auto& engine = p.a->engine;
    // Friend 2 was relayed in this run and friend 3 only in an earlier one; only the first set
    // turns the filter on.
    engine.links.relayed_this_run = {2};
    engine.links.remembered_relayed = {3};
    LINKS_CO_ASSERT((co_await open_link(engine, 2)).has_value());
    LINKS_CO_ASSERT((co_await open_link(engine, 3)).has_value());
    struct Case {
      uint64_t friend_id;
      std::string line;
      bool kept;
    };
    // A ".local" name stands for a private host address, so it is skipped like the plain one. The
    // fourth row has a private address but type srflx, and only host candidates are filtered.
    const std::vector<Case> cases = {
        {2, host_candidate(1, "192.168.1.20"), false},
        {2, host_candidate(2, "abcd-1234.local"), false},
        {2, host_candidate(3, "203.0.113.9"), true},
        {2, host_candidate(4, "192.168.1.20", "srflx"), true},
        {3, host_candidate(5, "192.168.1.20"), true},  // only remembered: not filtered
    };
    for (const auto& c : cases) {
      // Neither link has a remote description, so a candidate that passes the filter makes the
      // buffer grow by one and a skipped one leaves it as it was.
      const auto before = p.a->link(c.friend_id)->buffered_candidates.size();
      co_await remote_candidate(engine, c.friend_id, candidate_json(c.line));
      EXPECT_EQ(p.a->link(c.friend_id)->buffered_candidates.size(), before + (c.kept ? 1 : 0))
          << c.line;
    }
  });
  EXPECT_EQ(log.count("private candidate skipped on a relayed link"), 2u);
}

TEST(LinksRules, ClosingRemembersAUsableGainAndEndsTheFriendsSpeaking) {
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    auto& engine = p.a->engine;
    struct Case {
      float gain;
      bool speaking;
      float remembered;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rows share one engine, so their order matters: 3.5 is stored first, then 0 and NaN must
    // each leave it alone, and -2 replaces it. A negative gain is as usable as a positive one.
    for (const auto& c : std::vector<Case>{
             {3.5f, true, 3.5f}, {0.0f, false, 3.5f}, {nan, false, 3.5f}, {-2.0f, false, -2.0f}}) {
      LINKS_CO_ASSERT((co_await open_link(engine, 2)).has_value());
      p.a->link(2)->recv->mix.gain_db = c.gain;
      p.a->link(2)->speaking = c.speaking;
      // Brings in the events of opening before they are cleared, so that what is seen afterwards
      // comes from the closing.
      co_await p.step(false);
      p.a->seen.clear();
      co_await close_link(engine, 2);
      co_await p.step(false);
      EXPECT_EQ(p.a->link(2), nullptr);
      EXPECT_EQ(engine.links.remembered_gains.at(2), c.remembered);
      // The end of speaking is announced only if the friend was speaking when the link closed.
      EXPECT_EQ(p.a->saw(ev::Speaking{uid(2), false}), c.speaking);
    }
    // Closing a friend without a link, and hanging up with none, do nothing.
    co_await close_link(engine, 2);
    co_await hang_up_all(engine);
    co_await p.step(false);
    EXPECT_TRUE(p.a->seen.empty());
  });
}

TEST(LinksRules, FingerprintsAndStaleAnswers) {
  const std::string a = "v=0\r\na=ice-ufrag:x\r\na=fingerprint:sha-256 AB:CD:EF\r\n";
  // Differs from the first description in its bare line feeds, its lower case and a second
  // fingerprint line; the first line is the one that counts.
  const std::string b = "v=0\na=fingerprint:sha-256 ab:cd:ef\na=fingerprint:sha-256 00\n";
  const std::string c = "v=0\r\na=fingerprint:sha-256 AB:CD:E0\r\n";
  const std::string none = "v=0\r\ns=-\r\n";
  // The value ends before the carriage return and keeps its case; letter case is ignored only when
  // two are compared.
  EXPECT_EQ(sdp_fingerprint(a), std::optional<std::string>("sha-256 AB:CD:EF"));
  EXPECT_EQ(sdp_fingerprint(b), std::optional<std::string>("sha-256 ab:cd:ef"));
  EXPECT_EQ(sdp_fingerprint(none), std::nullopt);
  // Without a line end the value runs to the end of the text.
  EXPECT_EQ(sdp_fingerprint("a=fingerprint:last"), std::optional<std::string>("last"));
  EXPECT_TRUE(same_fingerprint(a, b));
  EXPECT_FALSE(same_fingerprint(a, c));
  // A longer value that begins with the same bytes is no match: the whole value is compared.
  EXPECT_FALSE(same_fingerprint(a, "a=fingerprint:sha-256 AB:CD:EF:00"));
  // Two descriptions without a fingerprint do not count as the same, so a missing line cannot pass
  // for a match.
  EXPECT_FALSE(same_fingerprint(none, none));
  // The error is recognised by words inside a longer message, here behind a "set remote: " prefix.
  EXPECT_TRUE(is_stale_answer_error("set remote: invalid proposed signaling state transition"));
  EXPECT_FALSE(is_stale_answer_error("timed out"));
}

TEST(LinksRules, PrivateAddressesAndHostCandidates) {
  struct Case {
    const char* address;
    bool private_;
  };
  // The pairs sit on the edges of the ranges: in the 172 block the second number is private from
  // 16 to 31 and public at 32, and link-local IPv6 runs from fe80 to febf, so fec0 is outside. An
  // IPv4 address mapped into IPv6 is not unwrapped, and text that is no address is not private.
  for (const auto& c : std::vector<Case>{{"10.1.2.3", true},
                                         {"172.16.0.1", true},
                                         {"172.31.255.255", true},
                                         {"172.32.0.1", false},
                                         {"192.168.0.9", true},
                                         {"169.254.3.3", true},
                                         {"127.0.0.1", true},
                                         {"8.8.8.8", false},
                                         {"fe80::1", true},
                                         {"febf::1", true},
                                         {"fec0::1", false},
                                         {"::1", true},
                                         {"fc00::5", true},
                                         {"fd12::5", true},
                                         {"2001:db8::1", false},
                                         {"::ffff:192.168.0.1", false},
                                         {"nonsense", false}})
    EXPECT_EQ(is_private_address(c.address), c.private_) << c.address;

  struct Line {
    std::string line;
    bool private_host;
  };
  // The address and the type must both fit: a relay line with a private address is not a private
  // host. A line that stops after "typ" or holds an unreadable address gives false.
  for (const auto& c : std::vector<Line>{
           {host_candidate(1, "192.168.1.2"), true},
           {host_candidate(1, "192.168.1.2").substr(10), true},  // without "candidate:"
           {host_candidate(1, "x.local"), true},
           {host_candidate(1, "203.0.113.1"), false},
           {host_candidate(1, "192.168.1.2", "relay"), false},
           {"candidate:1 1 udp 1 192.168.1.2 9 typ", false},
           {"candidate:1 1 udp 1 not-an-address 9 typ host", false}})
    EXPECT_EQ(is_private_host_candidate(c.line), c.private_host) << c.line;
}

}  // namespace
}  // namespace zarnu::voice::engine::test
