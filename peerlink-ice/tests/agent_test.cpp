/*
 * Tests IceAgent without sockets or a real clock: each step passes an instant and, where needed, a
 * hand-built datagram, then looks at the datagrams drained, the events and the agent's state.
 * Started supplies an agent with one candidate pair and checks begun; its request, answer and pass
 * play the peer and the timer. The order of calls is part of each scenario, because drain and
 * events take out what earlier steps queued. Many tests are tables whose rows sit on both sides of
 * a limit.
 */
#include <gtest/gtest.h>

#include <peerlink/ice/agent.hpp>

#include "support.hpp"

namespace peerlink::ice::test {
namespace {

namespace stun = proto::stun;
using proto::ErrorKind;

// LOCAL and REMOTE repeat the host candidates that Started adds, and they have to stay equal for
// datagrams to match the pair.
const SocketAddr LOCAL = addr("10.0.0.1:5000");
const SocketAddr REMOTE = addr("10.0.0.2:6000");
// The fragments also appear as literals in the expected user names and error messages below.
constexpr const char* LUFRAG = "lufrag";
constexpr const char* LPWD = "local-password-0123";
constexpr const char* RUFRAG = "rufrag";
constexpr const char* RPWD = "remote-password-0123";

// One agent with a local and a remote host candidate, checks started in the given role.
struct Started {
  // The credentials are written into the config before the agent is made from it, so a caller's
  // ufrag and pwd are overwritten. A test that shares its config with another agent shares this
  // change too.
  explicit Started(bool controlling, std::uint64_t tiebreaker = 1000,
                   std::shared_ptr<IceAgentConfig> c = config())
      : agent([&] {
          c->ufrag = LUFRAG;
          c->pwd = LPWD;
          return make_agent(c, tiebreaker);
        }()) {
    EXPECT_TRUE(agent.add_local_candidate(host("10.0.0.1", 5000)).value());
    EXPECT_TRUE(agent.start_connectivity_checks(t0(), controlling, RUFRAG, RPWD));
    EXPECT_TRUE(agent.add_remote_candidate(host("10.0.0.2", 6000)).value());
    // Discards the events of the setup, so a test counts only what it causes itself.
    events(agent);
  }

  // A request from `from` as the peer sends it.
  Result<void> request(Instant now, RequestSpec spec, const SocketAddr& from = REMOTE) {
    // The receiver's fragment comes first, then the sender's. An empty field in the spec means the
    // valid default, so this helper cannot send an empty user name or key.
    if (spec.username.empty()) spec.username = std::string(LUFRAG) + ":" + RUFRAG;
    // A request is protected with the password of the agent that receives it, while answer uses
    // the peer's password for a response.
    if (spec.key.empty()) spec.key = LPWD;
    const auto m = build(spec);
    return agent.handle_read(datagram(now, LOCAL, from, m.bytes()));
  }

  // The peer's answer to one of our requests.
  Result<void> answer(Instant now, const proto::TaggedDatagram& sent,
                      stun::MessageClass message_class = stun::MessageClass::SuccessResponse,
                      std::optional<SocketAddr> from = std::nullopt) {
    // The transaction id is copied from the sent request, since the agent finds the pending
    // request by it.
    const auto request = decode(sent);
    stun::Message m(stun::MessageType{stun::method::BINDING, message_class},
                    request.transaction_id());
    if (message_class == stun::MessageClass::ErrorResponse) {
      EXPECT_TRUE(stun::add_error_code(m, stun::ErrorCode::standard(487)));
    }
    // The integrity is added before the fingerprint, because FINGERPRINT has to be the last
    // attribute of a STUN message.
    EXPECT_TRUE(m.add_message_integrity(stun::short_term_key(RPWD)));
    EXPECT_TRUE(m.add_fingerprint());
    // Without an explicit sender the answer comes from the address the request went to.
    return agent.handle_read(
        datagram(now, LOCAL, from.value_or(sent.transport.peer_addr), m.bytes()));
  }

  // Runs one check pass at `now` and returns what it sent.
  std::vector<proto::TaggedDatagram> pass(Instant now) {
    EXPECT_TRUE(agent.handle_timeout(now));
    return drain(agent);
  }

  IceAgent agent;
};

bool is_class(const proto::TaggedDatagram& d, stun::MessageClass c) {
  return decode(d).type().message_class == c;
}

// Each row edits a fresh default config and either expects the agent to be built or names the
// exact error text. The part after the loop looks at what the agent generates when the config
// leaves it open.
TEST(IceAgentConfig, DefaultsAndRefusals) {
  struct Case {
    const char* name;
    void (*edit)(IceAgentConfig&);
    const char* error;  // nullptr: built
  };
  const Case cases[] = {
      {"defaults", [](IceAgentConfig&) {}, nullptr},
      {"two-label mDNS name", [](IceAgentConfig& c) { c.mdns_name = "host.local"; }, nullptr},
      {"three-label mDNS name", [](IceAgentConfig& c) { c.mdns_name = "a.host.local"; },
       "invalid mDNS HostName, must end with .local and can only contain a single '.'"},
      {"lite with the default types", [](IceAgentConfig& c) { c.lite = true; },
       "lite agents must only use host candidates"},
      {"lite with host alone",
       [](IceAgentConfig& c) {
         c.lite = true;
         // Being lite is accepted once host is the sole candidate type; the row before shows that
         // the default set is refused.
         c.allowed_candidate_types = {CandidateType::Host};
       },
       nullptr},
      {"servers with host alone",
       [](IceAgentConfig& c) {
         c.servers = {url::IceUrl::parse("stun:stun.example.org").value()};
         // Host candidates need no server, so a URL beside them is an error. The next row adds
         // relay, which makes use of the server, and is accepted.
         c.allowed_candidate_types = {CandidateType::Host};
       },
       "agent does not need URL with selected candidate types"},
      {"servers with host and relay",
       [](IceAgentConfig& c) {
         c.servers = {url::IceUrl::parse("turn:relay.example.org").value()};
         c.allowed_candidate_types = {CandidateType::Host, CandidateType::Relay};
       },
       nullptr},
      {"ufrag of two", [](IceAgentConfig& c) { c.ufrag = "ab"; },
       "local username fragment is less than 24 bits long"},
      {"ufrag of three", [](IceAgentConfig& c) { c.ufrag = "abc"; }, nullptr},
      {"pwd of fifteen", [](IceAgentConfig& c) { c.pwd = "123456789012345"; },
       "local password is less than 128 bits long"},
  };
  // The credential rows count eight bits to a character: a ufrag of two has 16 bits and misses the
  // 24, one of three just meets them, and a pwd of fifteen has 120 of the 128 bits needed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    c.edit(*cfg);
    auto agent = IceAgent::create(t0(), cfg, nullptr);
    if (c.error == nullptr) {
      ASSERT_TRUE(agent) << agent.error().message();
      EXPECT_EQ(agent->connection_state(), IceConnectionState::New);
    } else {
      ASSERT_FALSE(agent);
      EXPECT_EQ(agent.error().message(), c.error);
    }
  }

  // With nothing configured, the ufrag is 16 letters and the pwd 32 characters long.
  auto agent = make_agent();
  EXPECT_EQ(agent.local_credentials().ufrag.size(), 16u);
  EXPECT_EQ(agent.local_credentials().pwd.expose().size(), 32u);
  EXPECT_TRUE(std::all_of(agent.local_credentials().ufrag.begin(),
                          agent.local_credentials().ufrag.end(),
                          [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }));
  // A UUID of 36 characters and ".local", as random_local_name builds it. The name exists even
  // though mDNS is off and there is no service.
  EXPECT_EQ(agent.mdns_name().size(), 42u);
  EXPECT_FALSE(agent.has_mdns_service());
  EXPECT_EQ(agent.tiebreaker(), 1u);
}

// Takes an agent from Checking to Connected in each row and reads poll_timeout in both states,
// since different timings count in each.
TEST(IceAgentConfig, CheckIntervalFollowsTheTimings) {
  struct Case {
    const char* name;
    void (*edit)(IceAgentConfig&);
    // Expected wait between two passes while the agent is checking, and below it the wait once it
    // is connected.
    std::chrono::milliseconds checking;
    std::chrono::milliseconds connected;
  };
  // The shortest timing that applies sets the interval, with 200 ms as the upper bound. The check
  // period counts while checking, the keepalive while connected, the disconnect timeout in both.
  // Zero means that a timing is ignored, not that the wait is zero.
  const Case cases[] = {
      {"defaults", [](IceAgentConfig&) {}, 200ms, 200ms},
      {"zero check period", [](IceAgentConfig& c) { c.check_period = Duration{}; }, 200ms, 200ms},
      {"check period 50 ms", [](IceAgentConfig& c) { c.check_period = Duration::from_millis(50); },
       50ms, 200ms},
      {"disconnect timeout 100 ms",
       [](IceAgentConfig& c) { c.disconnect_timeout = Duration::from_millis(100); }, 100ms, 100ms},
      {"keepalive 120 ms",
       [](IceAgentConfig& c) { c.keepalive_period = Duration::from_millis(120); }, 200ms, 120ms},
      {"everything zero",
       [](IceAgentConfig& c) {
         c.keepalive_period = c.disconnect_timeout = c.fail_timeout = Duration{};
       },
       200ms, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    c.edit(*cfg);
    Started s(true, 1000, cfg);
    // The first pass runs at once; the next waits the interval of the state it saw.
    EXPECT_EQ(s.agent.poll_timeout(), t0());
    s.pass(t0());
    EXPECT_EQ(s.agent.poll_timeout(), t0() + c.checking);
    auto sent = s.pass(t0() + c.checking);
    ASSERT_FALSE(sent.empty());
    // Answering the first check proves the pair, which the next pass needs in order to nominate
    // it.
    ASSERT_TRUE(s.answer(t0() + c.checking, sent[0]));
    drain(s.agent);
    s.pass(t0() + 2 * c.checking + 1ms);  // nominates
    auto nomination = drain(s.agent);
    auto sent2 = s.pass(t0() + 3 * c.checking + 2ms);
    ASSERT_FALSE(sent2.empty());
    // The last datagram of this pass is answered, and that brings the agent to Connected.
    ASSERT_TRUE(s.answer(t0() + 3 * c.checking + 2ms, sent2.back()));
    ASSERT_EQ(s.agent.connection_state(), IceConnectionState::Connected);
    // With a checking interval of 200 ms this is t0 + 805 ms, so the next deadline is expected at
    // 1005 ms, or at 925 ms in the keepalive row.
    const Instant base = t0() + 4 * c.checking + 5ms;
    s.pass(base);
    EXPECT_EQ(s.agent.poll_timeout(), base + c.connected);
  }
}

TEST(IceAgent, CredentialsRestartAndRoles) {
  auto agent = make_agent();
  // A refused start must change nothing: the role and the state below are still those of a new
  // agent.
  auto failed = agent.start_connectivity_checks(t0(), true, "", "pwd");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "remote ufrag is empty");
  EXPECT_FALSE(agent.controlling());
  EXPECT_EQ(agent.connection_state(), IceConnectionState::New);
  EXPECT_EQ(agent.set_remote_credentials("u", "").error().message(), "remote pwd is empty");

  // restart only prepares new credentials; the empty pwd is generated. The old ones stay in force
  // until apply_restart, which the comparison of the ufrag shows.
  ASSERT_TRUE(agent.restart("newufrag", ""));
  ASSERT_TRUE(agent.pending_local_credentials());
  EXPECT_EQ(agent.pending_local_credentials()->pwd.expose().size(), 32u);
  EXPECT_NE(agent.local_credentials().ufrag, "newufrag");
  agent.apply_restart(t0(), false);
  EXPECT_EQ(agent.local_credentials().ufrag, "newufrag");
  // An agent that has not started checks stays New over a restart and reports no event.
  EXPECT_EQ(agent.connection_state(), IceConnectionState::New);
  EXPECT_TRUE(events(agent).empty());

  Started s(true);
  // Two switches lead back to the first role but are reported one by one, so both events are
  // expected, in order.
  s.agent.switch_role(t0());
  s.agent.switch_role(t0());
  auto got = events(s.agent);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(std::get<RoleChange>(got[0].event).controlling);
  EXPECT_TRUE(std::get<RoleChange>(got[1].event).controlling);
  EXPECT_TRUE(s.agent.controlling());
  ASSERT_TRUE(s.agent.restart("", ""));
  // Puts the agent into Connected directly, so that the restart has a state to fall back from.
  s.agent.update_connection_state(t0(), IceConnectionState::Connected);
  events(s.agent);
  s.agent.apply_restart(at(1s), true);
  EXPECT_EQ(s.agent.connection_state(), IceConnectionState::Checking);
  // The one event is the move from Connected to Checking. The restart keeps the local candidates
  // and clears the remote ones together with the pairs.
  EXPECT_EQ(events(s.agent).size(), 1u);
  EXPECT_EQ(s.agent.local_candidates().size(), 1u);
  EXPECT_TRUE(s.agent.remote_candidates().empty());
  EXPECT_TRUE(s.agent.pairs().empty());
}

// Shows which candidates are accepted, which of them form pairs, and how a pair's priority is
// worked out. Accepting and pairing are separate: a candidate can be added and still match
// nothing.
TEST(IceAgent, PairingRuleAndPriorities) {
  Started s(true);
  auto& a = s.agent;
  // Started has added this candidate already, so the repeat reports false.
  EXPECT_FALSE(a.add_local_candidate(host("10.0.0.1", 5000)).value());
  // Accepted as a candidate, although an IPv6 address finds no partner among the IPv4 ones.
  EXPECT_TRUE(a.add_remote_candidate(host("::2", 6000)).value());
  EXPECT_EQ(a.pairs().size(), 1u);  // udp4 with udp4 only

  CandidateParams active;
  active.network = "tcp";
  active.address = "10.0.0.1";
  active.port = 9;
  // A local active TCP candidate pairs with a remote passive one. The remote candidates below
  // differ from it in address, port or direction, so that this rule decides and not the check for
  // duplicates.
  active.tcp_type = TcpType::Active;
  EXPECT_TRUE(a.add_local_candidate(candidate::new_candidate_host(active).value()).value());
  auto passive = active;
  passive.address = "10.0.0.2";
  passive.tcp_type = TcpType::Passive;
  auto so = passive;
  so.port = 10;
  so.tcp_type = TcpType::SimultaneousOpen;
  auto remote_active = passive;
  remote_active.port = 11;
  remote_active.tcp_type = TcpType::Active;
  EXPECT_TRUE(a.add_remote_candidate(candidate::new_candidate_host(passive).value()).value());
  // Simultaneous open is taken as a remote candidate but makes no pair with the active local one.
  EXPECT_TRUE(a.add_remote_candidate(candidate::new_candidate_host(so).value()).value());
  EXPECT_FALSE(
      a.add_remote_candidate(candidate::new_candidate_host(remote_active).value()).value());
  // The UDP pair from the setup and the active-passive TCP pair, in that order.
  ASSERT_EQ(a.pairs().size(), 2u);
  EXPECT_EQ(a.local_candidates()[a.pairs()[1].local].tcp_type, TcpType::Active);
  EXPECT_EQ(a.remote_candidates()[a.pairs()[1].remote].tcp_type, TcpType::Passive);

  CandidatePair top;
  // The largest input must just fit: with m = 2^32 - 1, m * m + 2 * m is exactly 2^64 - 1. A
  // factor of 2^32 in place of m would overflow.
  top.local_priority = top.remote_priority = 0xFFFFFFFFu;
  EXPECT_EQ(top.priority(), UINT64_MAX);
  CandidatePair p;
  p.local_priority = 100;
  p.remote_priority = 7;
  p.controlling = true;
  const auto controlling = p.priority();
  p.controlling = false;
  // The smaller priority is multiplied and the larger one doubled. The final 1 is added when the
  // controlling side has the larger value: here 100 against 7 while controlling, and nothing once
  // the roles are turned.
  EXPECT_EQ(controlling, ((std::uint64_t{1} << 32) - 1) * 7 + 2 * 100 + 1);
  EXPECT_EQ(p.priority(), ((std::uint64_t{1} << 32) - 1) * 7 + 2 * 100);
}

// A candidate learnt from a check and later signalled with the same address and port is replaced
// in its slot. Pairs refer to candidates by index, so the slot and the number of pairs must not
// change.
TEST(IceAgent, SignalledCandidateReplacesPeerReflexiveOne) {
  Started s(false);
  const SocketAddr prflx_addr = addr("10.0.0.3:7000");
  // The sender is unknown, so this request creates the peer-reflexive candidate at index 1.
  ASSERT_TRUE(s.request(at(1ms), {.controlling = true}, prflx_addr));
  ASSERT_EQ(s.agent.remote_candidates().size(), 2u);
  EXPECT_EQ(s.agent.remote_candidates()[1].candidate_type, CandidateType::PeerReflexive);
  EXPECT_EQ(s.agent.remote_candidates()[1].last_received, at(1ms));
  const std::size_t pairs = s.agent.pairs().size();

  auto srflx = with_related(CandidateType::ServerReflexive, "10.0.0.3", 7000, "192.168.0.3", 7000);
  EXPECT_TRUE(s.agent.add_remote_candidate(srflx).value());
  ASSERT_EQ(s.agent.remote_candidates().size(), 2u);
  const auto& replaced = s.agent.remote_candidates()[1];
  EXPECT_EQ(replaced.candidate_type, CandidateType::ServerReflexive);
  // The time of the last packet is carried over; the replacement does not make the peer look
  // silent.
  EXPECT_EQ(replaced.last_received, at(1ms));
  EXPECT_EQ(s.agent.pairs().size(), pairs);
  for (const auto& p : s.agent.pairs()) {
    if (p.remote == 1) {
      // The pair's stored priority has to follow the new type, since srflx ranks below prflx.
      EXPECT_EQ(p.remote_priority, srflx.priority());
    }
  }
  // Adding it once more may be accepted or not, but an accepted repeat must leave two candidates.
  EXPECT_FALSE(s.agent.add_remote_candidate(srflx).value() &&
               s.agent.remote_candidates().size() != 2);
}

// The cap counts candidates whose mDNS name is still being resolved as well as those already in
// the list. What goes beyond it is ignored and counted, not treated as an error.
TEST(IceAgent, AtMostAHundredRemoteCandidates) {
  LogCapture log;
  auto cfg = config();
  cfg->mdns_mode = MdnsMode::Resolve;
  Started s(false, 1000, cfg);
  // Reports false because the candidate is not in the list yet, but the pending query takes one of
  // the hundred places.
  ASSERT_TRUE(s.agent.add_remote_candidate(host("peer.local", 1)).value() == false);
  EXPECT_EQ(s.agent.mdns_query_count(), 1u);
  // Stops at 99 listed candidates, which together with the pending name make 100.
  for (std::uint16_t port = 2; s.agent.remote_candidates().size() + 1 < MAX_REMOTE_CANDIDATES;
       ++port) {
    ASSERT_TRUE(s.agent.add_remote_candidate(host("10.0.1.1", port)).value());
  }
  EXPECT_FALSE(s.agent.add_remote_candidate(host("10.0.1.2", 1)).value());
  // Over the cap a name is not even asked for, so the query count below stays at one.
  EXPECT_FALSE(s.agent.add_remote_candidate(host("second.local", 1)).value());
  // 38 more refusals, which with the two above make the 40 counted when the agent closes.
  for (std::uint16_t port = 2; port < 40; ++port)
    EXPECT_FALSE(s.agent.add_remote_candidate(host("10.0.1.2", port)).value());
  EXPECT_EQ(s.agent.mdns_query_count(), 1u);
  // Empties the queue, which still holds the mDNS query, so the later check for no answer sees
  // only what the request causes.
  drain(s.agent);
  // One line for the connection, with the count when it closes.
  EXPECT_EQ(log.count("WARN peerlink_ice::agent: [controlled]: Ignoring remote candidate"), 1u);
  EXPECT_EQ(log.count("later ones are counted"), 1u);

  // A request from a new address makes no peer-reflexive candidate and gets no answer.
  ASSERT_TRUE(s.request(at(1ms), {.controlling = true}, addr("10.0.9.9:9")));
  EXPECT_EQ(s.agent.remote_candidates().size(), MAX_REMOTE_CANDIDATES - 1);
  EXPECT_TRUE(drain(s.agent).empty());
  ASSERT_TRUE(s.agent.close());
  // The 40 candidates and the peer-reflexive one the request would have made.
  EXPECT_EQ(log.count("[controlled]: 41 remote candidates were ignored over the cap of 100"), 1u);
}

// Without a service a ".local" candidate is logged and left out; with one it causes a query and
// joins the list when the answer arrives.
TEST(IceAgent, RemoteMdnsCandidatesWaitForTheirName) {
  LogCapture log;
  // Built from the default config, in which mDNS is off.
  Started off(false);
  EXPECT_FALSE(off.agent.add_remote_candidate(host("peer.local", 7)).value());
  EXPECT_TRUE(log.contains("remote mDNS candidate added, but mDNS is disabled: (peer.local)"));

  auto cfg = config();
  cfg->mdns_mode = MdnsMode::Resolve;
  Started s(false, 1000, cfg);
  const std::size_t pairs = s.agent.pairs().size();
  // False here means not added yet: neither the list nor the pairs change until the name is
  // resolved.
  EXPECT_FALSE(s.agent.add_remote_candidate(host("peer.local", 7)).value());
  EXPECT_EQ(s.agent.pairs().size(), pairs);
  auto query = drain(s.agent);
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].transport.peer_addr, addr("224.0.0.251:5353"));

  const auto ip = proto::mdns::IpAddress::v4({10, 0, 0, 7});
  // The answer has to come from port 5353, because MdnsService ignores responses from another
  // port.
  const auto reply = proto::mdns::build_answer("peer.local", std::span(&ip, 1)).value();
  ASSERT_TRUE(
      s.agent.handle_read(datagram(at(1ms), addr("0.0.0.0:5353"), addr("10.0.0.7:5353"), reply)));
  ASSERT_EQ(s.agent.remote_candidates().size(), 2u);
  // The address comes from the answer and the port from the candidate, and the candidate goes on
  // showing the name instead of the address.
  EXPECT_EQ(s.agent.remote_candidates()[1].resolved_addr, addr("10.0.0.7:7"));
  EXPECT_EQ(s.agent.remote_candidates()[1].address, "peer.local");
  EXPECT_EQ(s.agent.pairs().size(), pairs + 1);

  // Without a service, a datagram for port 5353 is consumed and changes nothing.
  EXPECT_TRUE(
      off.agent.handle_read(datagram(at(1ms), addr("0.0.0.0:5353"), addr("10.0.0.7:5353"), reply)));
}

// Only the local candidate whose address equals the published one is shown under the mDNS name. It
// keeps the real address for sending and receiving.
TEST(IceAgent, MdnsPublishHidesTheLocalAddress) {
  auto cfg = config();
  cfg->mdns_mode = MdnsMode::ResolveAndPublish;
  cfg->mdns_name = "me.local";
  cfg->mdns_address = boost::asio::ip::make_address("10.0.0.1");
  auto agent = make_agent(cfg);
  ASSERT_TRUE(agent.add_local_candidate(host("10.0.0.1", 5000)).value());
  ASSERT_TRUE(agent.add_local_candidate(host("10.0.0.5", 5000)).value());
  EXPECT_EQ(agent.local_candidates()[0].address, "me.local");
  EXPECT_EQ(agent.local_candidates()[0].resolved_addr, LOCAL);
  // This address is not the published one, so the candidate keeps it.
  EXPECT_EQ(agent.local_candidates()[1].address, "10.0.0.5");

  // The agent's own datagram comes out before the service's.
  ASSERT_TRUE(agent.start_connectivity_checks(t0(), true, RUFRAG, RPWD));
  ASSERT_TRUE(agent.add_remote_candidate(host("10.0.0.2", 6000)).value());
  // Queues the two checks before the mDNS question arrives; the order of the drained datagrams is
  // what the test is after.
  ASSERT_TRUE(agent.handle_timeout(t0()));
  const auto query = proto::mdns::build_query("me.local").value();
  ASSERT_TRUE(
      agent.handle_read(datagram(t0(), addr("0.0.0.0:5353"), addr("10.0.0.9:5353"), query)));
  auto sent = drain(agent);
  ASSERT_EQ(sent.size(), 3u);  // a check from each local candidate, then the answer
  EXPECT_EQ(sent[0].transport.peer_addr, REMOTE);
  EXPECT_EQ(sent[1].transport.peer_addr, REMOTE);
  EXPECT_EQ(sent[2].transport.peer_addr, addr("224.0.0.251:5353"));
}

// Each row waits a given time after the last valid packet and names the state that follows. The
// rows lie in pairs one millisecond apart around a limit, since the comparison is strict.
TEST(IceAgent, SilenceOfTheSelectedPair) {
  struct Case {
    const char* name;
    // An empty optional leaves the default in place, while a zero duration switches the timeout
    // off.
    std::optional<Duration> disconnect;
    std::optional<Duration> fail;
    std::chrono::milliseconds silence;
    IceConnectionState state;
  };
  // By default the pair is disconnected after more than 5 s and failed after 25 s more, hence the
  // limit at 30 s. With the disconnect timeout off, the 25 s count from the last packet.
  const Case cases[] = {
      {"5.000 s", {}, {}, 5000ms, IceConnectionState::Connected},
      {"5.001 s", {}, {}, 5001ms, IceConnectionState::Disconnected},
      {"30.000 s", {}, {}, 30000ms, IceConnectionState::Disconnected},
      {"30.001 s", {}, {}, 30001ms, IceConnectionState::Failed},
      {"no fail timeout", {}, Duration{}, 100000ms, IceConnectionState::Disconnected},
      {"no disconnect timeout, 25.001 s", Duration{}, {}, 25001ms, IceConnectionState::Failed},
      {"no disconnect timeout, 25 s", Duration{}, {}, 25000ms, IceConnectionState::Connected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg->disconnect_timeout = c.disconnect;
    cfg->fail_timeout = c.fail;
    Started s(false, 1000, cfg);
    // Select the pair: the remote's check succeeds, then its nomination arrives.
    ASSERT_TRUE(s.request(at(1ms), {.controlling = true}));
    auto sent = drain(s.agent);
    // The first datagram answers the request, the second is the agent's own check in return, and
    // that is the one to be answered.
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(s.answer(at(2ms), sent[1]));
    // The nomination at 3 ms is the last packet that counts, so the silence below is measured from
    // there.
    ASSERT_TRUE(s.request(at(3ms), {.controlling = true, .use_candidate = true}));
    ASSERT_EQ(s.agent.connection_state(), IceConnectionState::Connected);
    events(s.agent);

    // Only requests and answers that carry verified integrity count as hearing from the peer.
    const std::uint8_t junk[40] = {1, 2, 3};
    EXPECT_EQ(s.agent.handle_read(datagram(at(4s), LOCAL, REMOTE, junk)).error().kind,
              ErrorKind::ErrNonStunmessage);
    ASSERT_TRUE(
        s.request(at(4s), {.controlling = true, .message_class = stun::MessageClass::Indication}));
    EXPECT_TRUE(s.agent.validate_selected_pair(at(3ms) + c.silence));
    EXPECT_EQ(s.agent.connection_state(), c.state);
    // Failing also clears the pairs, both candidate lists and the selection.
    if (c.state == IceConnectionState::Failed) {
      EXPECT_TRUE(s.agent.pairs().empty());
      EXPECT_TRUE(s.agent.local_candidates().empty());
      EXPECT_TRUE(s.agent.remote_candidates().empty());
      EXPECT_FALSE(s.agent.selected());
    }
  }
}

// A relay candidate has to wait longer than a direct one before it may be nominated, unless the
// direct pairs have failed. The wait is set to 4 s so that the shorter limit of about 1 s stands
// out.
TEST(IceAgent, NominationRuleWithEarlyRelay) {
  auto cfg = config();
  cfg->relay_acceptance_wait = Duration::from_secs(4);
  Started s(true, 1000, cfg);
  auto& a = s.agent;
  const Candidate relay =
      with_related(CandidateType::Relay, "198.51.100.1", 7000, "10.0.0.1", 5000);
  ASSERT_TRUE(a.add_local_candidate(relay).value());  // relay local with host remote: not direct
  const Candidate host_candidate = a.local_candidates()[0];

  // The wait has to be exceeded, not just reached: at t0 itself the host candidate is refused, one
  // nanosecond later it is accepted.
  EXPECT_FALSE(a.is_nominatable(t0(), host_candidate));
  EXPECT_TRUE(a.is_nominatable(t0() + 1ns, host_candidate));
  EXPECT_FALSE(a.is_nominatable(at(1100ms), relay));  // the direct pair is still waiting
  // Nine passes without an answer, from 200 ms to 1800 ms: eight send a check and the ninth marks
  // the direct pair as failed.
  for (int i = 0; i < 9; ++i) s.pass(at(std::chrono::milliseconds(200 * (i + 1))));
  ASSERT_EQ(a.pairs()[0].state, PairState::Failed);
  EXPECT_FALSE(a.is_nominatable(at(900ms), relay));
  // With no direct pair left, the relay is accepted after one second instead of four. Exactly 1000
  // ms is still too early.
  EXPECT_FALSE(a.is_nominatable(at(1000ms), relay));
  EXPECT_TRUE(a.is_nominatable(at(1100ms), relay));
  EXPECT_TRUE(a.is_nominatable(at(4100ms), relay));
  Candidate unspecified = relay;
  unspecified.candidate_type = CandidateType::Unspecified;
  // An unspecified type is not nominated even long after the waits have passed.
  EXPECT_FALSE(a.is_nominatable(at(10s), unspecified));

  LogCapture log;
  // This agent has no remote credentials, so a nomination can only be logged as an error and sends
  // nothing.
  auto bare = make_agent();
  ASSERT_TRUE(bare.add_local_candidate(host("10.0.0.1", 5000)).value());
  bare.nominate_pair(t0());
  EXPECT_TRUE(log.contains(
      "ERROR peerlink_ice::agent::agent_selector: ufrag_pwd.remote_credentials is none"));
  EXPECT_TRUE(drain(bare).empty());
}

// The controlled agent answers every nomination and follows the controlling agent's latest:
// a pair its own check has not proven yet is selected once that check succeeds, and a
// later nomination of another proven pair moves the selection.
TEST(IceAgent, TheControlledAgentFollowsTheControllingAgentsNominations) {
  Started s(false);
  // Follows the indices from the selection to the pair and on to its remote candidate, so the test
  // compares addresses and does not depend on positions in the lists.
  auto selected_remote = [&]() -> std::optional<SocketAddr> {
    if (!s.agent.selected()) return std::nullopt;
    return s.agent.remote_candidates()[s.agent.pairs()[*s.agent.selected()].remote].resolved_addr;
  };
  // Picks out the agent's own check among the drained datagrams, which also hold its answers. If
  // there is none, the test is marked as failed and an empty datagram lets it run on.
  auto request_to = [](const std::vector<proto::TaggedDatagram>& sent, const SocketAddr& to) {
    for (const auto& d : sent)
      if (is_class(d, stun::MessageClass::Request) && d.transport.peer_addr == to) return d;
    ADD_FAILURE() << "no check to " << to.to_string();
    return proto::TaggedDatagram{};
  };

  // The nomination arrives before the agent's own check has succeeded: it is answered, but nothing
  // is selected yet.
  ASSERT_TRUE(s.request(at(1ms), {.controlling = true, .use_candidate = true}));
  auto sent = drain(s.agent);
  EXPECT_EQ(
      std::ranges::count_if(
          sent, [](const auto& d) { return is_class(d, stun::MessageClass::SuccessResponse); }),
      1);
  EXPECT_EQ(selected_remote(), std::nullopt);
  ASSERT_TRUE(s.answer(at(2ms), request_to(sent, REMOTE)));
  // The nomination has been remembered, so the success of the check alone selects the pair.
  EXPECT_EQ(selected_remote(), REMOTE);

  const SocketAddr other = addr("10.0.0.3:7000");
  ASSERT_TRUE(s.agent.add_remote_candidate(host("10.0.0.3", 7000)).value());
  // A plain check from the second address triggers one in return, which proves this pair without
  // nominating it.
  ASSERT_TRUE(s.request(at(3ms), {.controlling = true}, other));
  ASSERT_TRUE(s.answer(at(4ms), request_to(drain(s.agent), other)));
  EXPECT_EQ(selected_remote(), REMOTE) << "proven, not nominated";
  // Drops the events of the first selection, so the count at the end covers the move alone.
  events(s.agent);
  ASSERT_TRUE(s.request(at(5ms), {.controlling = true, .use_candidate = true}, other));
  EXPECT_EQ(selected_remote(), other);
  const auto changes = events(s.agent);
  EXPECT_EQ(std::ranges::count_if(
                changes,
                [](const auto& e) { return std::holds_alternative<SelectedPairChange>(e.event); }),
            1);
}

// Goes through what handle_read refuses and the error kind for each refusal. None of it may
// produce an answer or make the remote candidate count as heard from.
TEST(IceAgent, DispatchOfWhatIsNoCheck) {
  Started s(true);
  // A STUN header takes 20 bytes, so 19 are too few. The other buffer has the length but lacks the
  // magic cookie.
  const std::uint8_t short_datagram[19] = {};
  std::uint8_t no_cookie[20] = {0, 1};
  EXPECT_EQ(s.agent.handle_read(datagram(t0(), LOCAL, REMOTE, short_datagram)).error().kind,
            ErrorKind::ErrNonStunmessage);
  EXPECT_EQ(s.agent.handle_read(datagram(t0(), LOCAL, addr("10.9.9.9:1"), no_cookie)).error().kind,
            ErrorKind::ErrNonStunmessage);
  EXPECT_FALSE(s.agent.remote_candidates()[0].last_received);
  // The local port belongs to no candidate, so the datagram is turned away before its content
  // matters. The same goes for TCP on a UDP candidate below.
  EXPECT_EQ(
      s.agent.handle_read(datagram(t0(), addr("10.0.0.1:5001"), REMOTE, no_cookie)).error().kind,
      ErrorKind::ErrUnhandledStunpacket);
  auto tcp = datagram(t0(), LOCAL, REMOTE, no_cookie);
  tcp.transport.transport_protocol = proto::TransportProtocol::Tcp;
  EXPECT_EQ(s.agent.handle_read(tcp).error().kind, ErrorKind::ErrUnhandledStunpacket);

  // USE-CANDIDATE without ICE-CONTROLLING at a controlling agent.
  EXPECT_EQ(s.request(t0(), {.controlling = false, .use_candidate = true}).error().kind,
            ErrorKind::ErrUnexpectedStunrequestMessage);
  // The two fragments in the wrong order.
  auto wrong =
      s.request(t0(), {.username = std::string(RUFRAG) + ":" + LUFRAG, .controlling = false});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "ErrMismatchUsername expected(lufrag:rufrag) actual(rufrag:lufrag)");
  EXPECT_EQ(s.request(t0(), {.key = "not-the-password-x", .controlling = false}).error().kind,
            ErrorKind::ErrIntegrityMismatch);
  // A damaged FINGERPRINT.
  auto m = build({.username = "lufrag:rufrag", .key = LPWD, .controlling = false});
  std::vector<std::uint8_t> bytes(m.bytes().begin(), m.bytes().end());
  // FINGERPRINT ends the message, so this flips a bit of the checksum and leaves everything before
  // it intact.
  bytes.back() ^= 1;
  EXPECT_EQ(s.agent.handle_read(datagram(t0(), LOCAL, REMOTE, bytes)).error().kind,
            ErrorKind::ErrFingerprintMismatch);
  EXPECT_TRUE(drain(s.agent).empty());
}

// A check that arrives before the answer names the peer's credentials is answered when it
// carries our fragment and password, and its address is learnt as peer-reflexive; no check
// of ours goes out before the credentials. Responses then are still refused.
TEST(IceAgent, ACheckBeforeTheAnswerIsAnsweredAndItsAddressLearnt) {
  auto c = config();
  c->ufrag = LUFRAG;
  c->pwd = LPWD;
  auto agent = make_agent(c);
  ASSERT_TRUE(agent.add_local_candidate(host("10.0.0.1", 5000)).value());
  // Started would set the remote credentials at once, so this test builds its agent and its
  // requests by hand.
  auto read = [&](const RequestSpec& spec) {
    return agent.handle_read(datagram(t0(), LOCAL, REMOTE, build(spec).bytes()));
  };
  // Only the first fragment can be compared at this stage; the message shows an ellipsis for the
  // unknown second one.
  auto wrong_fragment = read({.username = "x:y", .key = LPWD, .controlling = true});
  ASSERT_FALSE(wrong_fragment);
  EXPECT_EQ(wrong_fragment.error().message(),
            "ErrMismatchUsername expected(lufrag:\u2026) actual(x:y)");
  EXPECT_EQ(read({.username = "lufrag:rufrag", .key = "not-the-password-x", .controlling = true})
                .error()
                .kind,
            ErrorKind::ErrIntegrityMismatch);
  // A response is verified with the peer's password, which is not known yet.
  EXPECT_EQ(read({.username = "lufrag:rufrag",
                  .key = LPWD,
                  .message_class = stun::MessageClass::SuccessResponse})
                .error()
                .kind,
            ErrorKind::ErrPasswordEmpty);
  EXPECT_TRUE(drain(agent).empty());
  EXPECT_TRUE(agent.remote_candidates().empty());

  ASSERT_TRUE(read({.username = "lufrag:rufrag", .key = LPWD, .controlling = true}));
  const auto sent = drain(agent);
  // Just the answer goes out. The check in return has to wait, since it would need the peer's
  // fragment and password.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is_class(sent[0], stun::MessageClass::SuccessResponse));
  EXPECT_EQ(sent[0].transport.peer_addr, REMOTE);
  // The answer is protected with the agent's own password, the one the peer used for its request.
  EXPECT_TRUE(decode(sent[0]).check_message_integrity(stun::short_term_key(LPWD)));
  ASSERT_EQ(agent.remote_candidates().size(), 1u);
  EXPECT_EQ(agent.remote_candidates()[0].candidate_type, CandidateType::PeerReflexive);

  // With the answer's credentials the learnt address is checked at once.
  ASSERT_TRUE(agent.start_connectivity_checks(t0(), false, RUFRAG, RPWD));
  // The first pass after the start sends a check to the learnt address, with no signalled
  // candidate needed.
  ASSERT_TRUE(agent.handle_timeout(at(1ms)));
  const auto checks = drain(agent);
  ASSERT_FALSE(checks.empty());
  EXPECT_TRUE(is_class(checks[0], stun::MessageClass::Request));
  EXPECT_EQ(checks[0].transport.peer_addr, REMOTE);
}

// One answer per request (RFC 8445 section 7.3.1.1).
TEST(IceAgent, RoleConflictGetsOneAnswer) {
  struct Case {
    const char* name;
    bool controlling;
    std::uint64_t ours;
    std::uint64_t theirs;
    bool expect_487;
    bool controlling_after;
  };
  const Case cases[] = {
      {"both controlling, ours larger", true, 9, 5, true, true},
      {"both controlling, equal", true, 5, 5, true, true},
      {"both controlling, ours smaller", true, 5, 9, false, false},
      {"both controlled, ours larger", false, 9, 5, false, true},
      {"both controlled, equal", false, 5, 5, false, true},
      {"both controlled, ours smaller", false, 5, 9, true, false},
  };
  for (const auto& c : cases) {
    // The sender may be a known candidate or a new address; the outcome has to be the same,
    // without a second answer for the newly learnt one.
    for (const bool known : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (known ? ", known sender" : ", unknown sender"));
      Started s(c.controlling, c.ours);
      const SocketAddr from = known ? REMOTE : addr("10.0.0.3:7000");
      ASSERT_TRUE(s.request(at(1ms), {.controlling = c.controlling, .tiebreaker = c.theirs}, from));
      const auto sent = drain(s.agent);
      std::size_t answers = 0;
      // The queue may also hold checks triggered by the request, so only responses are counted.
      for (const auto& d : sent) {
        const auto type = decode(d).type().message_class;
        if (type == stun::MessageClass::SuccessResponse ||
            type == stun::MessageClass::ErrorResponse) {
          ++answers;
          EXPECT_EQ(d.transport.peer_addr, from);
          EXPECT_EQ(type == stun::MessageClass::ErrorResponse, c.expect_487);
          if (c.expect_487) {
            EXPECT_EQ(stun::get_error_code(decode(d))->to_string(), "487: Role Conflict");
            // The error answer is protected like a success, so the peer can trust it enough to
            // change its role.
            EXPECT_TRUE(decode(d).check_message_integrity(stun::short_term_key(LPWD)));
          }
        }
      }
      EXPECT_EQ(answers, 1u);
      EXPECT_EQ(s.agent.controlling(), c.controlling_after);
      // A role change is reported by one event, and a kept role by none.
      EXPECT_EQ(events(s.agent).size(), c.controlling == c.controlling_after ? 0u : 1u);
    }
  }
}

// Two checks are left open in the old role, so that a second 487 arrives after the switch. The
// role has to follow the first and stay there.
TEST(IceAgent, AuthenticatedRoleConflictAnswerSwitchesOnceAndChecksAgain) {
  Started s(true, 1000);
  const auto first = s.pass(t0());
  ASSERT_EQ(first.size(), 1u);
  const auto second = s.pass(at(200ms));
  ASSERT_EQ(second.size(), 1u);

  // A 487 that fails integrity changes nothing.
  stun::Message forged(stun::MessageType{stun::method::BINDING, stun::MessageClass::ErrorResponse},
                       decode(first[0]).transaction_id());
  ASSERT_TRUE(stun::add_error_code(forged, stun::ErrorCode::standard(487)));
  // Protected with a key that is not the peer's password. The same transaction id works again
  // below, so the refused message has not used up the pending request.
  ASSERT_TRUE(forged.add_message_integrity(stun::short_term_key("guessed-password-xx")));
  EXPECT_FALSE(s.agent.handle_read(datagram(at(210ms), LOCAL, REMOTE, forged.bytes())));
  EXPECT_TRUE(s.agent.controlling());

  ASSERT_TRUE(s.answer(at(220ms), first[0], stun::MessageClass::ErrorResponse));
  EXPECT_FALSE(s.agent.controlling());
  // The switch sends a new check at once, now with the attribute of the controlled role.
  auto recheck = drain(s.agent);
  ASSERT_EQ(recheck.size(), 1u);
  EXPECT_TRUE(decode(recheck[0]).contains(stun::attr::ICE_CONTROLLED));
  // The second request went out in the old role too: its 487 does not switch back.
  ASSERT_TRUE(s.answer(at(230ms), second[0], stun::MessageClass::ErrorResponse));
  EXPECT_FALSE(s.agent.controlling());
  EXPECT_EQ(events(s.agent).size(), 1u);
  // A 487 to no request of ours is dropped.
  ASSERT_TRUE(s.answer(at(240ms), second[0], stun::MessageClass::ErrorResponse));
  EXPECT_FALSE(s.agent.controlling());

  // Other error responses are not handled.
  stun::Message other(stun::MessageType{stun::method::BINDING, stun::MessageClass::ErrorResponse},
                      decode(recheck[0]).transaction_id());
  ASSERT_TRUE(stun::add_error_code(other, stun::ErrorCode::standard(400)));
  EXPECT_EQ(s.agent.handle_read(datagram(at(250ms), LOCAL, REMOTE, other.bytes())).error().kind,
            ErrorKind::ErrUnhandledStunpacket);
}

// A success counts only if it matches a pending request by transaction id, comes from the address
// the request went to and arrives in time. The steps build on each other, and the first pair
// remains unproven until the last of them.
TEST(IceAgent, SuccessResponsesMatchTheirRequests) {
  Started s(false);
  auto sent = s.pass(t0());
  ASSERT_EQ(sent.size(), 1u);
  // From an address that is no remote candidate: refused, the request stays pending.
  EXPECT_EQ(s.answer(at(1ms), sent[0], stun::MessageClass::SuccessResponse, addr("10.0.0.9:1"))
                .error()
                .kind,
            ErrorKind::ErrUnhandledStunpacket);
  EXPECT_EQ(s.agent.pending_binding_requests().size(), 1u);

  // From another remote candidate than the request's: dropped, and the request with it.
  ASSERT_TRUE(s.agent.add_remote_candidate(host("10.0.0.3", 7000)).value());
  ASSERT_TRUE(
      s.answer(at(1ms), sent[0], stun::MessageClass::SuccessResponse, addr("10.0.0.3:7000")));
  EXPECT_TRUE(s.agent.pending_binding_requests().empty());
  // The right address this time, but the request is gone, so the answer is accepted without effect
  // and does not count as hearing from the peer.
  ASSERT_TRUE(s.answer(at(2ms), sent[0]));
  EXPECT_NE(s.agent.pairs()[0].state, PairState::Succeeded);
  EXPECT_FALSE(s.agent.remote_candidates()[0].last_received);

  // Four seconds or more after the request: expired.
  auto late = s.pass(at(200ms));
  // Sent at 200 ms and answered at 4200 ms, which is exactly four seconds and already too late.
  ASSERT_TRUE(s.answer(at(4200ms), late[0]));
  EXPECT_NE(s.agent.pairs()[0].state, PairState::Succeeded);

  // An answer timed before its request (a clock step) records a round trip of zero.
  auto stepped = s.pass(at(4400ms));
  // The answer is 100 ms older than its request; the difference must come out as zero and not as a
  // negative or huge value.
  ASSERT_TRUE(s.answer(at(4300ms), stepped[0]));
  EXPECT_EQ(s.agent.pairs()[0].state, PairState::Succeeded);
  EXPECT_EQ(s.agent.pairs()[0].current_rtt, Duration{});
  EXPECT_EQ(s.agent.pairs()[0].responses_received, 1u);
  EXPECT_EQ(s.agent.remote_candidates()[0].last_received, at(4300ms));
  const auto stats = s.agent.get_candidate_pairs_stats(at(5s));
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].state, PairState::Succeeded);
  // The checks of the passes at t0, 200 ms and 4400 ms; answers that were dropped do not reduce
  // the count.
  EXPECT_EQ(stats[0].requests_sent, 3u);
  EXPECT_EQ(stats[0].timestamp, at(5s));
}

// Pending requests are not sorted by time once the caller's clock has stepped back, so expiry has
// to look at each entry and not stop at the first young one.
TEST(IceAgent, ExpiryAfterACallersClockStep) {
  Started s(false);
  auto triggered = [&](Instant now) {
    EXPECT_TRUE(s.request(now, {.controlling = true}));
    auto sent = drain(s.agent);
    // The answer to the peer and the triggered check; the check comes last and is the one
    // returned.
    EXPECT_EQ(sent.size(), 2u);
    return sent.back();
  };
  triggered(at(10s));
  const auto early = triggered(at(1s));  // the caller's clock stepped back
  // At 6 s the later entry lies in the future and stays; the one sent at 1 s has expired.
  ASSERT_TRUE(s.answer(at(6s), early));
  EXPECT_EQ(s.agent.pairs()[0].responses_received, 0u);
  EXPECT_EQ(s.agent.pending_binding_requests().size(), 1u);
  EXPECT_EQ(s.agent.pending_binding_requests()[0].sent_at, at(10s));
}

// A pair that gets no answers is given up after a fixed number of checks, and the log says so
// once, however many passes follow.
TEST(IceAgent, RequestLimitFailsAPairAfterItsPings) {
  LogCapture log;
  Started s(true);
  int pings = 0;
  for (int pass = 0; pass < 12; ++pass) {
    pings += static_cast<int>(s.pass(at(std::chrono::milliseconds(200 * pass))).size());
  }
  // The twelve passes send eight checks; the ninth pass finds the limit reached and marks the pair
  // as failed.
  EXPECT_EQ(pings, 8);
  EXPECT_EQ(s.agent.pairs()[0].state, PairState::Failed);
  EXPECT_EQ(log.count("max requests reached for pair"), 1u);

  auto cfg = config();
  // The first check is sent even with a limit of zero, so the limit counts the repeats; the second
  // pass then fails the pair.
  cfg->binding_request_limit = 0;
  Started zero(true, 1000, cfg);
  EXPECT_EQ(zero.pass(t0()).size(), 1u);
  EXPECT_TRUE(zero.pass(at(200ms)).empty());
  EXPECT_EQ(zero.agent.pairs()[0].state, PairState::Failed);
}

// Covers the ways the deadline of poll_timeout ends or does not exist: after failing, after
// closing and before the remote credentials are set.
TEST(IceAgent, CheckingTimesOutAndCloseEndsTheDeadline) {
  Started s(true);
  for (auto t = 0ms; t <= 31000ms; t += 200ms) s.pass(t0() + t);
  // The first pass that saw Checking ran at t0; 30 s later the agent fails.
  EXPECT_EQ(s.agent.connection_state(), IceConnectionState::Failed);
  const auto got = events(s.agent);
  ASSERT_EQ(got.size(), 1u);
  // At 30000 ms the limit is just reached and not exceeded, so the failure falls on the next pass,
  // 200 ms later.
  EXPECT_EQ(got[0].at, at(30200ms));
  EXPECT_FALSE(s.agent.poll_timeout());

  auto cfg = config();
  // A fail timeout of zero switches the limit off, so the agent is still checking after a minute.
  cfg->fail_timeout = Duration{};
  Started never(true, 1000, cfg);
  for (auto t = 0ms; t <= 60000ms; t += 200ms) never.pass(t0() + t);
  EXPECT_EQ(never.agent.connection_state(), IceConnectionState::Checking);

  auto fresh = make_agent();
  EXPECT_FALSE(fresh.poll_timeout());  // no remote credentials yet
  Started closing(true);
  ASSERT_TRUE(closing.agent.close());
  EXPECT_EQ(closing.agent.connection_state(), IceConnectionState::Closed);
  // Closing changes the state without an event for it.
  EXPECT_TRUE(events(closing.agent).empty());
  EXPECT_FALSE(closing.agent.poll_timeout());
}

// Counts the requests the agent sends on its own once a pair is selected. The peer's requests in
// the loop keep the pair alive, so silence does not affect the result.
TEST(IceAgent, KeepalivesOnTheSelectedPair) {
  auto cfg = config();
  cfg->keepalive_period = Duration::from_millis(500);
  Started s(false, 1000, cfg);
  // Same steps as in the silence test: a check, the answer to the triggered check, then the
  // nomination.
  ASSERT_TRUE(s.request(at(1ms), {.controlling = true}));
  auto sent = drain(s.agent);
  ASSERT_TRUE(s.answer(at(2ms), sent[1]));
  ASSERT_TRUE(s.request(at(3ms), {.controlling = true, .use_candidate = true}));
  drain(s.agent);
  std::vector<Instant> keepalives;
  for (auto t = 0ms; t <= 2000ms; t += 200ms) {
    // Keep the pair heard from.
    ASSERT_TRUE(s.request(t0() + t + 1ms, {.controlling = true}));
    // Removes the agent's reaction to the request, so the pass below returns only what the timer
    // caused.
    drain(s.agent);
    for (const auto& d : s.pass(t0() + t + 2ms)) {
      if (is_class(d, stun::MessageClass::Request)) keepalives.push_back(d.now);
    }
  }
  // From the construction instant: the first pass past 500 ms, then every 500 ms or more.
  ASSERT_EQ(keepalives.size(), 3u);
  EXPECT_EQ(keepalives[0], at(602ms));
  EXPECT_EQ(keepalives[1], at(1202ms));
  EXPECT_EQ(keepalives[2], at(1802ms));
  // The pair's own counter agrees with the datagrams seen.
  EXPECT_EQ(s.agent.pairs()[0].consent_requests_sent, 3u);
  EXPECT_EQ(s.agent.connection_state(), IceConnectionState::Connected);
}

}  // namespace
}  // namespace peerlink::ice::test
