// ICE over TCP between two transports on 127.0.0.1: candidates, a passive listener and
// an active connect, RFC 4571 framing both ways and across reads, and the bounds on
// connects and accepted streams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <peerlink/peer_connection/transport/tcp_transport.hpp>

#include "transport_support.hpp"

namespace peerlink::peer_connection::transport::testing {
namespace {

using boost::asio::awaitable;
using boost::asio::experimental::awaitable_operators::operator||;
using proto::TaggedDatagram;
using proto::TransportProtocol;

// Runs the TCP transport over real loopback sockets, against a second transport or a plain
// blocking client. The transport is pumped by the test: next_completion yields a finished accept
// or read, which has to be handed to handle_accept or handle_read before it has any effect on
// streams or packets. Outgoing connects finish on their own and arrive through a channel, and
// their streams carry data only after register_stream. Logs are counted where a refusal or failure
// leaves no other trace.
runtime::OwnedFd listening_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the kernel picks a free one and tests running side by side do not
  // collide.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The backlog has to hold the 40 clients that one test connects before it accepts anything; with
  // less room their blocking connects could stall.
  EXPECT_EQ(::listen(fd, 64), 0);
  return runtime::OwnedFd(fd);
}

// Keyed by the address actually bound, which is where the tests learn the port to connect to.
TcpListenerMap listener_map(runtime::Runtime& rt) {
  auto listener = rt.wrap_tcp_listener(listening_socket()).value();
  return {{listener->local_addr().value(), listener}};
}

// A plain blocking client connection.
struct RawClient {
  int fd = -1;
  // The connect completes in the kernel as soon as the listener's backlog takes it, so it does not
  // need the transport to accept first.
  explicit RawClient(const SocketAddr& to) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { close(); }
  void write(std::vector<std::uint8_t> bytes) const {
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Resetting the descriptor lets the destructor follow an explicit close without closing a number
  // that may have been reused meanwhile.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Races the transport against a timer; whichever finishes first cancels the other. On a timeout
// the failure is recorded and nullopt returned, so a test stops instead of hanging.
awaitable<std::optional<TcpCompletion>> next(TcpTransport& t, runtime::Runtime& rt) {
  auto r = co_await (t.next_completion() || rt.timer(proto::Duration::from_secs(10)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  ADD_FAILURE() << "no accept or read finished within 10 s";
  co_return std::nullopt;
}

// Reads until `count` packets have come (or a completion brings none when `count` is 0).
awaitable<std::vector<TaggedDatagram>> packets(TcpTransport& t, runtime::Runtime& rt,
                                               std::size_t count) {
  std::vector<TaggedDatagram> out;
  // The body runs before the count is checked, so a count of 0 handles exactly one completion. One
  // read can hold several frames, so more than count packets may come back.
  do {
    auto c = co_await next(t, rt);
    // After a timeout the packets so far are returned, and the caller's size check fails.
    if (!c) break;
    for (auto& p : t.handle_read(rt.now(), std::move(*c))) out.push_back(std::move(p));
  } while (out.size() < count);
  co_return out;
}

// The payload goes in without a length prefix; framing is the transport's work.
TaggedDatagram packet(const SocketAddr& local, const SocketAddr& peer,
                      std::vector<std::uint8_t> payload) {
  return {proto::Instant{}, {local, peer, TransportProtocol::Tcp, {}}, std::move(payload)};
}

// Network and TCP type are set independently, so that candidates unfit for a connect can be built
// too.
ice::Candidate candidate(std::string network, std::string address, std::uint16_t port,
                         ice::TcpType type) {
  ice::CandidateParams p;
  p.network = std::move(network);
  p.address = std::move(address);
  p.port = port;
  p.tcp_type = type;
  return ice::candidate::new_candidate_host(p).value();
}

using Connected = std::pair<FourTuple, TcpStream>;

class TransportTcp : public ::testing::Test {
 protected:
  template <class Body>
  void run(Body body) {
    runtime::testing::run(*owner_, std::move(body));
  }
  runtime::testing::RuntimeOwner owner_ = runtime::testing::make_runtime(2);
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::defaults::DefaultRuntime>();
};

// Follows one connection from the offered candidates to traffic in both directions, then sends to
// an unknown peer and sends too large a packet.
TEST_F(TransportTcp, PassiveListenerAndActiveConnectFrameBothWays) {
  LogCapture log;
  run([&]() -> awaitable<void> {
    TcpTransport a(listener_map(*rt_), rt_);
    // Without a listener this side can only connect out.
    TcpTransport b({}, rt_);
    const SocketAddr listen_addr = a.listeners().begin()->first;

    const auto offered = a.gather_candidates();
    CO_ASSERT_EQ(offered.size(), 2u);
    const auto passive = from_candidate_init(offered[0]).value();
    const auto active = from_candidate_init(offered[1]).value();
    EXPECT_EQ(passive.tcp_type, ice::TcpType::Passive);
    EXPECT_EQ(passive.port, listen_addr.port);
    EXPECT_EQ(active.tcp_type, ice::TcpType::Active);
    // An active candidate accepts no connections, so it carries the discard port 9 as a filler.
    EXPECT_EQ(active.port, 9);
    EXPECT_EQ(active.address, "127.0.0.1");

    auto [tx, rx] = runtime::primitives::channel<Connected>(4);
    // Starts the connect and returns; the lambda wraps the finished stream in the type the channel
    // carries.
    b.connect_to_passive(passive, rt_, tx, [](FourTuple ft, TcpStream s) {
      return Connected{ft, std::move(s)};
    });
    auto connected = co_await rx.recv();
    CO_ASSERT_TRUE(connected);
    const FourTuple b_side = connected->first;
    EXPECT_EQ(b_side.peer_addr, listen_addr);
    // Until this call the transport does not know the stream and could not send on it.
    b.register_stream(b_side, std::move(connected->second));

    auto accepted = co_await next(a, *rt_);
    CO_ASSERT_TRUE(accepted && std::holds_alternative<TcpAcceptDone>(*accepted));
    const auto a_side = a.handle_accept(std::get<TcpAcceptDone>(std::move(*accepted)));
    CO_ASSERT_TRUE(a_side);
    EXPECT_EQ(a_side->local_addr, listen_addr);
    // The two sides hold the same connection with local and peer exchanged.
    EXPECT_EQ(a_side->peer_addr, b_side.local_addr);

    // Three frames, one of them empty, arrive in order however the reads cut them.
    for (const auto& payload : {bytes("hello"), bytes(""), bytes("second frame")}) {
      // Named: g++ 12 may destroy a braced temporary of an awaiting expression twice.
      auto p = packet(b_side.local_addr, b_side.peer_addr, payload);
      auto sent = co_await b.send(std::move(p));
      CO_ASSERT_TRUE(sent);
      // The result counts payload bytes only: 5 for "hello", although two length bytes travel with
      // it.
      EXPECT_EQ(*sent, payload.size());
    }
    auto got = co_await packets(a, *rt_, 3);
    CO_ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message, bytes("hello"));
    // An empty frame is delivered as an empty packet, not swallowed.
    EXPECT_TRUE(got[1].message.empty());
    EXPECT_EQ(got[2].message, bytes("second frame"));
    EXPECT_EQ(got[0].transport.local_addr, a_side->local_addr);
    EXPECT_EQ(got[0].transport.peer_addr, a_side->peer_addr);
    EXPECT_EQ(got[0].transport.transport_protocol, TransportProtocol::Tcp);

    // Back the other way from a local address the connection does not have: the peer
    // address finds it.
    auto reply = packet(addr("0.0.0.0:0"), a_side->peer_addr, bytes("reply"));
    auto back = co_await a.send(std::move(reply));
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, 5u);
    got = co_await packets(b, *rt_, 1);
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, bytes("reply"));

    // No connection to that peer: nothing sent, 0 bytes.
    auto lost = packet(listen_addr, addr("127.0.0.1:9"), bytes("lost"));
    auto none = co_await a.send(std::move(lost));
    CO_ASSERT_TRUE(none);
    // A missing connection is no error, just zero bytes and a log line.
    EXPECT_EQ(*none, 0u);
    EXPECT_TRUE(log.contains("No TCP stream found for FourTuple { local_addr: " +
                             listen_addr.to_string() + ", peer_addr: 127.0.0.1:9 }"))
        << log.dump();
    // The frame length is a 16-bit field, so 65535 is the largest payload and 65536 is one too
    // many.
    auto oversized =
        packet(b_side.local_addr, b_side.peer_addr, std::vector<std::uint8_t>(65536, 1));
    auto big = co_await b.send(std::move(oversized));
    CO_ASSERT_TRUE(!big);
    EXPECT_EQ(big.error().message, "packet length 65536 exceeds maximum 65535");
  });
}

TEST_F(TransportTcp, FramesAcrossReadsAndEndOfStreamMidFrame) {
  LogCapture log;
  run([&]() -> awaitable<void> {
    TcpTransport a(listener_map(*rt_), rt_);
    // A raw socket controls exactly where the byte stream is cut, which the framing of a second
    // transport would hide.
    RawClient client(a.listeners().begin()->first);
    auto accepted = co_await next(a, *rt_);
    CO_ASSERT_TRUE(accepted);
    CO_ASSERT_TRUE(a.handle_accept(std::get<TcpAcceptDone>(std::move(*accepted))));

    // Each write is read before the next is made.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::string>>> steps = {
        {{0x00}, {}},            // half a length
        {{0x03, 'a', 'b'}, {}},  // the length's other half and part of the payload
        {{'c', 0x00, 0x01, 'x', 0x00, 0x00},
         {"abc", "x", ""}},            // the rest, a frame, an empty frame
        {{0x00, 0x05, 'p', 'a'}, {}},  // a frame cut short by the end of stream
    };
    for (const auto& [written, expected] : steps) {
      client.write(written);
      // A count of 0 takes one completion, which is one read. After the second write the transport
      // holds 00 03 a b; the third adds c to complete "abc", then 00 01 x gives "x" and 00 00 an
      // empty packet.
      auto got = co_await packets(a, *rt_, 0);
      std::vector<std::string> texts;
      for (const auto& p : got) texts.emplace_back(p.message.begin(), p.message.end());
      EXPECT_EQ(texts, expected);
    }
    // Two of five announced bytes have come, and waiting for the rest keeps the stream registered.
    CO_ASSERT_EQ(a.stream_count(), 1u);
    client.close();
    auto got = co_await packets(a, *rt_, 0);
    EXPECT_TRUE(got.empty()) << "the partial frame goes with the connection";
    EXPECT_EQ(a.stream_count(), 0u);
    EXPECT_TRUE(log.contains("TCP connection EOF for FourTuple")) << log.dump();
  });
}

TEST_F(TransportTcp, OneConnectPerPassiveCandidateAtMostOneHundred) {
  LogCapture log;
  run([&]() -> awaitable<void> {
    TcpTransport b({}, rt_);
    // Room for more than the 100 possible results, so no finished connect waits on a full channel.
    auto [tx, rx] = runtime::primitives::channel<Connected>(256);
    auto make = [](FourTuple ft, TcpStream s) { return Connected{ft, std::move(s)}; };

    // Not for a connect: a host name, UDP, active and simultaneous-open candidates.
    ice::Candidate named = candidate("tcp", "127.0.0.3", 4000, ice::TcpType::Passive);
    // Passive TCP in every other respect, so the host name alone is what rules it out.
    named.address = "peer.local";
    b.connect_to_passive(named, rt_, tx, make);
    b.connect_to_passive(candidate("udp", "127.0.0.3", 4000, ice::TcpType::Unspecified), rt_, tx,
                         make);
    b.connect_to_passive(candidate("tcp", "127.0.0.3", 4000, ice::TcpType::Active), rt_, tx, make);
    b.connect_to_passive(candidate("tcp", "127.0.0.3", 4000, ice::TcpType::SimultaneousOpen), rt_,
                         tx, make);
    EXPECT_EQ(b.connect_count(), 0u);

    // 150 targets, each offered twice: 100 connects.
    for (int round = 0; round < 2; ++round)
      for (std::uint16_t port = 40001; port <= 40150; ++port)
        b.connect_to_passive(candidate("tcp", "127.0.0.3", port, ice::TcpType::Passive), rt_, tx,
                             make);
    // Ports 40001 to 40100 take the 100 places in the first round. In the second round they are
    // known already and add neither a connect nor a refusal.
    EXPECT_EQ(b.connect_count(), 100u);
    // Ports 40101 to 40150 are turned away in both rounds, which makes 100 lines.
    EXPECT_EQ(log.count("Not connecting TCP to"), 100u) << "50 new targets, twice";
    std::size_t streams = 0;
    // The connects run in the background and end in a failure line or a stream; streams are
    // counted as well, because something on the machine might be listening on one of these ports.
    EXPECT_TRUE(runtime::testing::eventually([&] {
      while (rx.try_recv()) ++streams;
      return log.count("Initiating TCP connect to") == 100u &&
             log.count("Failed to connect TCP to") + streams == 100u;
    })) << log.dump();
    co_return;
  });
}

TEST_F(TransportTcp, ThirtyTwoAcceptedStreamsPerListener) {
  LogCapture log;
  run([&]() -> awaitable<void> {
    TcpTransport a(listener_map(*rt_), rt_);
    const SocketAddr at = a.listeners().begin()->first;
    // Held by pointer because a RawClient owns its descriptor: a copy made when the vector grows
    // would close it twice.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<RawClient>(at));
    std::size_t accepted = 0;
    // Every client ends up either accepted or refused, so the loop stops when both together reach
    // 40.
    while (accepted + log.count("Refusing TCP stream") < 40) {
      auto c = co_await next(a, *rt_);
      CO_ASSERT_TRUE(c);
      if (auto* done = std::get_if<TcpAcceptDone>(&*c)) {
        if (a.handle_accept(std::move(*done))) ++accepted;
      }
    }
    EXPECT_EQ(accepted, 32u);
    EXPECT_EQ(a.stream_count(), 32u);
    // 40 clients less the 32 accepted.
    EXPECT_EQ(log.count("Refusing TCP stream on"), 8u);

    // One accepted connection ends: its place is free for the next one.
    clients.front()->close();
    // The place is freed only when the end of stream has been read and handled, so completions are
    // pumped until the count drops.
    while (a.stream_count() == 32) {
      auto c = co_await next(a, *rt_);
      CO_ASSERT_TRUE(c);
      (void)a.handle_read(rt_->now(), std::move(*c));
    }
    // Connects only after the count has dropped; any earlier, it would be refused like the eight
    // before.
    RawClient late(at);
    // Reads may finish ahead of the new accept; they are handled and the loop goes on.
    for (;;) {
      auto c = co_await next(a, *rt_);
      CO_ASSERT_TRUE(c);
      if (auto* done = std::get_if<TcpAcceptDone>(&*c)) {
        EXPECT_TRUE(a.handle_accept(std::move(*done)));
        break;
      }
      (void)a.handle_read(rt_->now(), std::move(*c));
    }
    // 31 remaining streams and the late one fill the limit again.
    EXPECT_EQ(a.stream_count(), 32u);
  });
}

}  // namespace
}  // namespace peerlink::peer_connection::transport::testing
