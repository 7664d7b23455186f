// Two agents on a virtual network that loses, duplicates and reorders datagrams, driven
// in virtual time the way the media protocol core drives one agent.
#include <map>
#include <queue>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include <peerlink/ice/agent.hpp>

#include "support.hpp"

namespace peerlink::ice::test {
namespace {

namespace stun = proto::stun;

// One agent and what the harness has seen of it. The *_at fields keep the first occurrence only,
// so a later return to Connected shows up in `events` and not in connected_at.
struct Side {
  IceAgent agent;
  std::vector<Candidate> candidates;  // what it signals
  std::vector<TimedEvent> events;
  std::optional<Instant> connected_at;
  std::optional<Instant> disconnected_at;
  std::optional<Instant> failed_at;
  std::optional<Instant> selected_at;
  std::size_t selected_changes = 0;
};

// Chances are per datagram, from 0 to 1. The delay is drawn evenly from min_delay to max_delay,
// both included, and min_delay must not be the larger. Equal delays keep datagrams in order; a
// range is what reorders them.
struct NetworkSettings {
  double loss = 0;
  double duplicate = 0;
  std::chrono::milliseconds min_delay = 5ms;
  std::chrono::milliseconds max_delay = 5ms;
  std::uint32_t seed = 1;
};

// Joins two agents through a simulated network and clock. Time moves only inside run_until, which
// jumps from one due moment to the next, so half a minute of protocol time costs no waiting. Side
// 0 is A and side 1 is B; throughout, `1 - i` means the other side.
class Harness {
 public:
  Harness(Side a, Side b, NetworkSettings net) : net_(net), rng_(net.seed) {
    sides_.push_back(std::move(a));
    sides_.push_back(std::move(b));
  }

  // Candidates travel as lines, the way signalling carries them, after `delay`.
  void start(bool a_controlling, bool b_controlling, std::chrono::milliseconds delay = 20ms) {
    auto& a = sides_[0].agent;
    auto& b = sides_[1].agent;
    const auto ca = a.local_credentials();
    const auto cb = b.local_credentials();
    // Credentials pass over at once and only candidates are delayed, so both agents are already
    // running when their remote candidates arrive.
    ASSERT_TRUE(
        a.start_connectivity_checks(now_, a_controlling, cb.ufrag, std::string(cb.pwd.expose())));
    ASSERT_TRUE(
        b.start_connectivity_checks(now_, b_controlling, ca.ufrag, std::string(ca.pwd.expose())));
    for (int i = 0; i < 2; ++i) {
      for (const auto& c : sides_[i].candidates) {
        ASSERT_TRUE(sides_[i].agent.add_local_candidate(c).value());
        signalled_.push_back({now_ + delay, 1 - i, c.marshal()});
      }
    }
  }

  // The rule gets the sender's address and the destination and drops the datagram when it returns
  // true. It is asked at sending time, so datagrams already in flight still arrive. Passing
  // nullptr lifts the block.
  void block(std::function<bool(const SocketAddr&, const SocketAddr&)> rule) {
    blocked_ = std::move(rule);
  }

  // Each round sends what the agents have queued, finds the earliest due moment, moves the clock
  // there and handles everything due: signalled candidates first, then datagrams, then timers.
  // Output caused by that handling is picked up by the flush of the next round. Calls must pass
  // end times that do not go backwards, as now_ is set to `end` on the way out.
  void run_until(Instant end) {
    while (true) {
      // Must come before the search for the next moment, since sending adds arrivals to
      // in_flight_.
      flush();
      std::optional<Instant> next;
      auto consider = [&](std::optional<Instant> t) {
        if (t && (!next || *t < *next)) next = *t;
      };
      for (auto& s : sides_) consider(s.agent.poll_timeout());
      if (!in_flight_.empty()) consider(in_flight_.top().at);
      for (const auto& s : signalled_) consider(s.at);
      // Work due exactly at `end` is still done; only later work waits for the next call.
      if (!next || *next > end) break;
      // An agent may name a deadline that has already passed; the clock must not step back to it.
      now_ = std::max(now_, *next);
      for (auto it = signalled_.begin(); it != signalled_.end();) {
        if (it->at <= now_) {
          auto c = candidate::unmarshal_candidate(it->line);
          ASSERT_TRUE(c) << c.error().message();
          (void)sides_[it->to].agent.add_remote_candidate(std::move(*c));
          it = signalled_.erase(it);
        } else {
          ++it;
        }
      }
      while (!in_flight_.empty() && in_flight_.top().at <= now_) {
        // Copied before the pop, as top() gives only a const reference into the queue.
        InFlight f = in_flight_.top();
        in_flight_.pop();
        // The datagram still carries the sender's time, so it is stamped with the moment of
        // arrival.
        f.datagram.now = now_;
        if (auto m = stun::Message::decode(f.datagram.message);
            m && m->type().message_class == stun::MessageClass::Request) {
          // Filed under the side that sent the request, the same key record() uses for answers. A
          // duplicate counts as a delivery of its own.
          ++delivered_[{1 - f.to, m->transaction_id()}];
        }
        (void)sides_[f.to].agent.handle_read(f.datagram);
      }
      // Timers are asked again, because the candidates and datagrams handled above may have moved
      // them. handle_timeout has to push a due deadline beyond now_, or this loop would keep
      // returning to the same moment.
      for (auto& s : sides_) {
        if (auto t = s.agent.poll_timeout(); t && *t <= now_) {
          ASSERT_TRUE(s.agent.handle_timeout(now_));
        }
      }
    }
    // The clock ends at `end` even when the last work was earlier, so the next start, block or run
    // counts from there.
    now_ = end;
  }

  Side& a() { return sides_[0]; }
  Side& b() { return sides_[1]; }
  Instant now() const { return now_; }

  // Answers (success or error responses) sent to one delivery of a request, at most;
  // the network's duplicates are answered each.
  std::size_t most_answers_per_delivery() const {
    std::size_t most = 0;
    for (const auto& [id, n] : answers_) {
      auto it = delivered_.find(id);
      const std::size_t deliveries = it == delivered_.end() ? 0 : it->second;
      // Answers divided by deliveries, rounded up: 2 answers to 2 deliveries give (2 + 1) / 2 = 1,
      // while 3 answers give (3 + 1) / 2 = 2. Answers to a request that was never delivered give
      // at least 2, so a test that expects 1 fails on them.
      most = std::max(most, deliveries == 0 ? n + 1 : (n + deliveries - 1) / deliveries);
    }
    return most;
  }
  // Counts distinct transaction ids per side, so a request sent again under the same id counts
  // once.
  std::size_t requests() const { return requests_.size(); }
  // Requests a side sent, by "local peer" address pair.
  std::map<std::string, std::size_t> checks(int side) const {
    std::map<std::string, std::size_t> out;
    for (const auto& [key, n] : checks_) {
      if (key.first == side) out[key.second] = n;
    }
    return out;
  }

  // The pair a side uses, as (local address, remote address).
  static std::optional<std::pair<SocketAddr, SocketAddr>> selected(const Side& s) {
    // The selection is an index into pairs(), and a pair in turn holds indexes into the two
    // candidate lists.
    if (!s.agent.selected()) return std::nullopt;
    const auto& p = s.agent.pairs()[*s.agent.selected()];
    return std::pair{s.agent.local_candidates()[p.local].resolved_addr,
                     s.agent.remote_candidates()[p.remote].resolved_addr};
  }

 private:
  struct InFlight {
    Instant at;
    std::uint64_t seq;
    int to;
    proto::TaggedDatagram datagram;
    // Reversed on purpose: std::priority_queue puts the largest element on top, and here that must
    // be the earliest arrival. For equal times the smaller seq wins, so datagrams sent first also
    // arrive first.
    bool operator<(const InFlight& o) const { return std::tie(at, seq) > std::tie(o.at, o.seq); }
  };
  struct Signalled {
    Instant at;
    int to;
    std::string line;
  };

  // The side and local address a datagram to `addr` arrives at.
  std::optional<int> owner(const SocketAddr& addr) const {
    // Relay addresses belong directly to their side too; no relay server is modelled. An address
    // found on neither side has no owner, and flush drops what is sent to it.
    for (int i = 0; i < 2; ++i) {
      for (const auto& c : sides_[i].candidates) {
        if (c.resolved_addr == addr) return i;
      }
    }
    return std::nullopt;
  }

  // Keeps the counts behind requests(), checks() and most_answers_per_delivery(). Datagrams that
  // do not decode as STUN are ignored.
  void record(int from, const proto::TaggedDatagram& d) {
    auto m = stun::Message::decode(d.message);
    if (!m) return;
    const auto id = m->transaction_id();
    switch (m->type().message_class) {
      case stun::MessageClass::Request:
        requests_.insert({from, id});
        ++checks_[{from,
                   d.transport.local_addr.to_string() + " " + d.transport.peer_addr.to_string()}];
        break;
      case stun::MessageClass::SuccessResponse:
      case stun::MessageClass::ErrorResponse:
        // The answer is filed under the side that asked, so its key matches the one in delivered_.
        ++answers_[{1 - from, id}];
        break;
      default:
        break;
    }
  }

  // Empties both agents' send queues into the network and then their event queues into Side. The
  // random draws come in a fixed order from a single generator, so a change to that order gives
  // every seed a different run.
  void flush() {
    for (int i = 0; i < 2; ++i) {
      Side& s = sides_[i];
      while (auto d = s.agent.poll_transmit()) {
        // Recorded before any drop, so lost and blocked requests count as sent. The request limit
        // test blocks everything and depends on this.
        record(i, *d);
        auto to = owner(d->transport.peer_addr);
        if (!to || *to == i) continue;
        if (blocked_ && blocked_(d->transport.local_addr, d->transport.peer_addr)) continue;
        std::uniform_real_distribution<double> u(0, 1);
        // The draw lies in [0, 1), so a loss of 0 drops nothing and a loss of 1 drops everything.
        if (u(rng_) < net_.loss) continue;
        const int copies = u(rng_) < net_.duplicate ? 2 : 1;
        for (int k = 0; k < copies; ++k) {
          // Each copy draws its own delay, so a duplicate can overtake the first copy.
          std::uniform_int_distribution<long> delay(net_.min_delay.count(), net_.max_delay.count());
          proto::TaggedDatagram arriving = *d;
          // Addresses are swapped to the receiver's view: what the sender called its peer is the
          // receiver's local address.
          arriving.transport.local_addr = d->transport.peer_addr;
          arriving.transport.peer_addr = d->transport.local_addr;
          in_flight_.push(
              {now_ + std::chrono::milliseconds(delay(rng_)), seq_++, *to, std::move(arriving)});
        }
      }
      while (auto e = s.agent.poll_event()) {
        if (auto* change = std::get_if<ConnectionStateChange>(&e->event)) {
          // Only the first time is kept; tests that need a later change search `events` instead.
          if (change->state == IceConnectionState::Connected && !s.connected_at)
            s.connected_at = e->at;
          if (change->state == IceConnectionState::Disconnected && !s.disconnected_at) {
            s.disconnected_at = e->at;
          }
          if (change->state == IceConnectionState::Failed && !s.failed_at) s.failed_at = e->at;
        }
        if (std::holds_alternative<SelectedPairChange>(e->event)) {
          ++s.selected_changes;
          if (!s.selected_at) s.selected_at = e->at;
        }
        s.events.push_back(std::move(*e));
      }
    }
  }

  NetworkSettings net_;
  std::mt19937 rng_;
  std::vector<Side> sides_;
  Instant now_ = t0();
  std::uint64_t seq_ = 0;
  std::priority_queue<InFlight> in_flight_;
  std::vector<Signalled> signalled_;
  std::function<bool(const SocketAddr&, const SocketAddr&)> blocked_;
  std::set<std::pair<int, stun::TransactionId>> requests_;
  std::map<std::pair<int, stun::TransactionId>, std::size_t> answers_;
  std::map<std::pair<int, stun::TransactionId>, std::size_t> delivered_;
  std::map<std::pair<int, std::string>, std::size_t> checks_;
};

Side side(std::shared_ptr<IceAgentConfig> c, std::uint64_t tiebreaker,
          std::vector<Candidate> candidates) {
  Side s{make_agent(std::move(c), tiebreaker), std::move(candidates), {}, {}, {}, {}, {}, 0};
  return s;
}

// The relay names the first host as its related address. Three candidates here and two in
// b_candidates make the six pairs the request limit test expects.
std::vector<Candidate> a_candidates() {
  return {host("10.0.0.1", 5000), host("10.0.1.1", 5001),
          with_related(CandidateType::Relay, "198.51.100.1", 7000, "10.0.0.1", 5000)};
}
std::vector<Candidate> b_candidates() {
  return {host("10.0.0.2", 6000),
          with_related(CandidateType::Relay, "198.51.100.2", 7001, "10.0.0.2", 6000)};
}

bool is_relay_address(const SocketAddr& a) {
  return a.ip.to_string().starts_with("198.51.100.");
}

// One side's local address must be the other's remote address, both ways round. A change count of
// 1 also demands that neither side ever moved from its first choice.
void expect_same_pair(Harness& h) {
  auto pa = Harness::selected(h.a());
  auto pb = Harness::selected(h.b());
  ASSERT_TRUE(pa);
  ASSERT_TRUE(pb);
  EXPECT_EQ(pa->first, pb->second);
  EXPECT_EQ(pa->second, pb->first);
  EXPECT_EQ(h.a().selected_changes, 1u);
  EXPECT_EQ(h.b().selected_changes, 1u);
}

TEST(TwoAgents, SelectTheSamePairOnABadNetwork) {
  // From a perfect network to one that loses and duplicates three datagrams in ten, with delays
  // between 1 and 80 ms.
  const NetworkSettings nets[] = {
      {0, 0, 5ms, 5ms, 1},
      {0.1, 0.1, 5ms, 40ms, 2},
      {0.2, 0.2, 1ms, 60ms, 3},
      {0.3, 0.3, 1ms, 80ms, 4},
  };
  for (const bool engine : {true, false}) {
    for (const auto& net : nets) {
      SCOPED_TRACE(std::string(engine ? "engine timings" : "defaults") + ", seed " +
                   std::to_string(net.seed));
      auto cfg = engine ? engine_config() : config();
      Harness h(side(cfg, 7, a_candidates()), side(cfg, 3, b_candidates()), net);
      h.start(true, false);
      h.run_until(at(20s));
      EXPECT_EQ(h.a().agent.connection_state(), IceConnectionState::Connected);
      EXPECT_EQ(h.b().agent.connection_state(), IceConnectionState::Connected);
      expect_same_pair(h);
      // Exactly 1 means that requests were answered and that no delivery was answered twice on
      // average.
      EXPECT_EQ(h.most_answers_per_delivery(), 1u);
      EXPECT_FALSE(h.a().disconnected_at);
      EXPECT_FALSE(h.b().disconnected_at);
    }
  }
}

TEST(TwoAgents, TraceLogsNeverHoldAPassword) {
  LogCapture log(log::Level::Trace);
  Harness h(side(engine_config(), 7, a_candidates()), side(engine_config(), 9, b_candidates()),
            {0.2, 0.2, 1ms, 30ms, 9});
  // Both sides start as controlling, so the log also covers the handling of a role conflict.
  h.start(true, true);
  h.run_until(at(3s));
  ASSERT_EQ(h.a().agent.connection_state(), IceConnectionState::Connected);
  const auto lines = log.all();
  // Without a good number of captured lines, the search for passwords below would prove nothing.
  EXPECT_GT(lines.size(), 100u);
  for (const auto* side : {&h.a(), &h.b()}) {
    const std::string pwd(side->agent.local_credentials().pwd.expose());
    for (const auto& line : lines) EXPECT_EQ(line.find(pwd), std::string::npos) << line;
  }
  EXPECT_TRUE(log.contains("unknown TransactionID 0xTransactionId(["));
}

TEST(TwoAgents, RoleConflictsResolveWithOneAnswerPerRequest) {
  struct Case {
    const char* name;
    bool controlling;
    std::uint64_t a_tiebreaker;
    std::uint64_t b_tiebreaker;
  };
  // The larger tie-breaker must end as controlling whether both sides began as controlling or as
  // controlled. In the first and third rows that is A, with 20 against 10; in the others it is B.
  const Case cases[] = {
      {"both controlling, A larger", true, 20, 10},
      {"both controlling, B larger", true, 10, 20},
      {"both controlled, A larger", false, 20, 10},
      {"both controlled, B larger", false, 10, 20},
      {"both controlling, extremes", true, 0, UINT64_MAX},
  };
  for (const auto& c : cases) {
    for (std::uint32_t seed : {11u, 12u}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      Harness h(side(engine_config(), c.a_tiebreaker, a_candidates()),
                side(engine_config(), c.b_tiebreaker, b_candidates()), {0.1, 0.1, 2ms, 30ms, seed});
      h.start(c.controlling, c.controlling);
      h.run_until(at(10s));
      EXPECT_EQ(h.a().agent.connection_state(), IceConnectionState::Connected);
      EXPECT_EQ(h.b().agent.connection_state(), IceConnectionState::Connected);
      expect_same_pair(h);
      EXPECT_NE(h.a().agent.controlling(), h.b().agent.controlling());
      EXPECT_EQ(h.a().agent.controlling(), c.a_tiebreaker > c.b_tiebreaker);
      EXPECT_GT(h.requests(), 0u);
      EXPECT_EQ(h.most_answers_per_delivery(), 1u);
    }
  }
}

TEST(TwoAgents, SilenceLeadsToDisconnectedThenFailedOnTime) {
  Harness h(side(config(), 7, {host("10.0.0.1", 5000)}),
            side(config(), 3, {host("10.0.0.2", 6000)}), {});
  h.start(true, false);
  h.run_until(at(3s));
  ASSERT_EQ(h.a().agent.connection_state(), IceConnectionState::Connected);
  const auto& pair = h.a().agent.pairs()[*h.a().agent.selected()];
  // The silence is measured from the last datagram heard, not from the block. The time is copied
  // out now because the agent has dropped its pairs by the end of the test, when `pair` may no
  // longer be used.
  const Instant heard = h.a().agent.remote_candidates()[pair.remote].last_received.value();
  h.block([](const SocketAddr&, const SocketAddr&) { return true; });
  h.run_until(at(40s));
  ASSERT_TRUE(h.a().disconnected_at);
  ASSERT_TRUE(h.a().failed_at);
  // The first pass after the silence passes 5 s, and 30 s (passes are 200 ms apart).
  EXPECT_GT(*h.a().disconnected_at - heard, 5s);
  EXPECT_LE(*h.a().disconnected_at - heard, 5200ms);
  EXPECT_GT(*h.a().failed_at - heard, 30s);
  EXPECT_LE(*h.a().failed_at - heard, 30200ms);
  EXPECT_TRUE(h.a().agent.pairs().empty());
  // A failed agent names no further deadline, so the harness has nothing left to wake it for.
  EXPECT_FALSE(h.a().agent.poll_timeout());
}

// A path that went silent is asked on every pass, and the first answer makes it Connected
// at once: its return shows within a pass, not a keepalive period and a pass.
TEST(TwoAgents, ASilentPathIsConnectedAgainWithinAPassOfItsReturn) {
  for (const bool engine : {true, false}) {
    // Returns spread over a keepalive period of the engine timings.
    for (const auto offset : {0ms, 100ms, 200ms, 300ms, 400ms}) {
      SCOPED_TRACE(std::string(engine ? "engine timings" : "defaults") + ", back at +" +
                   std::to_string(offset.count()) + " ms");
      auto cfg = engine ? engine_config() : config();
      Harness h(side(cfg, 7, {host("10.0.0.1", 5000)}), side(cfg, 3, {host("10.0.0.2", 6000)}), {});
      h.start(true, false);
      h.run_until(at(3s));
      ASSERT_EQ(h.a().agent.connection_state(), IceConnectionState::Connected);
      h.block([](const SocketAddr&, const SocketAddr&) { return true; });
      // Blocked from 3 s until at least 12 s: long enough for both sides to be Disconnected, yet
      // too short for Failed, which the two assertions below confirm.
      const Instant back = at(12s + offset);
      h.run_until(back);
      ASSERT_EQ(h.a().agent.connection_state(), IceConnectionState::Disconnected);
      ASSERT_EQ(h.b().agent.connection_state(), IceConnectionState::Disconnected);
      // The events seen so far are counted so that the search below starts after them; otherwise
      // it would find the Connected of the first connection.
      const auto seen = std::pair{h.a().events.size(), h.b().events.size()};
      h.block(nullptr);
      h.run_until(back + 1s);
      for (auto [s, from] : {std::pair{&h.a(), seen.first}, std::pair{&h.b(), seen.second}}) {
        std::optional<Instant> connected;
        for (std::size_t i = from; i < s->events.size() && !connected; ++i) {
          const auto* c = std::get_if<ConnectionStateChange>(&s->events[i].event);
          if (c && c->state == IceConnectionState::Connected) connected = s->events[i].at;
        }
        ASSERT_TRUE(connected);
        // One pass (200 ms) and a round trip of 10 ms.
        EXPECT_LE(*connected - back, 210ms);
      }
    }
  }
}

// The timings of the driver's real-socket pair (peerlink/tests/driver_link_test.cpp), which
// runs the same loss for a few seconds only: half a minute of it never leaves Connected.
TEST(TwoAgents, StayConnectedForThirtySecondsWithOneFifthOfThePacketsLost) {
  auto cfg = config();
  // One keepalive every 500 ms against a disconnect timeout of 5 s leaves room for about ten in a
  // row, so a loss of one in five should hardly ever silence a path for that long.
  cfg->check_period = Duration::from_millis(50);
  cfg->keepalive_period = Duration::from_millis(500);
  cfg->disconnect_timeout = Duration::from_secs(5);
  cfg->fail_timeout = Duration::from_secs(25);
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Harness h(side(cfg, 7, {host("10.0.0.1", 5000)}), side(cfg, 3, {host("10.0.0.2", 6000)}),
              {0.2, 0, 1ms, 5ms, seed});
    h.start(true, false);
    h.run_until(at(20s));
    ASSERT_TRUE(h.a().connected_at && h.b().connected_at);
    // The half minute starts when the slower side has connected, so both are watched for the full
    // time.
    const Instant from = std::max(*h.a().connected_at, *h.b().connected_at);
    h.run_until(from + 30s);
    for (const Side* s : {&h.a(), &h.b()}) {
      EXPECT_EQ(s->agent.connection_state(), IceConnectionState::Connected);
      EXPECT_FALSE(s->disconnected_at)
          << "left Connected after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(*s->disconnected_at - from)
                 .count()
          << " ms";
    }
  }
}

TEST(TwoAgents, TheRequestLimitFailsEachPairAfterEightChecks) {
  Harness h(side(config(), 7, a_candidates()), side(config(), 3, b_candidates()), {});
  // The block is set before the start, so not a single check arrives. The harness still counts the
  // checks, as it records them before it drops them.
  h.block([](const SocketAddr&, const SocketAddr&) { return true; });
  h.start(true, false);
  h.run_until(at(5s));
  for (int s = 0; s < 2; ++s) {
    const auto checks = h.checks(s);
    EXPECT_EQ(checks.size(), 6u);  // three candidates by two on each side
    for (const auto& [path, n] : checks) EXPECT_EQ(n, 8u) << path;
  }
  for (const auto& p : h.a().agent.pairs()) EXPECT_EQ(p.state, PairState::Failed);
  // Failed pairs do not by themselves fail the agent: after 5 s it is still Checking.
  EXPECT_EQ(h.a().agent.connection_state(), IceConnectionState::Checking);
}

TEST(TwoAgents, RelayIsNominatedEarlyOnceEveryDirectPairFailed) {
  struct Case {
    const char* name;
    std::uint16_t limit;
    std::chrono::milliseconds earliest;
    std::chrono::milliseconds latest;
  };
  // A pair fails after one ping more than the limit. With 28 that is 29 pings at 50 ms, or 1450
  // ms, which is the lower bound of the second row. Both upper bounds stay well below the 4 s
  // given to engine_config.
  const Case cases[] = {
      // Direct pairs fail after 4 pings (about 0.2 s): the relay waits just over 1 s.
      {"limit 3", 3, 1000ms, 1200ms},
      // The engines' limit: 29 pings, 50 ms apart, before the direct pairs fail.
      {"limit 28", 28, 1450ms, 1800ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = engine_config(Duration::from_secs(4));
    cfg->binding_request_limit = c.limit;
    Harness h(side(cfg, 7, a_candidates()), side(cfg, 3, b_candidates()), {0, 0, 5ms, 5ms, 5});
    // A path stays open when at least one of its ends is a relay address, so only the host to host
    // pairs run into the request limit.
    h.block([](const SocketAddr& from, const SocketAddr& to) {
      return !is_relay_address(from) && !is_relay_address(to);
    });
    // With no signalling delay the candidates are exchanged at t0, so the times below measure from
    // the start of the checks.
    h.start(true, false, 0ms);
    h.run_until(at(6s));
    ASSERT_TRUE(h.a().selected_at);
    EXPECT_GT(*h.a().selected_at - t0(), c.earliest);
    EXPECT_LT(*h.a().selected_at - t0(), c.latest);
    expect_same_pair(h);
    auto pa = Harness::selected(h.a());
    // The open path may use the relay of either side, so one relay address in the pair is enough.
    EXPECT_TRUE(is_relay_address(pa->first) || is_relay_address(pa->second));
  }
}

}  // namespace
}  // namespace peerlink::ice::test
