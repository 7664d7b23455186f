// A four-friend mesh of voice links, ICE agents only, in virtual time: every datagram meets
// each end's network impairment (loss, jitter, a blackout of everything) on the way out and
// on the way in. The calling side of a link that falls restarts ICE on it, as the engine
// does, and again every 2 s for 8 s, as the call model asks; or, with restarts off, the
// agents are left to find their path again by themselves. Through a minute of loss alone
// every link stays up.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include <peerlink/ice/agent.hpp>
#include <peerlink/ice/candidate.hpp>
#include <peerlink/peer_connection/configuration.hpp>

#include "netsim/impair.hpp"
#include "netsim/profile.hpp"
#include "rtc_setup/rtc_setup.hpp"

namespace zarnu::voice::engine::test {
namespace {

using namespace std::chrono_literals;
namespace ice = peerlink::ice;
using peerlink::proto::Instant;
using peerlink::proto::TaggedDatagram;

constexpr int PEERS = 4;
constexpr auto BLACKOUT_START = 20s;
constexpr auto BLACKOUT_LENGTH = 5s;
constexpr auto SIGNALLING_DELAY = 30ms;
constexpr auto RESTART_EVERY = 2s;
constexpr auto RESTART_FOR = 8s;

Instant t0() {
  return Instant{} + std::chrono::hours(1000);
}

std::shared_ptr<const ice::IceAgentConfig> voice_agent_config() {
  auto config = peerlink::peer_connection::ice_agent_config(
      {}, rtc_setup::link_settings(std::chrono::milliseconds(4000)), "", "", false);
  EXPECT_TRUE(config);
  return std::make_shared<const ice::IceAgentConfig>(std::move(*config));
}

struct End {
  int peer = 0;
  std::optional<ice::IceAgent> agent;
  ice::Candidate candidate;
  std::optional<Instant> connected_at;  // the first Connected after the path's return
};

struct Link {
  End ends[2];                      // 0 calls (controlling), 1 answers
  std::chrono::milliseconds up{0};  // both ends Connected, in all
  std::optional<Instant> dropped_at;
  std::optional<Instant> last_restart;
  int restarts = 0;
};

class Mesh {
 public:
  // Loss 10 %, jitter 50 ms and one blackout.
  static netsim::ImpairProfile blackout_profile() {
    netsim::ImpairProfile profile;
    profile.loss = 10;
    profile.jitter = 50;
    profile.blackouts = {
        {static_cast<std::uint32_t>(std::chrono::seconds(BLACKOUT_START).count()),
         static_cast<std::uint32_t>(std::chrono::seconds(BLACKOUT_LENGTH).count())}};
    return profile;
  }

  Mesh(std::uint64_t seed, bool restarts, netsim::ImpairProfile profile = blackout_profile())
      : restarts_(restarts) {
    for (int p = 0; p < PEERS; ++p) {
      profile.seed = seed * 16 + static_cast<std::uint64_t>(p);
      impair_.emplace_back(profile);
    }
    const auto config = voice_agent_config();
    for (int a = 0; a < PEERS; ++a) {
      for (int b = a + 1; b < PEERS; ++b) {
        Link link;
        const int port = 5000 + static_cast<int>(links_.size());
        for (int side = 0; side < 2; ++side) {
          End& end = link.ends[side];
          end.peer = side == 0 ? a : b;
          auto agent = ice::IceAgent::create(now_, config, nullptr);
          EXPECT_TRUE(agent);
          end.agent.emplace(std::move(*agent));
          ice::CandidateParams params;
          params.network = "udp";
          params.address = "10.0." + std::to_string(end.peer) + ".1";
          params.port = static_cast<std::uint16_t>(port);
          end.candidate = ice::candidate::new_candidate_host(params).value();
        }
        links_.push_back(std::move(link));
      }
    }
    for (auto& link : links_) start(link, false);
  }

  const std::vector<Link>& links() const { return links_; }
  Instant now() const { return now_; }

  void run_until(Instant end) {
    while (now_ < end) {
      now_ += 1ms;
      step();
    }
  }

 private:
  struct Flight {
    Instant at;
    std::uint64_t seq;
    std::size_t link;
    int to;
    bool judged_in;  // the receiving end's impairment has seen it
    TaggedDatagram datagram;
    bool operator<(const Flight& o) const { return std::tie(at, seq) > std::tie(o.at, o.seq); }
  };
  struct Signal {
    Instant at;
    std::size_t link;
    int to;
    std::string line;
  };

  std::uint64_t ms_since_start(Instant t) const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t - t0()).count());
  }
  Instant path_back() const { return t0() + BLACKOUT_START + BLACKOUT_LENGTH; }

  // Both ends take up the checks with each other's credentials and candidates, the way an
  // offer and its answer carry them; after a restart the answering end gathers again.
  void start(Link& link, bool restart) {
    for (int side = 0; side < 2; ++side) {
      auto& agent = *link.ends[side].agent;
      if (restart) {
        ASSERT_TRUE(agent.restart("", ""));
        agent.apply_restart(now_, side == 0);
      }
    }
    for (int side = 0; side < 2; ++side) {
      auto& agent = *link.ends[side].agent;
      const auto theirs = link.ends[1 - side].agent->local_credentials();
      ASSERT_TRUE(agent.start_connectivity_checks(now_, side == 0, theirs.ufrag,
                                                  std::string(theirs.pwd.expose())));
      if (agent.local_candidates().empty()) {
        ASSERT_TRUE(agent.add_local_candidate(link.ends[side].candidate));
      }
      const auto index = static_cast<std::size_t>(&link - links_.data());
      signals_.push_back(
          {now_ + SIGNALLING_DELAY, index, 1 - side, link.ends[side].candidate.marshal()});
    }
  }

  std::optional<std::pair<std::size_t, int>> owner(const ice::SocketAddr& addr) const {
    for (std::size_t l = 0; l < links_.size(); ++l)
      for (int side = 0; side < 2; ++side)
        if (links_[l].ends[side].candidate.resolved_addr == addr) return std::pair{l, side};
    return std::nullopt;
  }

  void step() {
    for (auto it = signals_.begin(); it != signals_.end();) {
      if (it->at > now_) {
        ++it;
        continue;
      }
      auto c = ice::candidate::unmarshal_candidate(it->line);
      ASSERT_TRUE(c);
      (void)links_[it->link].ends[it->to].agent->add_remote_candidate(std::move(*c));
      it = signals_.erase(it);
    }
    while (!flights_.empty() && flights_.top().at <= now_) {
      Flight f = flights_.top();
      flights_.pop();
      End& to = links_[f.link].ends[f.to];
      if (!f.judged_in) {
        const auto fate = impair_[to.peer].decide(ms_since_start(now_), f.datagram.message.size());
        if (fate.kind == netsim::DatagramFate::Kind::Drop) continue;
        f.judged_in = true;
        f.at = now_ + std::chrono::milliseconds(fate.delay);
        f.seq = seq_++;
        flights_.push(std::move(f));
        continue;
      }
      f.datagram.now = now_;
      (void)to.agent->handle_read(f.datagram);
    }
    for (auto& link : links_) {
      for (auto& end : link.ends) {
        if (auto t = end.agent->poll_timeout(); t && *t <= now_) {
          ASSERT_TRUE(end.agent->handle_timeout(now_));
        }
      }
    }
    for (std::size_t l = 0; l < links_.size(); ++l) {
      for (int side = 0; side < 2; ++side) {
        End& end = links_[l].ends[side];
        while (auto d = end.agent->poll_transmit()) {
          auto to = owner(d->transport.peer_addr);
          if (!to || to->first != l) continue;
          const auto fate = impair_[end.peer].decide(ms_since_start(now_), d->message.size());
          if (fate.kind == netsim::DatagramFate::Kind::Drop) continue;
          TaggedDatagram arriving = std::move(*d);
          std::swap(arriving.transport.local_addr, arriving.transport.peer_addr);
          flights_.push({now_ + std::chrono::milliseconds(fate.delay), seq_++, l, to->second, false,
                         std::move(arriving)});
        }
        while (auto e = end.agent->poll_event()) {
          const auto* change = std::get_if<ice::ConnectionStateChange>(&e->event);
          if (!change) continue;
          if (change->state == ice::IceConnectionState::Connected) {
            if (e->at >= path_back() && !end.connected_at) end.connected_at = e->at;
            if (side == 0) links_[l].dropped_at.reset();
          }
          if (change->state == ice::IceConnectionState::Disconnected && side == 0 &&
              !links_[l].dropped_at) {
            links_[l].dropped_at = e->at;
          }
        }
      }
    }
    for (auto& link : links_)
      if (link.ends[0].agent->connection_state() == ice::IceConnectionState::Connected &&
          link.ends[1].agent->connection_state() == ice::IceConnectionState::Connected)
        link.up += 1ms;
    if (restarts_) restart_fallen();
  }

  // The caller restarts a fallen link at once and then every 2 s while it stays down, for
  // 8 s after the drop.
  void restart_fallen() {
    for (auto& link : links_) {
      if (!link.dropped_at || now_ - *link.dropped_at >= RESTART_FOR) continue;
      if (link.ends[0].agent->connection_state() == ice::IceConnectionState::Connected) continue;
      if (link.last_restart && now_ - *link.last_restart < RESTART_EVERY) continue;
      link.last_restart = now_;
      ++link.restarts;
      start(link, true);
    }
  }

  bool restarts_;
  Instant now_ = t0();
  std::uint64_t seq_ = 0;
  std::vector<netsim::ImpairEngine> impair_;
  std::vector<Link> links_;
  std::priority_queue<Flight> flights_;
  std::vector<Signal> signals_;
};

TEST(LinksRecovery, EveryLinkIsConnectedWithinASecondOfThePathsReturn) {
  for (const bool restarts : {true, false}) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::string(restarts ? "ICE restarts" : "no restarts") + ", seed " +
                   std::to_string(seed));
      Mesh mesh(seed, restarts);
      const Instant back = t0() + BLACKOUT_START + BLACKOUT_LENGTH;
      mesh.run_until(t0() + BLACKOUT_START);
      for (const auto& link : mesh.links())
        for (const auto& end : link.ends)
          ASSERT_EQ(end.agent->connection_state(), ice::IceConnectionState::Connected);
      mesh.run_until(back + 3s);
      for (std::size_t l = 0; l < mesh.links().size(); ++l) {
        const Link& link = mesh.links()[l];
        if (restarts) {
          EXPECT_GT(link.restarts, 0) << "link " << l;
        }
        for (int side = 0; side < 2; ++side) {
          const End& end = link.ends[side];
          ASSERT_TRUE(end.connected_at) << "link " << l << " side " << side << " "
                                        << ice::to_string(end.agent->connection_state());
          const double after = std::chrono::duration<double>(*end.connected_at - back).count();
          EXPECT_LE(after, 1.0) << "link " << l << " side " << side;
        }
      }
    }
  }
}

// The engine's links through a minute of 10 % loss on every peer, both ways, the caller
// restarting a link that falls: judged in windows of ten seconds, as the whole engines'
// recordings are through ten seconds of such loss (tests/voice, VoiceLoss), every link is up
// for nearly all of every window.
TEST(LinksUnderLoss, AMinuteOfTenPercentLossKeepsEveryLinkUp) {
  netsim::ImpairProfile profile;
  profile.loss = 10;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Mesh mesh(seed, true, profile);
    mesh.run_until(t0() + 10s);
    for (const auto& link : mesh.links())
      for (const auto& end : link.ends)
        ASSERT_EQ(end.agent->connection_state(), ice::IceConnectionState::Connected);
    for (int window = 0; window < 6; ++window) {
      std::vector<std::chrono::milliseconds> up;
      for (const auto& link : mesh.links()) up.push_back(link.up);
      mesh.run_until(mesh.now() + 10s);
      for (std::size_t l = 0; l < mesh.links().size(); ++l) {
        const auto for_ms = (mesh.links()[l].up - up[l]).count();
        // Seen: 9.8 s at the least (a drop is taken up again within a check or a restart).
        EXPECT_GE(for_ms, 9000) << "link " << l << " in seconds " << window * 10 << " to "
                                << window * 10 + 10 << " of the loss";
      }
    }
  }
}

}  // namespace
}  // namespace zarnu::voice::engine::test
