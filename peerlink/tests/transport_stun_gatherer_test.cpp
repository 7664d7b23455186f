// The STUN gatherer against a scripted server in virtual time, and against coturn.
#include <gtest/gtest.h>

#include <peerlink/peer_connection/transport/stun_gatherer.hpp>
#include <peerlink/proto/stun_attributes.hpp>

#include "transport_support.hpp"

namespace peerlink::peer_connection::transport::testing {
namespace {

namespace stun = proto::stun;
using proto::TaggedDatagram;

// Drives the gatherer by hand: a run queues candidates and binding requests, and the tests take
// both out, build the server's answers and feed them back. Nothing reaches the network except in
// the last test, which pumps the same calls through a real UDP socket. Requests have to be taken
// out before they can be answered, because an answer copies the request's transaction id and
// addresses. Events and requests leave their queues when read, so each check sees only what came
// since the previous one.
struct Gathered {
  std::vector<RTCIceCandidateInit> candidates;
  // A count rather than a flag, so that a second end marker in one run fails the test.
  std::size_t done = 0;
};

// Polls until the event queue is empty and never waits; an event is either the end marker or
// carries a candidate.
Gathered drain(StunGatherer& g) {
  Gathered out;
  while (auto e = g.poll_event()) {
    if (e->is_done())
      ++out.done;
    else
      out.candidates.push_back(*e->candidate);
  }
  return out;
}

// Empties the send queue. A test that skips this leaves its requests to be counted by the next
// call.
std::vector<TaggedDatagram> transmits(StunGatherer& g) {
  std::vector<TaggedDatagram> out;
  while (auto d = g.poll_transmit()) out.push_back(std::move(*d));
  return out;
}

// Goes back through the candidate parser, so a malformed candidate line throws here instead of
// passing unnoticed.
ice::Candidate parsed(const RTCIceCandidateInit& init) {
  return from_candidate_init(init).value();
}

// Builds the server's reply to one request: a success carrying the mapped address, or a 400 error
// when mapped is empty. The transaction id is read out of the encoded request, since that is what
// ties a reply to its client.
TaggedDatagram answer(const TaggedDatagram& request, std::optional<SocketAddr> mapped, Instant at) {
  const auto req = stun::Message::decode(request.message).value();
  stun::Message m({stun::method::BINDING, mapped ? stun::MessageClass::SuccessResponse
                                                 : stun::MessageClass::ErrorResponse},
                  req.transaction_id());
  if (mapped) {
    // Only IPv4 mapped addresses are supported by this helper.
    const auto b = mapped->ip.to_v4().to_bytes();
    EXPECT_TRUE(stun::add_xor_address(m, stun::attr::XOR_MAPPED_ADDRESS,
                                      proto::TransportAddress::v4(b, mapped->port)));
  } else {
    EXPECT_TRUE(stun::add_error_code(m, {400, "Bad Request"}));
  }
  // The addresses are not swapped: local stays the gatherer's own socket and peer stays the
  // server, as the receiving side sees them.
  return {at,
          {request.transport.local_addr,
           request.transport.peer_addr,
           proto::TransportProtocol::Udp,
           {}},
          std::vector<std::uint8_t>(m.bytes().begin(), m.bytes().end())};
}

class TransportStunGatherer : public ::testing::Test {
 protected:
  // Returns once the coroutine ends, which is after the name lookups but before any server has
  // answered; the tests supply the answers afterwards.
  void gather(StunGatherer& g) {
    runtime::testing::run(*rt_, [&]() -> boost::asio::awaitable<void> {
      auto r = co_await g.gather();
      EXPECT_TRUE(r);
    });
  }
  // Passes the shared virtual runtime, so lookups and time in the gatherer are under the test's
  // control.
  StunGatherer make(std::vector<std::string> locals, std::vector<RTCIceServer> servers,
                    RTCIceTransportPolicy policy = RTCIceTransportPolicy::All) {
    std::vector<SocketAddr> addrs;
    for (const auto& l : locals) addrs.push_back(addr(l));
    return StunGatherer(addrs, std::move(servers), policy, clock_);
  }

  // This one runs the coroutines, while clock_ is what the gatherer itself asks for the time and
  // for host names.
  runtime::testing::RuntimeOwner rt_ = runtime::testing::make_runtime();
  std::shared_ptr<VirtualRuntime> clock_ = std::make_shared<VirtualRuntime>();
};

// In every case the run ends without a single request: there is no usable STUN server, or the
// policy asks for relay candidates only.
TEST_F(TransportStunGatherer, HostCandidatesThenDoneWithoutStunServers) {
  struct Case {
    const char* name;
    std::vector<RTCIceServer> servers;
    RTCIceTransportPolicy policy;
    std::size_t hosts;
    // Null means the log text is not compared for this case.
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {"no server", {}, RTCIceTransportPolicy::All, 2, nullptr},
      {"relay only", {{{"stun:192.0.2.1:3478"}, "", ""}}, RTCIceTransportPolicy::Relay, 0, nullptr},
      {"secure STUN",
       {{{"stuns:192.0.2.1:5349"}}},
       RTCIceTransportPolicy::All,
       2,
       "Skipping unsupported secure STUN url stuns:192.0.2.1:5349"},
      {"malformed STUN",
       {{{"stun:"}}},
       RTCIceTransportPolicy::All,
       2,
       "Skipping malformed STUN url stun:"},
      {"TURN only, one malformed",
       {{{"turn:", "turn:192.0.2.1:3478"}}},
       RTCIceTransportPolicy::All,
       2,
       nullptr},
      {"unresolvable host",
       {{{"stun:stun.invalid:3478"}}},
       RTCIceTransportPolicy::All,
       2,
       "Failed to resolve STUN server stun.invalid:3478"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case; its constructor clears the lines, so one case cannot match a
    // warning logged by another.
    LogCapture log;
    auto g = make({"192.168.1.20:5000", "[2a00::5]:5001"}, c.servers, c.policy);
    gather(g);
    EXPECT_TRUE(transmits(g).empty());
    const auto out = drain(g);
    ASSERT_EQ(out.candidates.size(), c.hosts);
    EXPECT_EQ(out.done, 1u);
    EXPECT_EQ(g.state(), GathererState::Complete);
    // The relay-only case has no candidates, and indexing the empty list would be undefined
    // behaviour.
    if (c.hosts) {
      const auto first = parsed(out.candidates[0]);
      EXPECT_EQ(first.candidate_type, ice::CandidateType::Host);
      EXPECT_EQ(first.address, "192.168.1.20");
      EXPECT_EQ(first.port, 5000);
      EXPECT_EQ(parsed(out.candidates[1]).address, "2a00::5");
      EXPECT_EQ(out.candidates[0].sdp_mid, std::optional<std::string>(""));
    }
    if (c.log_line) EXPECT_TRUE(log.contains(c.log_line)) << log.dump();
    // TURN urls, even a malformed one, must be passed over silently, which a null log_line alone
    // would not check.
    if (std::string_view(c.name) == "TURN only, one malformed")
      EXPECT_EQ(log.count("stun_gatherer"), 0u) << log.dump();
  }
}

TEST_F(TransportStunGatherer, ServerTextsResolvedWithBracketsAndWithoutQuery) {
  // The virtual runtime looks up the exact text, so the key needs the port that the gatherer
  // appends to the url without one.
  clock_->add_host("stun.example:3478", {addr("198.51.100.7:3478")});
  auto g = make(
      {"192.168.1.20:5000", "[2a00::5]:5001"},
      {{{"stun:192.0.2.1:3478?transport=udp", "stun:[2001:db8::1]:3478", "stun:stun.example"}}});
  gather(g);
  EXPECT_EQ(clock_->resolved(), (std::vector<std::string>{"192.0.2.1:3478", "[2001:db8::1]:3478",
                                                          "stun.example:3478"}));
  // Each local address asks the servers of its own family only.
  std::vector<std::string> pairs;
  for (const auto& d : transmits(g))
    pairs.push_back(d.transport.local_addr.to_string() + ">" + d.transport.peer_addr.to_string());
  // Sorted because the order in which requests are queued is not part of what is tested.
  std::ranges::sort(pairs);
  // Two local addresses and three servers give three pairs, not six: the IPv4 address asks two
  // servers and the IPv6 address asks one.
  EXPECT_EQ(pairs, (std::vector<std::string>{"192.168.1.20:5000>192.0.2.1:3478",
                                             "192.168.1.20:5000>198.51.100.7:3478",
                                             "[2a00::5]:5001>[2001:db8::1]:3478"}));
}

TEST_F(TransportStunGatherer, AnswersGiveServerReflexiveCandidatesAndDoneAfterTheLast) {
  LogCapture log;
  auto g = make({"192.168.1.20:5000"}, {{{"stun:192.0.2.1:3478", "stun:192.0.2.2:3478"}}});
  gather(g);
  auto out = drain(g);
  // The host candidate is there before any server has answered.
  ASSERT_EQ(out.candidates.size(), 1u);
  EXPECT_EQ(out.done, 0u);
  auto sent = transmits(g);
  ASSERT_EQ(sent.size(), 2u);

  // A datagram from elsewhere is not the gatherer's.
  EXPECT_FALSE(g.owns(addr("192.168.1.20:5000"), addr("192.0.2.9:3478")));
  ASSERT_TRUE(g.owns(sent[0].transport.local_addr, sent[0].transport.peer_addr));

  // Picks by address, as either server may come first. Both branches name elements of sent, so the
  // reference binds to the element itself and the pointer comparison below can tell which one it
  // is.
  const auto& good = sent[0].transport.peer_addr == addr("192.0.2.1:3478") ? sent[0] : sent[1];
  const auto& bad = &good == &sent[0] ? sent[1] : sent[0];
  ASSERT_TRUE(g.handle_read(answer(good, addr("203.0.113.7:61000"), clock_->now())));
  out = drain(g);
  ASSERT_EQ(out.candidates.size(), 1u);
  const auto srflx = parsed(out.candidates[0]);
  EXPECT_EQ(srflx.candidate_type, ice::CandidateType::ServerReflexive);
  EXPECT_EQ(srflx.address, "203.0.113.7");
  EXPECT_EQ(srflx.port, 61000);
  // The related address is the local socket the request left from.
  ASSERT_TRUE(srflx.related_address);
  EXPECT_EQ(srflx.related_address->address, "192.168.1.20");
  EXPECT_EQ(srflx.related_address->port, 5000);
  // One of the two servers still owes an answer.
  EXPECT_EQ(out.done, 0u);

  // An error answer: a warning, no candidate, the pair finished; then Done.
  ASSERT_TRUE(g.handle_read(answer(bad, std::nullopt, clock_->now())));
  out = drain(g);
  EXPECT_TRUE(out.candidates.empty());
  EXPECT_EQ(out.done, 1u);
  EXPECT_TRUE(
      log.contains("STUN response from 192.0.2.2:3478 to 192.168.1.20:5000 has no usable "
                   "XOR-MAPPED-ADDRESS"))
      << log.dump();
  // A late answer of a removed client belongs to the ICE agent.
  EXPECT_FALSE(g.owns(good.transport.local_addr, good.transport.peer_addr));

  // A second run gathers everything again.
  gather(g);
  out = drain(g);
  EXPECT_EQ(out.candidates.size(), 1u);
  EXPECT_EQ(transmits(g).size(), 2u);
}

// Steps from deadline to deadline instead of sleeping, recording when each copy of the request is
// sent.
TEST_F(TransportStunGatherer, UnansweredRequestRetransmitsAndTimesOut) {
  LogCapture log;
  auto g = make({"192.168.1.20:5000"}, {{{"stun:192.0.2.1:3478"}}});
  const Instant t0 = clock_->now();
  gather(g);
  (void)drain(g);
  std::vector<long> sent_at;
  // The bound stops a gatherer that never completes from hanging the test.
  for (int guard = 0; guard < 100; ++guard) {
    for (const auto& d : transmits(g))
      sent_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d.now - t0).count());
    if (g.state() == GathererState::Complete) break;
    const auto due = g.poll_timeout();
    ASSERT_TRUE(due);
    // The clock is moved before the timeout is handled, so that both agree on the time of the
    // retransmission.
    clock_->set_now(*due);
    ASSERT_TRUE(g.handle_timeout(*due));
    const auto out = drain(g);
    if (out.done) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*due - t0).count(), 10'800);
      break;
    }
  }
  // Each wait is 300 ms longer than the one before: 300, 600, 900 and so on up to 2100 between the
  // eight sends. A last wait of 2400 ms after 8400 gives the 10800 ms at which the run ends.
  EXPECT_EQ(sent_at, (std::vector<long>{0, 300, 900, 1800, 3000, 4500, 6300, 8400}));
  EXPECT_TRUE(
      log.contains("STUN binding request from 192.168.1.20:5000 to 192.0.2.1:3478 timed "
                   "out; no server-reflexive candidate for that local address"))
      << log.dump();
  EXPECT_EQ(g.client_count(), 0u);
}

TEST_F(TransportStunGatherer, SendFailureAndReconfigureEndTheRun) {
  auto g = make({"192.168.1.20:5000"}, {{{"stun:192.0.2.1:3478"}}});
  gather(g);
  (void)drain(g);
  auto sent = transmits(g);
  ASSERT_EQ(sent.size(), 1u);
  // A failed send finishes its pair just as an answer would; being the only pair, it ends the run.
  g.handle_send_failure({sent[0].transport.local_addr, sent[0].transport.peer_addr});
  EXPECT_EQ(drain(g).done, 1u);

  // Reconfigured while a request is out: that client goes, its late answer is not the
  // gatherer's, and the next run ends with its own Done.
  auto h = make({"192.168.1.20:5000"}, {{{"stun:192.0.2.1:3478"}}});
  gather(h);
  sent = transmits(h);
  h.reconfigure({{{"stun:192.0.2.2:3478"}}}, RTCIceTransportPolicy::All);
  EXPECT_EQ(h.state(), GathererState::Ready);
  // The host candidate of the first run was deliberately not drained, so it would show up here if
  // it had survived.
  EXPECT_FALSE(h.poll_event()) << "queued candidates are dropped";
  EXPECT_FALSE(h.owns(sent[0].transport.local_addr, sent[0].transport.peer_addr));
  gather(h);
  auto out = drain(h);
  EXPECT_EQ(out.candidates.size(), 1u);
  EXPECT_EQ(out.done, 0u);
  sent = transmits(h);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transport.peer_addr, addr("192.0.2.2:3478"));
  ASSERT_TRUE(h.handle_read(answer(sent[0], addr("203.0.113.7:1"), clock_->now())));
  EXPECT_EQ(drain(h).done, 1u);
}

// The run without awaiting lookups: host candidates at once, the end marker only after
// the last answer; an answer of an earlier run (or after reconfigure) is dropped.
TEST_F(TransportStunGatherer, LookupsAnsweredLaterEndTheRun) {
  auto g = make({"192.168.1.20:5000"}, {{{"stun:stun.example:3478", "stun:stun2.example:3478"}}});
  // The test plays the resolver: it gets the texts to look up and reports each result through
  // resolved().
  const auto hosts = g.begin_gather();
  EXPECT_EQ(hosts, (std::vector<std::string>{"stun.example:3478", "stun2.example:3478"}));
  auto out = drain(g);
  EXPECT_EQ(out.candidates.size(), 1u) << "the host candidate does not wait";
  EXPECT_EQ(out.done, 0u);
  EXPECT_TRUE(g.begin_gather().empty()) << "a run is going";
  const std::uint64_t run = g.run_id();

  // A failed lookup counts as an answer, but the run still waits for the other one.
  g.resolved(run, "stun.example:3478",
             std::unexpected(runtime::IoError::custom(runtime::IoErrorKind::TimedOut, "slow")));
  EXPECT_EQ(drain(g).done, 0u) << "one lookup still out";
  // The stale result must not use up the pending lookup either, since the same host is answered
  // properly next.
  g.resolved(run - 1, "stun2.example:3478", std::vector<SocketAddr>{addr("192.0.2.1:3478")});
  EXPECT_EQ(g.client_count(), 0u) << "an earlier run's answer";
  g.resolved(run, "stun2.example:3478", std::vector<SocketAddr>{addr("192.0.2.1:3478")});
  EXPECT_EQ(g.client_count(), 1u);
  const auto sent = transmits(g);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(g.handle_read(answer(sent[0], addr("203.0.113.7:1"), clock_->now())));
  out = drain(g);
  EXPECT_EQ(out.candidates.size(), 1u);
  EXPECT_EQ(out.done, 1u);

  auto h = make({"192.168.1.20:5000"}, {{{"stun:stun.example:3478"}}});
  (void)h.begin_gather();
  h.reconfigure({}, RTCIceTransportPolicy::All);
  // The run id is read after the reconfigure, so the result is dropped even though it carries the
  // current id.
  h.resolved(h.run_id(), "stun.example:3478", std::vector<SocketAddr>{addr("192.0.2.1:3478")});
  EXPECT_EQ(h.client_count(), 0u) << "reconfigured while looking up";
}

TEST(TransportStunGathererCoturn, ServerReflexiveCandidateFromCoturn) {
  Coturn server;
  ASSERT_TRUE(server.ready()) << server.log();
  UdpSocket socket;
  auto rt = std::make_shared<runtime::defaults::DefaultRuntime>();
  auto owner = runtime::testing::make_runtime();
  StunGatherer g({socket.local()}, {{{"stun:" + server.address().to_string()}, "", ""}},
                 RTCIceTransportPolicy::All, rt);
  runtime::testing::run(*owner,
                        [&]() -> boost::asio::awaitable<void> { (void)co_await g.gather(); });
  Gathered out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!out.done && std::chrono::steady_clock::now() < deadline) {
    while (auto d = g.poll_transmit()) socket.send_to(d->message, d->transport.peer_addr);
    // The short wait keeps the loop turning, so that handle_timeout can retransmit when a packet
    // is lost.
    if (socket.wait(20ms))
      while (auto in = socket.recv()) {
        ASSERT_TRUE(g.owns(socket.local(), in->second));
        ASSERT_TRUE(g.handle_read({rt->now(),
                                   {socket.local(), in->second, proto::TransportProtocol::Udp, {}},
                                   in->first}));
      }
    (void)g.handle_timeout(rt->now());
    auto more = drain(g);
    // Added up across rounds, because each drain removes the events it returns.
    out.done += more.done;
    for (auto& c : more.candidates) out.candidates.push_back(c);
  }
  ASSERT_EQ(out.done, 1u) << server.log();
  ASSERT_EQ(out.candidates.size(), 2u);
  const auto srflx = parsed(out.candidates[1]);
  EXPECT_EQ(srflx.candidate_type, ice::CandidateType::ServerReflexive);
  // There is no address translation on loopback, so the server sees the socket's own address and
  // port; the candidate is still reported beside the host one.
  EXPECT_EQ(srflx.address, "127.0.0.1");
  EXPECT_EQ(srflx.port, socket.local().port);
}

}  // namespace
}  // namespace peerlink::peer_connection::transport::testing
