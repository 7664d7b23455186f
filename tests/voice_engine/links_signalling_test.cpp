// Two engines on this host, their offers, answers and candidates relayed by the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include <peerlink/peer_connection/peer_connection.hpp>

#include "links_support.hpp"
#include "support/log_capture.hpp"

namespace zarnu::voice::engine::test {
namespace {

using commands::LinkPhase;

TEST(LinksSignalling, CallReachesConnectedOnBothSidesAndLearnsTheSendPayloadTypes) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    auto called = co_await call_afresh(p.a->engine, 2);
    LINKS_CO_ASSERT(called.has_value());
    LINKS_CO_ASSERT(p.a->link(2) && p.a->link(2)->caller && p.a->link(2)->awaiting_answer);
    const bool both = co_await p.until([&] {
      return connected(*p.a, 2) && connected(*p.b, 1) && p.a->link(2)->sender_params_known &&
             p.b->link(1)->sender_params_known;
    });
    LINKS_CO_ASSERT(both);

    auto* a = p.a->link(2);
    auto* b = p.b->link(1);
    EXPECT_TRUE(a->remote_applied && !a->awaiting_answer && a->was_connected);
    EXPECT_TRUE(b->remote_applied && !b->caller && b->was_connected);
    for (auto* link : std::array{a, b}) {
      EXPECT_EQ(link->send_types.opus, 111);
      EXPECT_TRUE(link->send_types.red_negotiated);
      EXPECT_EQ(link->send_types.red, 63);
      EXPECT_TRUE(link->buffered_candidates.empty());
    }
    // Each side saw its link open, then connect; the caller offered, the callee answered,
    // both sent candidates.
    for (auto [side, peer] : std::array{std::pair{p.a.get(), 2}, std::pair{p.b.get(), 1}}) {
      auto states = side->events<ev::LinkState>();
      LINKS_CO_ASSERT(!states.empty());
      EXPECT_EQ(states.front(), (ev::LinkState{uid(peer), LinkPhase::FindingPath}));
      EXPECT_TRUE(side->saw(ev::LinkState{uid(peer), LinkPhase::Connected}));
      EXPECT_TRUE(side->saw_signal(ICE));
    }
    EXPECT_EQ(p.a->count_signals(OFFER), 1u);
    EXPECT_EQ(p.b->count_signals(ANSWER), 1u);
    EXPECT_FALSE(p.a->saw_signal(ANSWER));
    // Milestones reached on the callee: its description first.
    auto reached = [](const PeerLink& link, JoinMilestone m) {
      return std::ranges::any_of(link.milestones, [&](const auto& x) { return x.first == m; });
    };
    EXPECT_EQ(b->milestones.front().first, JoinMilestone::RemoteDescription);
    for (auto m : std::array{JoinMilestone::LocalCandidate, JoinMilestone::RemoteCandidate,
                             JoinMilestone::Dtls})
      EXPECT_TRUE(reached(*a, m) && reached(*b, m)) << milestone_name(m);
  });
  EXPECT_EQ(log.count("audio devices are not open; this call will carry no sound"), 2u);
  EXPECT_GE(log.count("sending audio"), 2u);
  EXPECT_EQ(log.count("peer connection closed"), 2u);
}

TEST(LinksSignalling, GlareReplacesTheWaitingLinkAndTheDroppedOffersAnswerIsIgnored) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    LINKS_CO_ASSERT((co_await call_afresh(p.a->engine, 2)).has_value());
    LINKS_CO_ASSERT((co_await call_afresh(p.b->engine, 1)).has_value());
    co_await p.step(false);
    // Both offers cross: each side replaces its own waiting link and answers.
    auto offer_a = p.a->outbox.front();
    auto offer_b = p.b->outbox.front();
    p.a->outbox.clear();
    p.b->outbox.clear();
    co_await Pair::deliver(*p.a, *p.b, offer_a);
    co_await Pair::deliver(*p.b, *p.a, offer_b);
    for (auto [side, peer] : std::array{std::pair{p.a.get(), 2u}, std::pair{p.b.get(), 1u}}) {
      auto* link = side->link(peer);
      LINKS_CO_ASSERT(link);
      EXPECT_EQ(link->generation, 2u);
      EXPECT_FALSE(link->awaiting_answer);
      EXPECT_FALSE(link->caller);
    }
    // The answers to the dropped offers find no waiting link.
    co_await p.step(false);
    for (Side* side : std::array{p.a.get(), p.b.get()}) {
      for (auto& msg : side->outbox)
        if (std::holds_alternative<client::RtcAnswer>(msg.value))
          co_await Pair::deliver(*side, p.other(*side), msg);
      side->outbox.clear();
    }
    EXPECT_TRUE(p.a->link(2) && p.b->link(1));
    co_await p.step(false);
    EXPECT_TRUE(p.a->events<ev::Notice>().empty());
    EXPECT_TRUE(p.b->events<ev::Notice>().empty());
  });
  EXPECT_EQ(log.count("rtc_answer for a link that is not waiting for one; ignored"), 2u);
}

TEST(LinksSignalling, AStaleAnswerIsIgnoredWithoutANotice) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    LINKS_CO_ASSERT((co_await call_afresh(p.a->engine, 2)).has_value());
    co_await p.step(false);
    co_await p.flush(*p.a);  // the offer reaches B
    co_await p.step(false);
    std::optional<net::proto::ClientMsg> answer;
    for (auto& msg : p.b->outbox)
      if (std::holds_alternative<client::RtcAnswer>(msg.value)) answer = msg;
    LINKS_CO_ASSERT(answer);
    co_await Pair::deliver(*p.b, *p.a, *answer);
    LINKS_CO_ASSERT(p.a->link(2)->remote_applied && !p.a->link(2)->awaiting_answer);
    // Once more, with the link made to wait again: the connection is in stable state.
    p.a->link(2)->awaiting_answer = true;
    co_await Pair::deliver(*p.b, *p.a, *answer);
    co_await p.step(false);
    EXPECT_TRUE(p.a->events<ev::Notice>().empty());
    EXPECT_TRUE(p.a->link(2) != nullptr);
  });
  EXPECT_EQ(log.count("stale rtc_answer; ignored"), 1u);
}

TEST(LinksSignalling, AFallenLinkRestartsIceOnTheSameConnectionAndANewFingerprintReplacesIt) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    LINKS_CO_ASSERT((co_await call_afresh(p.a->engine, 2)).has_value());
    LINKS_CO_ASSERT(co_await p.until([&] { return connected(*p.a, 2) && connected(*p.b, 1); }));
    const auto gen_b = p.b->link(1)->generation;
    p.a->seen.clear();
    p.b->seen.clear();

    // The caller's connection reports disconnected, with no voice arriving: it falls and
    // restarts ICE; the callee answers on the same connection.
    p.a->engine.links.notes->post(
        note::PeerState{2, p.a->link(2)->generation, 4 /* disconnected */});
    co_await p.step(false);
    EXPECT_TRUE(p.a->saw(ev::LinkState{uid(2), LinkPhase::Dropped}));
    EXPECT_TRUE(p.a->saw(ev::Recovering{uid(2), false}));
    EXPECT_TRUE(p.a->link(2)->restart_pending && p.a->link(2)->awaiting_answer);
    EXPECT_FALSE(p.a->link(2)->remote_applied);
    co_await p.flush(*p.a);  // the restart offer
    co_await p.step(false);
    EXPECT_EQ(p.b->link(1)->generation, gen_b);
    EXPECT_TRUE(p.b->saw(ev::Recovering{uid(1), false}));
    EXPECT_TRUE(p.b->saw(ev::LinkState{uid(1), LinkPhase::Connected}));
    EXPECT_EQ(p.b->count_signals(ANSWER), 1u);
    co_await p.flush(*p.b);  // the answer, same fingerprint: applied
    EXPECT_TRUE(p.a->link(2)->remote_applied);
    EXPECT_FALSE(p.a->link(2)->awaiting_answer);
    EXPECT_EQ(p.b->link(1)->generation, gen_b);

    // A call afresh from A is another connection: B replaces its link.
    co_await p.step(false);
    p.a->outbox.clear();
    LINKS_CO_ASSERT((co_await call_afresh(p.a->engine, 2)).has_value());
    co_await p.step(false);
    co_await p.flush(*p.a, 1);
    EXPECT_EQ(p.b->link(1)->generation, gen_b + 1);
  });
  EXPECT_EQ(log.count("voice link fell; restarting ice on the same connection"), 1u);
  EXPECT_EQ(log.count("ice restart offered; answering on the same connection"), 1u);
}

// A friend who leaves closes the connection before the room says so: that is no drop, and
// the link waits for the room's close.
TEST(LinksSignalling, AConnectionTheFriendClosesIsNotADrop) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    LINKS_CO_ASSERT((co_await call_afresh(p.a->engine, 2)).has_value());
    LINKS_CO_ASSERT(co_await p.until([&] { return connected(*p.a, 2) && connected(*p.b, 1); }));
    p.b->seen.clear();
    co_await close_link(p.a->engine, 2);
    LINKS_CO_ASSERT(co_await p.until([&] { return p.b->link(1)->peer_closed_at.has_value(); }));
    co_await p.step();
    EXPECT_TRUE(p.b->events<ev::LinkState>().empty());
    EXPECT_EQ(p.b->link(1)->state, LinkPhase::Connected);
    EXPECT_FALSE(p.b->link(1)->restart_pending);
    co_await close_link(p.b->engine, 1);  // the room's roster without the friend
  });
  EXPECT_EQ(log.count("the friend closed the connection"), 1u);
  EXPECT_EQ(log.count("peer connection closed"), 2u);
  EXPECT_EQ(log.count("voice link fell"), 0u);
}

TEST(LinksSignalling, ARestartAnsweredWithANewConnectionCallsAfresh) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    LINKS_CO_ASSERT((co_await call_afresh(p.a->engine, 2)).has_value());
    LINKS_CO_ASSERT(co_await p.until([&] { return connected(*p.a, 2) && connected(*p.b, 1); }));
    const auto gen_a = p.a->link(2)->generation;
    LINKS_CO_ASSERT((co_await restart_ice(p.a->engine, 2, true)).has_value());
    // Not restarted: the link is connected.
    EXPECT_FALSE(p.a->link(2)->restart_pending);
    p.a->link(2)->state = LinkPhase::Dropped;
    LINKS_CO_ASSERT((co_await restart_ice(p.a->engine, 2, true)).has_value());
    LINKS_CO_ASSERT(p.a->link(2)->restart_pending);
    co_await p.step(false);
    p.a->outbox.clear();
    // B has rebuilt meanwhile: its answer carries another fingerprint.
    LINKS_CO_ASSERT((co_await call_afresh(p.b->engine, 1)).has_value());
    co_await p.step(false);
    p.b->outbox.clear();
    // B's new connection has another certificate, so another fingerprint.
    std::string sdp;
    for (const auto& s : p.b->events<ev::Signal>())
      if (auto* o = std::get_if<client::RtcOffer>(&s.msg.value)) sdp = o->sdp;
    LINKS_CO_ASSERT(!sdp.empty());
    co_await remote_answer(p.a->engine, 2, sdp);
    co_await p.step(false);
    EXPECT_TRUE(p.a->saw(ev::Recovering{uid(2), true}));
    EXPECT_EQ(p.a->link(2)->generation, gen_a + 1);
    EXPECT_TRUE(p.a->link(2)->caller && p.a->link(2)->awaiting_answer);
  });
  EXPECT_EQ(log.count("restart answered with a new connection; calling afresh"), 1u);
}

// The caller's ICE restart goes out, then (the restart not answered in time) a call afresh;
// the callee answers the restart on its old connection, then the call on a new one. The
// old connection's late answer must not reach the new link, or it never connects.
TEST(LinksSignalling, ALateRestartAnswerFromTheReplacedConnectionLeavesTheNewCallAlone) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    LINKS_CO_ASSERT((co_await call_afresh(p.a->engine, 2)).has_value());
    LINKS_CO_ASSERT(co_await p.until([&] { return connected(*p.a, 2) && connected(*p.b, 1); }));
    const auto gen_a = p.a->link(2)->generation;
    const auto gen_b = p.b->link(1)->generation;
    co_await p.step(false);
    p.a->outbox.clear();
    p.b->outbox.clear();
    p.a->seen.clear();
    p.b->seen.clear();

    p.a->link(2)->state = LinkPhase::Dropped;
    LINKS_CO_ASSERT((co_await restart_ice(p.a->engine, 2, true)).has_value());
    LINKS_CO_ASSERT((co_await call_afresh(p.a->engine, 2)).has_value());
    co_await p.step(false);
    // B answers the restart offer on its old connection, then the new offer on a new one.
    co_await p.flush(*p.a);
    EXPECT_EQ(p.b->link(1)->generation, gen_b + 1);
    co_await p.step(false);
    EXPECT_EQ(p.b->count_signals(ANSWER), 2u);

    LINKS_CO_ASSERT(co_await p.until([&] { return connected(*p.a, 2) && connected(*p.b, 1); }));
    EXPECT_EQ(p.a->link(2)->generation, gen_a + 1);
    EXPECT_EQ(p.b->link(1)->generation, gen_b + 1);
    EXPECT_TRUE(p.a->events<ev::Notice>().empty());
    auto remote = co_await p.a->link(2)->connection->remote_description();
    auto local = co_await p.b->link(1)->connection->local_description();
    LINKS_CO_ASSERT(remote && local);
    EXPECT_TRUE(same_fingerprint(remote->sdp, local->sdp));
  });
  EXPECT_EQ(log.count("stale rtc_answer; ignored"), 1u);
  EXPECT_EQ(log.count("rtc_answer for a link that is not waiting for one; ignored"), 0u);
}

// A room member's offer that cannot be applied on a new connection ends in one notice with
// a readable reason and no link; the same member can then call as usual.
TEST(LinksSignalling, ABrokenOfferOnANewConnectionIsRefusedWithANotice) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Pair pair;
  pair.run([](Pair& p) -> asio::awaitable<void> {
    LINKS_CO_ASSERT((co_await call_afresh(p.a->engine, 2)).has_value());
    co_await p.step(false);
    std::string offer;
    for (auto& msg : p.a->outbox)
      if (auto* o = std::get_if<client::RtcOffer>(&msg.value)) offer = o->sdp;
    p.a->outbox.clear();
    LINKS_CO_ASSERT(!offer.empty());
    auto without = [&](std::string_view attribute) {
      std::string out;
      std::size_t start = 0;
      while (start < offer.size()) {
        auto end = offer.find('\n', start);
        end = end == std::string::npos ? offer.size() : end + 1;
        auto line = std::string_view(offer).substr(start, end - start);
        if (!line.starts_with(attribute)) out += line;
        start = end;
      }
      return out;
    };
    const std::string media = without("m=");
    const std::string huge = offer + "a=x-long:" + std::string(1 << 20, 'z') + "\r\n";
    const std::string cases[][2] = {
        {"empty", ""},
        {"no media", media.substr(0, media.find("a="))},
        {"no fingerprint", without("a=fingerprint")},
        {"not sdp", "hello"},
        {"a 1 MB line", huge},
    };
    for (const auto& [name, sdp] : cases) {
      p.b->seen.clear();
      co_await remote_offer(p.b->engine, 1, sdp);
      co_await p.step(false);
      p.b->outbox.clear();
      const auto notices = p.b->events<ev::Notice>();
      EXPECT_EQ(notices.size(), 1u) << name;
      for (const auto& n : notices) {
        EXPECT_TRUE(n.text.starts_with("could not answer: ")) << name << ": " << n.text;
        EXPECT_LT(n.text.size(), 2000u) << name;
        EXPECT_TRUE(std::ranges::all_of(n.text, [](char c) { return c >= 0x20 && c < 0x7f; }))
            << name << ": " << n.text;
      }
      EXPECT_EQ(p.b->link(1), nullptr) << name;
    }
    // The real offer still connects.
    co_await remote_offer(p.b->engine, 1, offer);
    LINKS_CO_ASSERT(co_await p.until([&] { return connected(*p.a, 2) && connected(*p.b, 1); }));
  });
}

}  // namespace
}  // namespace zarnu::voice::engine::test
