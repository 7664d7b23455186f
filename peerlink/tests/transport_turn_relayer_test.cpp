// The TURN relayer without a server (virtual time, scripted answers) and against coturn:
// gathering and its end marker, which datagrams belong to a client, reachability,
// relay sending with the permission hold, rotation, and confirmed releases.
#include <gtest/gtest.h>

#include <peerlink/peer_connection/transport/turn_relayer.hpp>
#include <peerlink/proto/channel_data.hpp>
#include <peerlink/proto/stun_attributes.hpp>

#include "transport_support.hpp"

namespace peerlink::peer_connection::transport::testing {
namespace {

namespace stun = proto::stun;
using boost::asio::awaitable;
using boost::asio::ip::make_address;
using proto::TaggedDatagram;
using proto::TransportProtocol;

// The bytes are copied, so the result outlives the span. The default time is enough for calls that
// merely classify a datagram; those handed to handle_read or send are stamped with the relayer's
// clock.
TaggedDatagram datagram(const SocketAddr& local, const SocketAddr& from,
                        std::span<const std::uint8_t> bytes, Instant at = {}) {
  return {at, {local, from, TransportProtocol::Udp, {}}, {bytes.begin(), bytes.end()}};
}

std::vector<std::uint8_t> stun_bytes(const stun::Message& m) {
  return {m.bytes().begin(), m.bytes().end()};
}

// One entry with one URL. GatheringEndsAlsoWhenEveryEntryFails searches the log for the default
// password, so the two must change together or that check passes without testing anything.
RTCIceServer turn_server(std::string url, std::string user = "zarnu", std::string pass = "secret") {
  return {{std::move(url)}, std::move(user), std::move(pass)};
}

// End markers are counted instead of flagged, so that a test can tell a missing marker from a
// repeated one.
struct Events {
  std::vector<RTCIceCandidateInit> candidates;
  std::size_t ends = 0;
};

// Polling consumes the queue: each call reports what was announced since the previous one. That is
// why a second drain after a marker expects zero, or one again after a new gathering step.
Events drain(TurnRelayer& r) {
  Events out;
  while (auto e = r.poll_candidate()) {
    if (e->is_end())
      ++out.ends;
    else
      out.candidates.push_back(*e->candidate);
  }
  return out;
}

// The local sockets here are addresses only. Tests take what the relayer wants to send, build the
// answer themselves and feed it back, so no test depends on real time or a network.
class TransportTurnRelayer : public ::testing::Test {
 protected:
  // No crypto provider is passed, unlike in the coturn fixture. The scripted answers in these
  // tests are 403 refusals, so no allocation here is ever granted.
  TurnRelayer make(std::vector<std::string> locals, std::vector<RTCIceServer> servers,
                   RTCIceTransportPolicy policy = RTCIceTransportPolicy::All) {
    std::vector<SocketAddr> addrs;
    for (const auto& l : locals) addrs.push_back(addr(l));
    return TurnRelayer(addrs, std::move(servers), policy, proto::Duration::from_millis(50), clock_,
                       nullptr);
  }
  // Runs the coroutine to its end on rt_, while the relayer reads time and resolves names through
  // clock_. When it returns, the lookups have been answered and the first requests can be polled.
  void start(TurnRelayer& r) {
    runtime::testing::run(*rt_, [&]() -> awaitable<void> {
      auto started = co_await r.start_allocations();
      EXPECT_TRUE(started) << (started ? "" : started.error().message());
    });
  }
  // Empties the send queue. A test that throws the result away plays a server that never answers.
  std::vector<TaggedDatagram> transmits(TurnRelayer& r) {
    std::vector<TaggedDatagram> out;
    while (auto d = r.poll_transmit()) out.push_back(std::move(*d));
    return out;
  }

  runtime::testing::RuntimeOwner rt_ = runtime::testing::make_runtime();
  std::shared_ptr<VirtualRuntime> clock_ = std::make_shared<VirtualRuntime>();
};

// Each case leaves the relayer without a client for a different reason, yet the marker must still
// come exactly once, or whoever waits for the end of gathering would wait forever.
TEST_F(TransportTurnRelayer, GatheringEndsAlsoWhenEveryEntryFails) {
  struct Case {
    const char* name;
    std::vector<RTCIceServer> servers;
    // Null where the case pins no log line; only the outcome is checked then.
    const char* log_line;
  };
  // In the TCP case both entries are skipped but the line of the second alone is looked for. The
  // last case has an IPv6 server and an IPv4 local socket, so the lookup succeeds and still no
  // pair can be formed.
  const std::vector<Case> cases = {
      {"STUN only", {{{"stun:192.0.2.1:3478"}, "", ""}}, nullptr},
      {"secure and TCP TURN",
       {turn_server("turns:192.0.2.1:5349"), turn_server("turn:192.0.2.1:3478?transport=tcp")},
       "Skipping unsupported non-UDP TURN url turn:192.0.2.1:3478?transport=tcp"},
      {"malformed entry", {turn_server("turn:")}, "credential: <redacted>"},
      {"unresolvable host",
       {turn_server("turn:turn.invalid:3478")},
       "Failed to resolve TURN server turn.invalid:3478"},
      {"no address of the local family", {turn_server("turn:[2001:db8::1]:3478")}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto r = make({"192.168.1.20:5000"}, c.servers);
    start(r);
    const auto events = drain(r);
    EXPECT_TRUE(events.candidates.empty());
    EXPECT_EQ(events.ends, 1u);
    EXPECT_EQ(r.state(), RelayGatheringState::Complete);
    EXPECT_EQ(r.client_count(), 0u);
    if (c.log_line) EXPECT_TRUE(log.contains(c.log_line)) << log.dump();
    // Checked for every case, since the malformed entry's log line prints the server record and
    // must show the credential redacted.
    EXPECT_FALSE(log.contains("secret")) << "no credential in any line";
    // A second step in Complete re-announces nothing and ends again.
    start(r);
    EXPECT_EQ(drain(r).ends, 1u);
  }
}

// The step without awaiting lookups: it ends only with its last answer, one name serves
// every URL on it, and an answer of an earlier run or after close starts nothing.
TEST_F(TransportTurnRelayer, LookupsAnsweredLaterEndTheStep) {
  // Three URLs but two names to look up: the second URL merely spells out the UDP transport that
  // the first one implies.
  const std::vector<RTCIceServer> servers = {turn_server("turn:turn.example:3478"),
                                             turn_server("turn:turn.example:3478?transport=udp"),
                                             turn_server("turn:relay.example:3478")};
  auto r = make({"192.168.1.20:5000"}, servers);
  // Returns the names to look up, without duplicates and in order of first use. The caller
  // resolves them itself and hands each answer back through resolved, together with the run id.
  auto hosts = r.begin_allocations();
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts, (std::vector<std::string>{"turn.example:3478", "relay.example:3478"}));
  EXPECT_EQ(r.state(), RelayGatheringState::Gathering);
  EXPECT_EQ(drain(r).ends, 0u);
  const std::uint64_t run = r.run_id();

  // The name and address are right and only the run id differs, so the run id alone turns this
  // answer away. The lookup stays open and the proper answer below still counts.
  r.resolved(run + 1, "turn.example:3478", std::vector<SocketAddr>{addr("192.0.2.1:3478")});
  EXPECT_EQ(r.client_count(), 0u) << "another run's answer";
  r.resolved(run, "turn.example:3478", std::vector<SocketAddr>{addr("192.0.2.1:3478")});
  EXPECT_EQ(r.client_count(), 1u) << "both URLs on one address: one allocation";
  EXPECT_EQ(r.pending_lookups(), 1u);
  // A failed lookup is settled like a successful one and leaves the pending count, which goes from
  // 1 to 0. The step still cannot complete, because the client made from the first answer has not
  // finished.
  r.resolved(run, "relay.example:3478",
             std::unexpected(runtime::IoError::custom(runtime::IoErrorKind::TimedOut, "slow")));
  EXPECT_EQ(r.pending_lookups(), 0u);
  EXPECT_EQ(r.state(), RelayGatheringState::Gathering) << "the allocation is still out";

  // Closed while a lookup is out: its late answer allocates nothing.
  auto c = make({"192.168.1.20:5000"}, {turn_server("turn:turn.example:3478")});
  ASSERT_TRUE(c.begin_allocations());
  ASSERT_TRUE(c.close());
  // The id is read after close, so it is the one the relayer itself reports. Being closed, not a
  // stale id, is what must stop the allocation.
  c.resolved(c.run_id(), "turn.example:3478", std::vector<SocketAddr>{addr("192.0.2.1:3478")});
  EXPECT_EQ(c.client_count(), 0u);

  // Every lookup failing ends the step with its marker.
  auto f = make({"192.168.1.20:5000"}, {turn_server("turn:turn.example:3478")});
  ASSERT_TRUE(f.begin_allocations());
  f.resolved(f.run_id(), "turn.example:3478",
             std::unexpected(runtime::IoError::custom(runtime::IoErrorKind::NotFound, "no")));
  // With no client ever created, the failed answer is itself the last event of the step, so
  // resolved has to run the completion check.
  EXPECT_EQ(f.state(), RelayGatheringState::Complete);
  EXPECT_EQ(drain(f).ends, 1u);
}

TEST_F(TransportTurnRelayer, IPv6HostsResolveInBrackets) {
  auto r = make({"[2a00::5]:5000", "192.168.1.20:5000"},
                {turn_server("turn:[2001:db8::1]:3478"), turn_server("turn:192.0.2.1:3478")});
  start(r);
  // The brackets keep the colons of the IPv6 address apart from the one before the port; without
  // them the text could not be split into host and port again.
  EXPECT_EQ(clock_->resolved(), (std::vector<std::string>{"[2001:db8::1]:3478", "192.0.2.1:3478"}));
  // One client per local socket of the server's family.
  std::vector<std::string> keys;
  for (const auto& [key, entry] : r.clients()) keys.push_back(to_string(key));
  // Sorted so that the comparison does not depend on the order in which the relayer keeps its
  // clients.
  std::ranges::sort(keys);
  // Two local sockets and two servers would give four pairs; matching the address family leaves
  // two.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "FourTuple { local_addr: 192.168.1.20:5000, peer_addr: 192.0.2.1:3478 }",
                      "FourTuple { local_addr: [2a00::5]:5000, peer_addr: [2001:db8::1]:3478 }"}));
}

// A socket carries other traffic besides TURN, so owns_datagram has to claim exactly what a client
// can use. The table changes one property at a time: source, transaction, message class or
// framing.
TEST_F(TransportTurnRelayer, DatagramsBelongToAClientOnlyFromItsServer) {
  const SocketAddr local = addr("192.168.1.20:5000");
  const SocketAddr server = addr("192.0.2.1:3478");
  // Same port as the server and a different address, so a match on the port alone would show.
  const SocketAddr stranger = addr("192.0.2.66:3478");
  // The same server listed twice still makes one client.
  auto r = make({local.to_string()},
                {turn_server("turn:192.0.2.1:3478"), turn_server("turn:192.0.2.1:3478")});
  start(r);
  ASSERT_EQ(r.client_count(), 1u);
  const auto sent = transmits(r);
  ASSERT_EQ(sent.size(), 1u);
  // The transaction id of the Allocate really sent is needed, because an answer is matched to its
  // request by that id.
  const auto request = stun::Message::decode(sent[0].message).value();

  stun::Message answer({stun::method::ALLOCATE, stun::MessageClass::ErrorResponse},
                       request.transaction_id());
  ASSERT_TRUE(stun::add_error_code(answer, {403, "Forbidden"}));
  stun::Message foreign({stun::method::ALLOCATE, stun::MessageClass::ErrorResponse},
                        stun::new_transaction_id().value());
  // An indication answers no request, so its fresh transaction id must not matter; the source
  // address decides.
  stun::Message indication({stun::method::DATA, stun::MessageClass::Indication},
                           stun::new_transaction_id().value());
  stun::Message binding_request({stun::method::BINDING, stun::MessageClass::Request},
                                stun::new_transaction_id().value());
  const auto channel =
      proto::turn::encode_channel_data(0x4000, std::vector<std::uint8_t>{1, 2, 3}).value();
  // Byte 3 is the low byte of the length field in the four-byte ChannelData header. Raising it
  // from 3 to 9 announces more payload than follows, which must be rejected before anything reads
  // past the end.
  std::vector<std::uint8_t> too_long = channel;
  too_long[3] = 9;
  // Changing the first byte from 0x40 to 0x80 turns channel 0x4000 into 0x8000, whose top two bits
  // no longer mark ChannelData.
  std::vector<std::uint8_t> high = channel;
  high[0] = 0x80;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    SocketAddr from;
    bool owned;
  };
  // ChannelData carries neither transaction nor peer address, so its source is the only link to a
  // client; having a single client must not become a reason to accept it from elsewhere. A request
  // is refused even from the server, since a client here takes answers and indications.
  const std::vector<Case> cases = {
      {"answer of its transaction from its server", stun_bytes(answer), server, true},
      {"the same answer from elsewhere", stun_bytes(answer), stranger, false},
      {"an answer of no transaction of it", stun_bytes(foreign), server, false},
      {"indication from its server", stun_bytes(indication), server, true},
      {"indication from elsewhere", stun_bytes(indication), stranger, false},
      {"ChannelData from its server", channel, server, true},
      {"ChannelData from elsewhere, with one client only", channel, stranger, false},
      {"ChannelData length beyond the datagram", too_long, server, false},
      {"channel number 0x8000", high, server, false},
      {"a request", stun_bytes(binding_request), server, false},
      {"anything else", {1, 2, 3, 4, 5}, server, false},
  };
  // owns_datagram is only a question: the matching answer is asked about here and must still find
  // its transaction open when handle_read receives it below.
  for (const auto& c : cases)
    EXPECT_EQ(r.owns_datagram(datagram(local, c.from, c.bytes)), c.owned) << c.name;
  // Another local socket never matches.
  EXPECT_FALSE(r.owns_datagram(datagram(addr("192.168.1.20:5001"), server, stun_bytes(answer))));

  // The refusal finishes the only entry: then, and only then, the end marker.
  EXPECT_EQ(drain(r).ends, 0u);
  LogCapture log;
  // A 403 settles the allocation at once, with no retry. It was the only client, so the completion
  // check that follows the read announces the marker.
  ASSERT_TRUE(r.handle_read(datagram(local, server, stun_bytes(answer), clock_->now())));
  EXPECT_EQ(drain(r).ends, 1u);
  EXPECT_TRUE(log.contains("TURN allocation failed from 192.168.1.20:5000 to 192.0.2.1:3478"))
      << log.dump();
}

TEST_F(TransportTurnRelayer, EndMarkerAfterTheLastAllocationTimesOut) {
  LogCapture log;
  auto r = make({"192.168.1.20:5000"},
                {turn_server("turn:192.0.2.1:3478"), turn_server("turn:192.0.2.2:3478")});
  start(r);
  ASSERT_EQ(r.client_count(), 2u);
  // The counter is a free function's, shared by all relayers in the process, so the test compares
  // the difference instead of an absolute value.
  const auto before = turn_transaction_timeouts();
  // The first server refuses at once; the second never answers.
  TaggedDatagram first;
  // Polling takes the first requests of both clients. The one for the refusing server is kept for
  // its transaction id; the other is dropped, as if lost.
  for (auto& d : transmits(r))
    if (d.transport.peer_addr == addr("192.0.2.1:3478")) first = d;
  const auto request = stun::Message::decode(first.message).value();
  stun::Message refusal({stun::method::ALLOCATE, stun::MessageClass::ErrorResponse},
                        request.transaction_id());
  ASSERT_TRUE(stun::add_error_code(refusal, {403, "Forbidden"}));
  ASSERT_TRUE(r.handle_read(datagram(first.transport.local_addr, first.transport.peer_addr,
                                     stun_bytes(refusal), clock_->now())));
  EXPECT_EQ(drain(r).ends, 0u) << "one allocation is still under way";
  std::size_t ends = 0;
  // Each step jumps the clock straight to the next due time, so the whole retransmission schedule
  // runs without waiting. The bound of 50 makes a relayer that never gives up fail the test
  // instead of hanging it.
  for (int step = 0; step < 50 && ends == 0; ++step) {
    const auto due = r.poll_timeout();
    ASSERT_TRUE(due);
    clock_->set_now(*due);
    // Must follow set_now, so that the time passed in and the clock the relayer reads agree. The
    // retransmissions it queues are thrown away on the next line.
    ASSERT_TRUE(r.handle_timeout(*due));
    (void)transmits(r);
    ends += drain(r).ends;
  }
  EXPECT_EQ(ends, 1u);
  // One more, not two: the refused transaction was answered and must not count as timed out.
  EXPECT_EQ(turn_transaction_timeouts(), before + 1);
  EXPECT_TRUE(log.contains("TURN transaction timed out: TransactionId(")) << log.dump();
  EXPECT_EQ(r.state(), RelayGatheringState::Complete);
}

// A release gives back a granted allocation. Here the server has granted nothing, so the reset
// must simply forget the client, and leave no output behind.
TEST_F(TransportTurnRelayer, ResetWhileAllocatingAbandonsWithoutRelease) {
  auto r = make({"192.168.1.20:5000"}, {turn_server("turn:192.0.2.1:3478")});
  start(r);
  ASSERT_EQ(r.client_count(), 1u);
  // The same servers, but the allocation is not granted yet: a reset, nothing to give back.
  r.update_ice_configuration({turn_server("turn:192.0.2.1:3478")}, RTCIceTransportPolicy::All);
  EXPECT_EQ(r.client_count(), 0u);
  EXPECT_TRUE(r.take_releases().empty());
  EXPECT_EQ(r.state(), RelayGatheringState::Idle);
  // The request was queued by start and never polled. If it went out after the reset, the server
  // could grant an allocation that no client remembers.
  EXPECT_FALSE(r.has_pending_output()) << "the abandoned Allocate is not sent";
  EXPECT_TRUE(drain(r).candidates.empty());
  // The next gathering step allocates afresh.
  start(r);
  EXPECT_EQ(r.client_count(), 1u);
  // Exactly one datagram: the fresh request, without the abandoned one beside it.
  EXPECT_EQ(transmits(r).size(), 1u);
}

TEST_F(TransportTurnRelayer, SendFailureRemovesTheClientAndMayEndTheGathering) {
  auto r = make({"192.168.1.20:5000"},
                {turn_server("turn:192.0.2.1:3478"), turn_server("turn:192.0.2.2:3478")});
  start(r);
  ASSERT_EQ(r.client_count(), 2u);
  // The marker is checked before each failure: after the first one the other server's allocation
  // is still open, so gathering may not end yet.
  for (const char* server : {"192.0.2.1:3478", "192.0.2.2:3478"}) {
    EXPECT_EQ(drain(r).ends, 0u);
    ASSERT_TRUE(r.handle_send_failure({addr("192.168.1.20:5000"), addr(server)}));
  }
  EXPECT_EQ(drain(r).ends, 1u) << "the last unfinished entry gone";
  EXPECT_TRUE(r.take_releases().empty()) << "nothing was granted, nothing is released";
  // A pair that is no client only checks completion again.
  ASSERT_TRUE(r.handle_send_failure({addr("192.168.1.20:5000"), addr("192.0.2.3:3478")}));
  EXPECT_EQ(drain(r).ends, 0u);
}

TEST(TransportTurnReachability, RelayCanReach) {
  struct Case {
    const char* relay;
    const char* peer;
    bool reachable;
  };
  // The public relay address lies just past a documentation block, so it counts as ordinary. A
  // public relay is refused private and shared peers, a private one is not; link-local, multicast
  // and documentation peers are refused in either case. An IPv6 relay with an IPv4 peer passes, so
  // a difference in family alone does not refuse.
  const std::vector<Case> cases = {
      {"203.0.114.1", "192.168.1.5", false},  // public relay, private peer
      {"203.0.114.1", "8.8.8.8", true},
      {"203.0.114.1", "100.64.1.1", false},  // shared address space
      {"10.0.0.1", "192.168.1.5", true},     // private relay
      {"10.0.0.1", "169.254.1.1", false},
      {"10.0.0.1", "224.0.0.1", false},
      {"2a00::1", "2001:db8::1", false},
      {"2a00::1", "2002::1", false},
      {"2a00::1", "2001::5", false},
      {"2a00::1", "2a00::9", true},
      {"2a00::1", "8.8.8.8", true},
      {"2001:db8::1", "fe80::1", false},  // a relay that is not public
      {"2001:db8::1", "fd00::1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay_can_reach(make_address(c.relay), make_address(c.peer)), c.reachable)
        << c.relay << " -> " << c.peer;
  for (const char* special :
       {"0.0.0.0", "255.255.255.255", "192.0.2.9", "198.51.100.9", "203.0.113.9", "ff02::1", "::"})
    EXPECT_TRUE(is_special_address(make_address(special))) << special;
  // Private and unique-local addresses are not special: whether they can be reached depends on the
  // relay, which relay_can_reach decides from both addresses.
  for (const char* plain : {"8.8.8.8", "10.1.1.1", "2a00::1", "fd00::1"})
    EXPECT_FALSE(is_special_address(make_address(plain))) << plain;
}

TEST(TransportTurnUrls, UrlTextsAndRedactedServers) {
  // The URLs of all servers are flattened into one list in their given order. TURN URLs gain the
  // default port 3478 and the UDP transport where missing, while the STUN URL keeps its form.
  EXPECT_EQ(ice_url_texts({{{"turn:192.0.2.1", "stun:h:1"}, "u", "p"}, {{"turn:[::1]:9"}}}),
            (std::optional<std::vector<std::string>>{
                {"turn:192.0.2.1:3478?transport=udp", "stun:h:1", "turn:[::1]:9?transport=udp"}}));
  // One URL that does not parse voids the whole list, including the valid one before it.
  EXPECT_FALSE(ice_url_texts({{{"turn:192.0.2.1", "bogus"}}}));
  EXPECT_EQ(debug_text(RTCIceServer{{"turn:h:1"}, "alice", "hunter2"}),
            "RTCIceServer { urls: [\"turn:h:1\"], username: \"alice\", credential: <redacted> }");
}

// ---- Against coturn ------------------------------------------------------------------

// Drives a relayer on real loopback sockets by the steady clock.
struct RelayPump {
  // The pump owns neither the relayer nor the sockets; both must outlive it.
  TurnRelayer& relayer;
  std::vector<UdpSocket*> sockets;
  Events events;
  std::vector<TaggedDatagram> inbound;
  std::shared_ptr<runtime::Runtime> clock;

  // An allocation is bound to the local address it was requested from, so a datagram has to leave
  // through that very socket. Null when the pump was not given it.
  UdpSocket* socket_of(const SocketAddr& local) {
    for (auto* s : sockets)
      if (s->local() == local) return s;
    return nullptr;
  }
  // One round: send, read, run due timers, then collect results. What a read or timer queues for
  // sending goes out in the next round, which is why callers loop instead of calling this once.
  void once() {
    while (auto d = relayer.poll_transmit())
      if (auto* s = socket_of(d->transport.local_addr))
        s->send_to(d->message, d->transport.peer_addr);
    for (auto* s : sockets)
      while (auto in = s->recv()) {
        auto d = datagram(s->local(), in->second, in->first, clock->now());
        // Ownership is asked before the datagram is moved away; what belongs to no client is
        // dropped here.
        if (relayer.owns_datagram(d)) (void)relayer.handle_read(std::move(d));
      }
    if (auto t = relayer.poll_timeout(); t && *t <= clock->now())
      (void)relayer.handle_timeout(clock->now());
    while (auto e = relayer.poll_candidate()) {
      if (e->is_end())
        ++events.ends;
      else
        events.candidates.push_back(*e->candidate);
    }
    while (auto d = relayer.poll_inbound()) inbound.push_back(std::move(*d));
  }
  // Runs at least one round before testing the condition. The limit follows the steady clock even
  // when the relayer is on a virtual one, so a stuck test still ends.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      once();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Waits on the first socket only. Data on another one is picked up by the next round, at
      // most about 5 ms later. The socket list must not be empty.
      sockets.front()->wait(5ms);
    }
  }
};

class TransportTurnCoturn : public ::testing::Test {
 protected:
  TurnRelayer make(std::vector<UdpSocket*> sockets, std::vector<RTCIceServer> servers) {
    std::vector<SocketAddr> locals;
    for (auto* s : sockets) locals.push_back(s->local());
    return TurnRelayer(locals, std::move(servers), RTCIceTransportPolicy::All,
                       proto::Duration::from_millis(200), rt_, proto::default_crypto_provider());
  }
  // The result is dropped, so a failed start shows up later as missing candidates or a missing end
  // marker.
  void start(TurnRelayer& r) {
    runtime::testing::run(*owner_,
                          [&]() -> awaitable<void> { (void)co_await r.start_allocations(); });
  }
  static RTCIceServer entry(const Coturn& c, std::string pass = Coturn::PASSWORD) {
    return {{"turn:" + c.address().to_string()}, Coturn::USER, std::move(pass)};
  }

  runtime::testing::RuntimeOwner owner_ = runtime::testing::make_runtime(2);
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::defaults::DefaultRuntime>();
};

TEST_F(TransportTurnCoturn, RelayCandidateAndSendingWithPermissionHold) {
  Coturn server({"--denied-peer-ip=127.0.0.5"});
  ASSERT_TRUE(server.ready()) << server.log();
  LogCapture log(log::Level::Debug);
  UdpSocket socket;
  // The malformed first entry must neither stop the valid one from gathering nor add a marker of
  // its own.
  auto r = make({&socket}, {turn_server("turn:"), entry(server)});
  start(r);
  RelayPump pump{r, {&socket}, {}, {}, rt_};
  ASSERT_TRUE(pump.run_until([&] { return pump.events.ends == 1; })) << server.log() << log.dump();
  ASSERT_EQ(pump.events.candidates.size(), 1u) << log.dump();
  const auto& init = pump.events.candidates[0];
  EXPECT_EQ(init.url, "turn:" + server.address().to_string() + "?transport=udp");
  const auto relay = from_candidate_init(init).value();
  EXPECT_EQ(relay.candidate_type, ice::CandidateType::Relay);
  // From here on this address stands for the allocation: send takes it as the local address, and
  // inbound datagrams carry it as theirs.
  const SocketAddr relayed{make_address(relay.address), relay.port};
  ASSERT_TRUE(r.is_relay_address(relayed));
  // No address translation lies between the socket and a server on loopback, so the related port
  // equals the socket's own.
  EXPECT_EQ(relay.related_address->port, socket.local().port);

  // 70 datagrams to the echo peer before its permission: the hold keeps the last 64.
  // Between them, datagrams to a peer the server refuses.
  const SocketAddr denied{make_address("127.0.0.5"), 9};
  // The pump does not run inside this loop, so no permission can be granted meanwhile and
  // everything is held. Every tenth step adds one datagram for the refused peer, seven in all.
  for (int i = 1; i <= 70; ++i) {
    const std::string text = "packet " + std::to_string(i);
    ASSERT_TRUE(r.send(datagram(relayed, server.echo(),
                                std::vector<std::uint8_t>(text.begin(), text.end()), rt_->now())));
    if (i % 10 == 0)
      ASSERT_TRUE(
          r.send(datagram(relayed, denied, std::vector<std::uint8_t>{1, 2, 3}, rt_->now())));
  }
  // The limit of 64 applies per peer: 70 to the echo peer leave 64 held and 6 dropped, while the 7
  // for the refused peer are kept beside them.
  EXPECT_EQ(r.held_count(), 64u + 7u);
  EXPECT_EQ(r.dropped_held(), 6u);
  ASSERT_TRUE(pump.run_until([&] { return pump.inbound.size() >= 64; }))
      << log.dump() << server.log();
  // The hold empties in two ways: granted datagrams are sent, refused ones are discarded and added
  // to the drop count, 6 + 7 = 13.
  EXPECT_TRUE(pump.run_until([&] { return r.held_count() == 0; })) << log.dump();
  EXPECT_EQ(r.dropped_held(), 6u + 7u)
      << "the refused peer's datagrams are counted, not lost silently";
  EXPECT_TRUE(log.contains("TURN permission request failed: ")) << log.dump();
  ASSERT_EQ(pump.inbound.size(), 64u);
  for (std::size_t i = 0; i < pump.inbound.size(); ++i) {
    const auto& d = pump.inbound[i];
    // The oldest are dropped first: packets 1 to 6 are gone, so index 0 holds packet 7 and index
    // 63 packet 70, still in sending order.
    EXPECT_EQ(std::string(d.message.begin(), d.message.end()), "packet " + std::to_string(i + 7));
    EXPECT_EQ(d.transport.local_addr, relayed);
    EXPECT_EQ(d.transport.peer_addr, server.echo());
  }

  // With the permission in place datagrams go straight out.
  ASSERT_TRUE(r.send(
      datagram(relayed, server.echo(), std::vector<std::uint8_t>{'n', 'o', 'w'}, rt_->now())));
  // Checked before the pump runs again, so an empty hold proves that the datagram skipped it.
  EXPECT_EQ(r.held_count(), 0u);
  ASSERT_TRUE(pump.run_until([&] { return pump.inbound.size() == 65; })) << log.dump();
  // A private peer through this loopback relay still asks; a documentation address not.
  ASSERT_TRUE(
      r.send(datagram(relayed, addr("192.0.2.1:9"), std::vector<std::uint8_t>{1}, rt_->now())));
  // The send above still reports success: an unreachable peer costs a log line, not an error. The
  // call below does fail, because its local address belongs to no allocation.
  EXPECT_TRUE(log.contains("no TURN permission toward 192.0.2.1:9 (unreachable from relay"))
      << log.dump();
  EXPECT_FALSE(r.send(
      datagram(addr("127.0.0.1:1"), server.echo(), std::vector<std::uint8_t>{1}, rt_->now())));
}

// Runs a relayer until each of its sockets' allocations is granted; the relayed addresses.
std::vector<SocketAddr> allocate(RelayPump& pump) {
  // A single marker ends the step for all of a relayer's allocations together. A refused
  // allocation gives no candidate, so the result may be shorter than the number of sockets, or
  // empty.
  EXPECT_TRUE(pump.run_until([&] { return pump.events.ends == 1; }));
  std::vector<SocketAddr> out;
  for (const auto& c : pump.events.candidates) {
    const auto relay = from_candidate_init(c).value();
    out.push_back({make_address(relay.address), relay.port});
  }
  return out;
}

TEST_F(TransportTurnCoturn, CloseReleasesConfirmedAndTheServerKeepsNone) {
  // At most two allocations live for the user: a third shows that both are still held.
  Coturn server({"--user-quota=2"});
  ASSERT_TRUE(server.ready()) << server.log();
  LogCapture log(log::Level::Debug);
  UdpSocket a, b, c;
  auto r = make({&a, &b}, {entry(server)});
  start(r);
  RelayPump pump{r, {&a, &b}, {}, {}, rt_};
  ASSERT_EQ(allocate(pump).size(), 2u) << server.log();

  // A separate relayer with the same user, so the server counts it against the same quota.
  auto third = make({&c}, {entry(server)});
  start(third);
  RelayPump third_pump{third, {&c}, {}, {}, rt_};
  EXPECT_TRUE(allocate(third_pump).empty()) << "quota reached while both are held";

  ASSERT_TRUE(r.close());
  EXPECT_EQ(r.client_count(), 0u);
  // close turns each granted allocation into a release that the caller takes and drives. The
  // relayer itself has nothing more to send afterwards.
  auto releases = r.take_releases();
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_FALSE(r.has_pending_output());

  // The first release driven by hand: one datagram, confirmed.
  auto& first = releases[0];
  // The server knows an allocation by the addresses it was made between, so its release must leave
  // from the same local socket.
  UdpSocket& first_socket = first.key.local_addr == a.local() ? a : b;
  while (auto d = first.poll_transmit()) first_socket.send_to(d->message, d->transport.peer_addr);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!first.is_finished(rt_->now()) && std::chrono::steady_clock::now() < deadline) {
    if (!first_socket.wait(20ms)) continue;
    while (auto in = first_socket.recv())
      first.handle_read(datagram(first_socket.local(), in->second, in->first, rt_->now()));
  }
  EXPECT_TRUE(first.confirmed());
  // One send and one request mean that the first release request was accepted as it stood, without
  // a retransmission or a second attempt.
  EXPECT_EQ(first.sent, 1u);
  EXPECT_EQ(first.requests, 1u);
  EXPECT_LT(rt_->now(), first.deadline());

  // The second by the release task over the runtime's socket.
  auto second = std::move(releases[1]);
  UdpSocket& second_socket = second.key.local_addr == a.local() ? a : b;
  // Copied now, because the release is moved into the coroutine's vector before the log is
  // checked.
  const auto local_text = second.key.local_addr.to_string();
  runtime::testing::run(*owner_, [&]() -> awaitable<void> {
    // The descriptor is duplicated so that the runtime's socket can close its own while the test's
    // UdpSocket keeps a valid one.
    auto socket = rt_->wrap_udp_socket(runtime::OwnedFd(::dup(second_socket.fd()))).value();
    std::vector<TurnRelease> one;
    one.push_back(std::move(second));
    co_await run_turn_releases(std::move(one), socket, rt_);
  });
  EXPECT_TRUE(log.contains("TURN allocation from " + local_text + " to " +
                           server.address().to_string() + " released after"))
      << log.dump();

  // Both are gone from the server: two new allocations fit in the quota again. coturn
  // frees a released slot a moment after its answer; a kept allocation would hold it
  // for its whole lifetime (600 s).
  std::size_t granted = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Each round uses new sockets and a new relayer, so a success cannot come from an earlier
  // allocation.
  while (granted < 2 && std::chrono::steady_clock::now() < until) {
    UdpSocket d, e;
    auto again = make({&d, &e}, {entry(server)});
    start(again);
    RelayPump again_pump{again, {&d, &e}, {}, {}, rt_};
    granted = allocate(again_pump).size();
    if (granted < 2) {
      (void)again.close();
      std::this_thread::sleep_for(250ms);
    }
  }
  EXPECT_EQ(granted, 2u) << log.dump();
}

// A release whose server has gone, in virtual time from the release's start: each
// timed-out request before the deadline is sent again, none after it, and the release
// ends unconfirmed at the deadline.
TEST_F(TransportTurnCoturn, UnansweredReleaseRepeatsUntilTheDeadline) {
  Coturn server;
  ASSERT_TRUE(server.ready()) << server.log();
  UdpSocket socket;
  auto r = make({&socket}, {entry(server)});
  start(r);
  RelayPump pump{r, {&socket}, {}, {}, rt_};
  ASSERT_EQ(allocate(pump).size(), 1u);
  // Killed after the allocation is granted but before close, so a release exists and its request
  // can never be answered.
  server.kill();
  ASSERT_TRUE(r.close());
  auto releases = r.take_releases();
  ASSERT_EQ(releases.size(), 1u);
  auto& release = releases[0];
  Instant now = release.started;
  std::uint32_t sent_before_deadline = 0;
  while (now < release.deadline()) {
    // The datagrams are polled so that they count as sent, then discarded; this test puts nothing
    // of the release on the network.
    while (release.poll_transmit()) {
    }
    sent_before_deadline = release.sent;
    ASSERT_FALSE(release.is_finished(now));
    auto due = release.poll_timeout();
    ASSERT_TRUE(due);
    // Clamped to the deadline: a time-out due later must not carry the clock past it, so the last
    // step lands exactly on the deadline, where the release has to be finished.
    now = std::min(*due, release.deadline());
    release.handle_timeout(now);
  }
  EXPECT_GT(release.requests, 1u) << "a timed-out release is asked again";
  EXPECT_TRUE(release.is_finished(now));
  EXPECT_FALSE(release.confirmed());
  // Past the deadline a time-out asks nothing more.
  const auto requests = release.requests;
  release.handle_timeout(now + std::chrono::seconds(60));
  EXPECT_TRUE(release.is_finished(now + std::chrono::seconds(60)));
  EXPECT_EQ(release.requests, requests);
  EXPECT_GE(release.sent, sent_before_deadline);
}

// The release task against a server that no longer answers, its timers in virtual time:
// it asks again at every time-out and gives up with the warning at the 30 s deadline.
TEST_F(TransportTurnCoturn, ReleaseTaskWarnsWhenTheServerNeverConfirms) {
  Coturn server;
  ASSERT_TRUE(server.ready()) << server.log();
  LogCapture log(log::Level::Debug);
  auto clock = std::make_shared<VirtualRuntime>();
  UdpSocket socket;
  // Built directly instead of through make, because the relayer needs the virtual clock in place
  // of the fixture's real runtime.
  TurnRelayer r({socket.local()}, {entry(server)}, RTCIceTransportPolicy::All,
                proto::Duration::from_millis(200), clock, proto::default_crypto_provider());
  start(r);
  RelayPump pump{r, {&socket}, {}, {}, clock};
  ASSERT_EQ(allocate(pump).size(), 1u);
  // The server goes silent: its port taken by a socket that reads nothing, so that no
  // ICMP error ends the task early.
  server.kill();
  UdpSocket silent(server.address().port);
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(r.close());
  auto releases = r.take_releases();
  ASSERT_EQ(releases.size(), 1u);
  // Saved before the releases are moved into the task.
  const Instant started = releases[0].started;
  // Switched on only after the real server has granted the allocation. From here the timers the
  // task waits on move the clock, so the 30 s pass without a real wait.
  clock->use_instant_timers();
  runtime::testing::run(*owner_, [&]() -> awaitable<void> {
    auto wrapped = clock->wrap_udp_socket(runtime::OwnedFd(::dup(socket.fd()))).value();
    co_await run_turn_releases(std::move(releases), wrapped, clock);
  });
  EXPECT_GE(clock->now() - started, 30s);
  EXPECT_EQ(log.count("not confirmed released after"), 1u) << log.dump();
  EXPECT_FALSE(log.contains("released after 1 send(s)"));
}

TEST_F(TransportTurnCoturn, OneReaderPerSocketServesEveryRelease) {
  Coturn one, two;
  ASSERT_TRUE(one.ready() && two.ready());
  LogCapture log(log::Level::Debug);
  UdpSocket socket;
  // One socket and two servers give two allocations with the same local address, so the single
  // reader must hand each answer to the right release by its source.
  auto r = make({&socket}, {entry(one), entry(two)});
  start(r);
  RelayPump pump{r, {&socket}, {}, {}, rt_};
  ASSERT_EQ(allocate(pump).size(), 2u);
  ASSERT_TRUE(r.close());
  auto releases = r.take_releases();
  ASSERT_EQ(releases.size(), 2u);
  runtime::testing::run(*owner_, [&]() -> awaitable<void> {
    auto wrapped = rt_->wrap_udp_socket(runtime::OwnedFd(::dup(socket.fd()))).value();
    co_await run_turn_releases(std::move(releases), wrapped, rt_);
  });
  // Confirmed, after however many sends a loaded machine needed.
  EXPECT_EQ(log.count("released after") - log.count("not confirmed released"), 2u) << log.dump();
  EXPECT_EQ(log.count("not confirmed released"), 0u);
}

TEST_F(TransportTurnCoturn, NewCredentialKeepsTheAllocation) {
  Coturn server;
  ASSERT_TRUE(server.ready()) << server.log();
  LogCapture log(log::Level::Debug);
  UdpSocket socket;
  auto r = make({&socket}, {entry(server)});
  start(r);
  RelayPump pump{r, {&socket}, {}, {}, rt_};
  const auto relayed = allocate(pump);
  ASSERT_EQ(relayed.size(), 1u);
  // Same URL, same (server-side) password under a new record: rotation, one Refresh.
  r.update_ice_configuration({entry(server)}, RTCIceTransportPolicy::All);
  EXPECT_TRUE(log.contains("TURN credentials rotated for " + socket.local().to_string()))
      << log.dump();
  // The relayed address is what the peer was told, so it must survive a change of credentials; a
  // release here would mean that the allocation was replaced.
  EXPECT_TRUE(r.is_relay_address(relayed[0]));
  EXPECT_TRUE(r.take_releases().empty());
  // The rotation is proven by the server: this line appears once the Refresh has been answered, so
  // the pump must run for it.
  EXPECT_TRUE(pump.run_until([&] { return log.contains("updated lifetime"); }, 5s)) << log.dump();

  // Another policy: reset, the allocation released, Idle again.
  r.update_ice_configuration({entry(server)}, RTCIceTransportPolicy::Relay);
  EXPECT_EQ(r.state(), RelayGatheringState::Idle);
  EXPECT_FALSE(r.is_relay_address(relayed[0]));
  // Unlike the reset during allocation, this one was granted, so the reset owes the server a
  // release.
  EXPECT_EQ(r.take_releases().size(), 1u);
}

}  // namespace
}  // namespace peerlink::peer_connection::transport::testing
