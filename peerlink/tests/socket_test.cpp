/*
 * Runs the UDP and TCP wrappers against real loopback sockets and checks both the data and the
 * metadata that come back. bound, dual_stack and udp_socket make raw descriptors, which the wrap
 * calls take over; send and receive turn the poll functions into something a coroutine can await.
 * The UDP tests cover source addresses, ECN marks, segmentation, coalescing and ICMP errors, and
 * some compare system call counters before and after a step. The last UDP tests poll by hand or
 * shut a runtime down, to check wake-ups and ownership.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <peerlink/runtime/default_runtime.hpp>

#include "test_support.hpp"

namespace peerlink::runtime::defaults {
namespace {

namespace asio = boost::asio;
using runtime::testing::make_runtime;
using runtime::testing::run;
using namespace std::chrono_literals;

// Port 0 lets the kernel pick a free port, which the tests read back from the wrapped socket.
// Address reuse is set for TCP only, where a port may still be held by old connections; on UDP it
// would let two sockets share one port. A failed bind is recorded as a test failure, but the
// descriptor is still returned.
OwnedFd bound(int type, const char* ip, std::uint16_t port = 0) {
  OwnedFd fd(::socket(AF_INET, type, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (type == SOCK_STREAM) {
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

SocketAddr addr(const char* ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

struct Received {
  std::vector<std::uint8_t> bytes;
  RecvMeta meta;
};

// One receive, waited for.
asio::awaitable<IoResult<Received>> receive(std::shared_ptr<AsyncUdpSocket> s) {
  // 64 KiB is enough for the largest UDP datagram. The buffer and the metadata are shared with the
  // poll function, so they live as long as it does, across each suspension.
  auto buf = std::make_shared<std::vector<std::uint8_t>>(65536);
  auto meta = std::make_shared<RecvMeta>();
  // Named: g++ 12 may destroy a temporary of an awaiting expression twice.
  auto poll = [s, buf, meta](Context& cx) -> Poll<IoResult<std::size_t>> {
    const std::span<std::uint8_t> bufs[1] = {*buf};
    return s->poll_recv(cx, bufs, std::span<RecvMeta>(meta.get(), 1));
  };
  auto r = co_await poll_fn(std::move(poll));
  if (!r) co_return std::unexpected(r.error());
  // One buffer was offered, so a success means one message, and its length is in the metadata and
  // not in the result. Cutting the buffer to it lets callers compare whole vectors.
  buf->resize(meta->len);
  co_return Received{*buf, *meta};
}

asio::awaitable<IoResult<std::size_t>> send(std::shared_ptr<AsyncUdpSocket> s, Transmit t) {
  // Holds its own copy of the transmit, so that each poll offers the same one until the socket
  // takes it.
  auto poll = [s, t](Context& cx) { return s->poll_send(cx, t); };
  co_return co_await poll_fn(std::move(poll));
}

TEST(UdpSocket, ZeroLengthDatagramsAndEmptySendTo) {
  auto rt = make_runtime();
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    auto a = d.wrap_udp_socket(bound(SOCK_DGRAM, "127.0.0.1")).value();
    auto b = d.wrap_udp_socket(bound(SOCK_DGRAM, "127.0.0.1")).value();
    const auto to = b->local_addr().value();
    // An empty UDP datagram is a real message: it reports 0 bytes sent and still wakes the
    // receiver.
    auto sent = co_await a->send_to({}, to);
    EXPECT_EQ(sent.value(), 0u);
    auto got = co_await receive(b);
    // The ASSERT macros of GoogleTest leave with a plain return, which a coroutine may not
    // contain, so coroutines here use the CO_ forms.
    CO_ASSERT_TRUE(got.has_value())
    EXPECT_EQ(got->meta.len, 0u);
    // The stride is 1 and not 0 even with no bytes, so code that steps through a message by its
    // stride can never stand still.
    EXPECT_EQ(got->meta.stride, 1u);
    EXPECT_EQ(got->meta.addr, a->local_addr().value());
    EXPECT_NE(a->debug().find("UdpSocket"), std::string::npos);
  });
}

TEST(UdpSocket, SourceAddressChoiceAndDestinationReport) {
  auto rt = make_runtime();
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    auto a = d.wrap_udp_socket(bound(SOCK_DGRAM, "0.0.0.0")).value();
    auto b = d.wrap_udp_socket(bound(SOCK_DGRAM, "0.0.0.0")).value();
    const std::uint16_t port = b->local_addr().value().port;
    const std::uint8_t payload[] = {1, 2, 3};
    for (const char* src : {"127.0.0.2", "127.0.0.5"}) {
      SCOPED_TRACE(src);
      Transmit t{.destination = addr("127.0.0.3", port),
                 .ecn = {},
                 .contents = payload,
                 .segment_size = {},
                 .src_ip = asio::ip::make_address(src)};
      EXPECT_EQ((co_await send(a, t)).value(), 3u);
      auto got = (co_await receive(b)).value();
      EXPECT_EQ(got.meta.addr.ip.to_string(), src);
      CO_ASSERT_TRUE(got.meta.dst_ip.has_value())
      EXPECT_EQ(got.meta.dst_ip->to_string(), "127.0.0.3");
      EXPECT_TRUE(got.meta.interface_index.has_value());
      EXPECT_EQ(got.bytes, std::vector<std::uint8_t>(payload, payload + 3));
    }
  });
}

TEST(UdpSocket, EcnMarksTravelAndAreDroppedWhenReceptionIsRefused) {
  struct Case {
    const char* name;
    std::optional<EcnCodepoint> sent;
    bool sender_refuses_ecn;
    std::optional<EcnCodepoint> received;
  };
  const Case cases[] = {
      {"not-ect", std::nullopt, false, std::nullopt},
      {"ect1", EcnCodepoint::Ect1, false, EcnCodepoint::Ect1},
      {"ect0", EcnCodepoint::Ect0, false, EcnCodepoint::Ect0},
      {"ce", EcnCodepoint::Ce, false, EcnCodepoint::Ce},
      {"ect0 from a socket without ECN", EcnCodepoint::Ect0, true, std::nullopt},
  };
  auto rt = make_runtime();
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    // One receiver serves every row, while the sender is made anew each time, because refusing ECN
    // is chosen when the socket is wrapped.
    auto b = d.wrap_udp_socket(bound(SOCK_DGRAM, "127.0.0.1")).value();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto a = wrap_udp_socket_with(bound(SOCK_DGRAM, "127.0.0.1"),
                                    {.refuse_ecn = c.sender_refuses_ecn, .refuse_gso = false})
                   .value();
      const std::uint8_t payload[] = {9};
      Transmit t{.destination = b->local_addr().value(),
                 .ecn = c.sent,
                 .contents = payload,
                 .segment_size = {},
                 .src_ip = {}};
      EXPECT_TRUE((co_await send(a, t)).has_value());
      auto got = (co_await receive(b)).value();
      // In the last row the sender asks for Ect0 but its socket refuses ECN: the datagram still
      // goes out, without a mark.
      EXPECT_EQ(got.meta.ecn, c.received);
    }
  });
}

TEST(UdpSocket, SegmentationOffload) {
  struct Case {
    const char* name;
    std::size_t total, segment;
    bool refuse_gso;
    // The length of each datagram the receiver should see, in order. 950 bytes in segments of 100
    // give nine of 100 and one of 50; a segment size of 300 or 1200 for 300 bytes gives a single
    // datagram.
    std::vector<std::size_t> arrivals;
  };
  const Case cases[] = {
      {"batch of ten, the last shorter",
       950,
       100,
       false,
       {100, 100, 100, 100, 100, 100, 100, 100, 100, 50}},
      {"segment size equal to the contents", 300, 300, false, {300}},
      {"segment size above the contents", 300, 1200, false, {300}},
  };
  auto rt = make_runtime();
  run(*rt, [&]() -> Future {
    // A receiver without coalescing sees each segment as a datagram of its own.
    auto b = wrap_udp_socket_with(bound(SOCK_DGRAM, "127.0.0.1"), {.refuse_gro = true}).value();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto a = wrap_udp_socket_with(bound(SOCK_DGRAM, "127.0.0.1"), {}).value();
      CO_ASSERT_EQ(a->max_gso_segments(), GSO_SEGMENT_LIMIT);
      std::vector<std::uint8_t> contents(c.total);
      for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i);
      Transmit t{.destination = b->local_addr().value(),
                 .ecn = {},
                 .contents = contents,
                 .segment_size = c.segment,
                 .src_ip = {}};
      // The counter also holds the calls of earlier sends, so only the difference counts. It must
      // be 1 even for the batch of ten: the kernel does the cutting.
      const auto calls = udp_call_counts().sendmsg.load();
      EXPECT_EQ((co_await send(a, t)).value(), c.total);
      EXPECT_EQ(udp_call_counts().sendmsg.load() - calls, 1u);
      std::size_t offset = 0;
      for (std::size_t expected : c.arrivals) {
        auto got = (co_await receive(b)).value();
        EXPECT_EQ(got.meta.len, expected);
        EXPECT_EQ(got.meta.stride, expected);
        // Compares with the part of the contents that starts where the previous datagram ended, so
        // a lost, swapped or repeated segment shows up.
        EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), contents.begin() + offset));
        offset += expected;
      }
    }
    auto plain = wrap_udp_socket_with(bound(SOCK_DGRAM, "127.0.0.1"), {.refuse_gso = true}).value();
    EXPECT_EQ(plain->max_gso_segments(), 1u);
  });
}

// Datagrams as the caller gets them: each message split by its stride.
struct Datagram {
  SocketAddr from;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Datagram&) const = default;
};

// A message of 250 bytes with stride 100 becomes datagrams of 100, 100 and 50. An empty message
// needs its own line, since the loop would add nothing for it. The stride must be above 0, or the
// loop would not advance.
void split_into(const std::span<std::uint8_t> buf, const RecvMeta& m, std::vector<Datagram>& out) {
  if (m.len == 0) out.push_back({m.addr, {}});
  for (std::size_t at = 0; at < m.len; at += m.stride) {
    const std::size_t n = std::min(m.stride, m.len - at);
    out.push_back({m.addr, std::vector<std::uint8_t>(buf.begin() + at, buf.begin() + at + n)});
  }
}

// Reads with `slots` buffers of `slot_bytes` until `count` datagrams have come.
asio::awaitable<std::vector<Datagram>> read_datagrams(std::shared_ptr<AsyncUdpSocket> s,
                                                      std::size_t count, std::size_t slots,
                                                      std::size_t slot_bytes,
                                                      std::vector<RecvMeta>* messages = nullptr) {
  auto storage = std::make_shared<std::vector<std::vector<std::uint8_t>>>(
      slots, std::vector<std::uint8_t>(slot_bytes));
  // One entry per buffer: entry i describes what was read into buffer i.
  auto metas = std::make_shared<std::vector<RecvMeta>>(slots);
  std::vector<Datagram> out;
  // A message is split as a whole, so the result can hold more than count datagrams. After an
  // error the loop ends with what has come so far, and the caller's comparison then shows the gap.
  while (out.size() < count) {
    auto poll = [s, storage, metas](Context& cx) -> Poll<IoResult<std::size_t>> {
      std::vector<std::span<std::uint8_t>> bufs(storage->begin(), storage->end());
      return s->poll_recv(cx, bufs, *metas);
    };
    auto r = co_await poll_fn(std::move(poll));
    if (!r) break;
    // The result is the number of buffers filled, not of bytes; the entries after it are left over
    // from earlier calls or unused.
    for (std::size_t i = 0; i < *r; ++i) {
      split_into((*storage)[i], (*metas)[i], out);
      if (messages) messages->push_back((*metas)[i]);
    }
  }
  co_return out;
}

std::vector<std::uint8_t> numbered(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The first term alone would repeat every 256 bytes. The second breaks that: byte 0 is 0, but
  // byte 256 is 2, so data shifted by 256 does not pass for the right data.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 100);
  return v;
}

std::vector<Datagram> cut(const SocketAddr& from, const std::vector<std::uint8_t>& all,
                          std::size_t segment, std::size_t keep) {
  std::vector<Datagram> out;
  for (std::size_t at = 0; at < all.size(); at += segment) {
    // The smallest of segment, rest and keep. With 950 bytes, segment 100 and keep 60 this gives
    // nine datagrams of 60 bytes and a last one of 50, which fits whole.
    const std::size_t n = std::min({segment, all.size() - at, keep});
    out.push_back({from, std::vector<std::uint8_t>(all.begin() + at, all.begin() + at + n)});
  }
  return out;
}

// An offload send arrives coalesced: one message, its stride the segment size the kernel
// reports; buffers too small for it still get every datagram whole (or cut, like the
// kernel cuts a datagram longer than the buffer), none lost.
TEST(UdpSocket, ReceiveCoalescing) {
  struct Case {
    const char* name;
    std::size_t slots, slot_bytes;
    std::size_t keep;  // the bytes of each datagram that fit its buffer
  };
  const Case cases[] = {
      {"one buffer of 64 KiB", 1, GRO_BUFFER_SIZE, 100},
      {"several buffers of 64 KiB", 4, GRO_BUFFER_SIZE, 100},
      {"three buffers of 250 bytes: two datagrams each", 3, 250, 100},
      {"one buffer of 100 bytes", 1, 100, 100},
      {"one buffer of 60 bytes: each datagram cut", 1, 60, 60},
  };
  auto rt = make_runtime();
  run(*rt, [&]() -> Future {
    auto a = wrap_udp_socket_with(bound(SOCK_DGRAM, "127.0.0.1"), {}).value();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A new receiver for each row starts with an empty queue, so nothing left by a failed row
      // can reach the next.
      auto b = wrap_udp_socket_with(bound(SOCK_DGRAM, "127.0.0.1"), {}).value();
      CO_ASSERT_EQ(b->gro_segments(), GRO_SEGMENTS);
      const auto contents = numbered(950);
      Transmit t{.destination = b->local_addr().value(),
                 .ecn = {},
                 .contents = contents,
                 .segment_size = 100,
                 .src_ip = {}};
      EXPECT_EQ((co_await send(a, t)).value(), contents.size());
      std::vector<RecvMeta> messages;
      auto got = co_await read_datagrams(b, 10, c.slots, c.slot_bytes, &messages);
      EXPECT_EQ(got, cut(a->local_addr().value(), contents, 100, c.keep));
      // How the messages are cut is checked only where a buffer can hold the whole batch. For
      // smaller buffers the number of messages is left open, and only the datagrams must match.
      if (c.slot_bytes == GRO_BUFFER_SIZE) {
        // The kernel's one message of ten, with its segment size.
        CO_ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].len, 950u);
        EXPECT_EQ(messages[0].stride, 100u);
      }
    }
    auto plain = wrap_udp_socket_with(bound(SOCK_DGRAM, "127.0.0.1"), {.refuse_gro = true}).value();
    EXPECT_EQ(plain->gro_segments(), 1u);
    EXPECT_NE(plain->debug().find("gro_segments: 1"), std::string::npos);
  });
}

// Datagrams of two senders already waiting come back from one call, each with its own
// source address.
TEST(UdpSocket, OneReceiveReadsSeveralDatagramsWithTheirSources) {
  struct Case {
    const char* name;
    bool coalescing;
    std::size_t slot_bytes;
  };
  const Case cases[] = {
      {"coalescing on, buffers of 64 KiB", true, GRO_BUFFER_SIZE},
      {"coalescing off, buffers of 2 KiB", false, 2048},
  };
  auto rt = make_runtime();
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    auto fence = d.wrap_udp_socket(bound(SOCK_DGRAM, "127.0.0.1")).value();
    std::shared_ptr<AsyncUdpSocket> senders[2] = {
        d.wrap_udp_socket(bound(SOCK_DGRAM, "127.0.0.1")).value(),
        d.wrap_udp_socket(bound(SOCK_DGRAM, "127.0.0.1")).value()};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto b = wrap_udp_socket_with(bound(SOCK_DGRAM, "127.0.0.1"), {.refuse_gro = !c.coalescing})
                   .value();
      std::vector<Datagram> expected;
      for (std::uint8_t i = 0; i < 6; ++i) {
        // Lengths that grow, so that nothing coalesces.
        const std::vector<std::uint8_t> payload(10 + i, i);
        // Even numbers go out from the first sender and odd ones from the second, so neighbours in
        // the queue differ in source as well as in length, 10 to 15 bytes.
        auto& from = senders[i % 2];
        EXPECT_TRUE((co_await from->send_to(payload, b->local_addr().value())).has_value());
        expected.push_back({from->local_addr().value(), payload});
      }
      // Loopback delivers in order: once the fence's datagram is in, all six are queued.
      const std::uint8_t one[] = {1};
      EXPECT_TRUE((co_await senders[0]->send_to(one, fence->local_addr().value())).has_value());
      (void)co_await receive(fence);
      // Read after the fence's receive, because that one goes through the same counter.
      const auto calls = udp_call_counts().recvmsg.load();
      // Eight buffers for six datagrams: there is room to spare, so a single system call can bring
      // them all.
      auto got = co_await read_datagrams(b, 6, 8, c.slot_bytes);
      EXPECT_EQ(udp_call_counts().recvmsg.load() - calls, 1u);
      EXPECT_EQ(got, expected);
    }
  });
}

// ---- TCP ---------------------------------------------------------------------------

TEST(TcpStream, ConnectAcceptReadWriteAndEndOfStream) {
  auto rt = make_runtime();
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    OwnedFd fd = bound(SOCK_STREAM, "127.0.0.1");
    // The wrapper is given a socket that already listens.
    CO_ASSERT_EQ(::listen(fd.get(), 4), 0);
    auto listener = d.wrap_tcp_listener(std::move(fd)).value();
    const auto at = listener->local_addr().value();
    EXPECT_NE(listener->debug().find("TcpListener"), std::string::npos);

    // The connect can be awaited before anyone accepts: the kernel completes the handshake and
    // keeps the connection in the listen queue until accept takes it.
    auto client = (co_await d.connect_tcp(at)).value();
    auto [server, from] = (co_await listener->accept()).value();
    EXPECT_EQ(from, client->local_addr());
    EXPECT_EQ(server->peer_addr(), client->local_addr());
    EXPECT_EQ(client->peer_addr(), at);
    EXPECT_NE(client->debug().find("TcpStream"), std::string::npos);

    std::vector<std::uint8_t> none, abc = {'a', 'b', 'c'};
    auto wrote_none = co_await client->write(none);  // empty: at once
    EXPECT_TRUE(wrote_none.has_value());
    auto wrote = co_await client->write(abc);
    EXPECT_TRUE(wrote.has_value());
    std::vector<std::uint8_t> buf(16);
    std::size_t total = 0;
    // TCP keeps no message borders, so the three bytes may come in several reads. Each read
    // appends behind the last, and a result of 0 would mean the end of the stream, so it stops the
    // test instead of looping on.
    while (total < 3) {
      auto n = co_await server->read(std::span(buf).subspan(total));
      CO_ASSERT_TRUE(n.has_value())
      CO_ASSERT_GT(*n, 0u);
      total += *n;
    }
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");

    client.reset();  // release: the peer sees the end of stream
    // The second read shows that the end of the stream is lasting: it gives 0 again, neither an
    // error nor a wait.
    for (int i = 0; i < 2; ++i) {
      auto n = co_await server->read(buf);
      CO_ASSERT_TRUE(n.has_value())
      EXPECT_EQ(*n, 0u);
    }
  });
}

TEST(TcpStream, ConnectToAClosedPortFails) {
  auto rt = make_runtime();
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    // A port that was bound and released: nothing listens there.
    std::uint16_t port;
    {
      OwnedFd fd = bound(SOCK_STREAM, "127.0.0.1");
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    auto r = co_await d.connect_tcp(addr("127.0.0.1", port));
    CO_ASSERT_TRUE(!r.has_value())
    EXPECT_EQ(r.error().kind, IoErrorKind::ConnectionRefused);
    // 111 is ECONNREFUSED on Linux; the text must carry the number of the system error beside its
    // kind.
    EXPECT_NE(r.error().to_string().find("(os error 111)"), std::string::npos);
  });
}

}  // namespace
}  // namespace peerlink::runtime::defaults

namespace peerlink::runtime::defaults {
namespace {

// The option is switched off explicitly because its default is a system setting, and it has to be
// done before the bind, after which Linux refuses the change. Bound to the IPv6 wildcard, the
// socket then takes IPv4 traffic as well.
OwnedFd dual_stack() {
  OwnedFd fd(::socket(AF_INET6, SOCK_DGRAM, 0));
  int off = 0;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(UdpSocket, DualStackSocketCarriesIpv4WithEcnAndPacketInformation) {
  auto rt = runtime::testing::make_runtime();
  runtime::testing::run(*rt, [&]() -> Future {
    DefaultRuntime d;
    auto v6 = d.wrap_udp_socket(dual_stack());
    CO_ASSERT_TRUE(v6.has_value())
    auto v4 = d.wrap_udp_socket(bound(SOCK_DGRAM, "127.0.0.1")).value();
    const std::uint8_t payload[] = {4, 6};
    // Only the port is taken, since the local address is the IPv6 wildcard and no target for an
    // IPv4 socket.
    const std::uint16_t port = (*v6)->local_addr().value().port;
    Transmit to_v6{.destination = addr("127.0.0.1", port),
                   .ecn = EcnCodepoint::Ect1,
                   .contents = payload,
                   .segment_size = {},
                   .src_ip = {}};
    EXPECT_TRUE((co_await send(v4, to_v6)).has_value());
    auto got = (co_await receive(*v6)).value();
    EXPECT_EQ(got.meta.ecn, EcnCodepoint::Ect1);
    // An IPv4 destination is reported in its plain form and not as the mapped address
    // ::ffff:127.0.0.1.
    CO_ASSERT_TRUE(got.meta.dst_ip.has_value())
    EXPECT_EQ(got.meta.dst_ip->to_string(), "127.0.0.1");
    // The way back tests sending: an IPv6 socket is given a plain IPv4 destination, and the mark
    // has to reach the IPv4 packet too.
    Transmit back{.destination = v4->local_addr().value(),
                  .ecn = EcnCodepoint::Ect0,
                  .contents = payload,
                  .segment_size = {},
                  .src_ip = {}};
    EXPECT_TRUE((co_await send(*v6, back)).has_value());
    auto reply = (co_await receive(v4)).value();
    EXPECT_EQ(reply.meta.ecn, EcnCodepoint::Ect0);
    EXPECT_EQ(reply.meta.addr.port, port);
  });
}

}  // namespace
}  // namespace peerlink::runtime::defaults

// ---- Errors: source addresses and ICMP ------------------------------------------------

namespace peerlink::runtime::defaults {
namespace {

// V6Only and DualStack are both IPv6 sockets; they differ in whether IPv4 traffic is let in.
enum class Family { V4, V6Only, DualStack };

// A UDP socket on loopback (a dual-stack one on the wildcard address).
OwnedFd udp_socket(Family family) {
  if (family == Family::V4) return bound(SOCK_DGRAM, "127.0.0.1");
  OwnedFd fd(::socket(AF_INET6, SOCK_DGRAM, 0));
  int v6_only = family == Family::V6Only ? 1 : 0;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  // A dual-stack socket needs the wildcard, as one bound to ::1 could not be reached over IPv4.
  a.sin6_addr = family == Family::V6Only ? in6addr_loopback : in6addr_any;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Yields V4 or V6Only, never DualStack: a text address alone does not ask for a socket of both
// families.
Family family_of(const char* ip) {
  return asio::ip::make_address(ip).is_v4() ? Family::V4 : Family::V6Only;
}

// A port of `ip` that nothing listens on: bound, read and released.
SocketAddr closed_port(const char* ip) {
  OwnedFd fd = udp_socket(family_of(ip));
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // The storage is large enough for either family, and the family the kernel filled in decides
  // where the port is read. It is in network byte order until the ntohs below.
  const auto port = a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(a).sin6_port;
  return addr(ip, ntohs(port));
}

TEST(UdpSocket, ASourceAddressOfTheOtherFamilyIsAnErrorValue) {
  struct Case {
    const char* name;
    Family family;
    const char* src;
    const char* to;
    int os_code;
  };
  // The code depends on the socket: an IPv4 socket answers an IPv6 source with EAFNOSUPPORT, while
  // both kinds of IPv6 socket answer a mismatch with EINVAL.
  const Case cases[] = {
      {"IPv6 source on an IPv4 socket", Family::V4, "::1", "127.0.0.1", EAFNOSUPPORT},
      {"IPv4 source on an IPv6-only socket", Family::V6Only, "127.0.0.1", "::1", EINVAL},
      {"IPv6 source toward IPv4 on a dual-stack socket", Family::DualStack, "::1", "127.0.0.1",
       EINVAL},
  };
  auto rt = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the coroutine because they are used after it has ended: first polled on the
    // test thread, then again in a second run.
    std::shared_ptr<AsyncUdpSocket> s, peer;
    run(*rt, [&]() -> Future {
      DefaultRuntime d;
      s = d.wrap_udp_socket(udp_socket(c.family)).value();
      peer = d.wrap_udp_socket(udp_socket(family_of(c.to))).value();
      co_return;
    });
    const std::uint8_t payload[] = {1};
    Transmit t{.destination = addr(c.to, peer->local_addr().value().port),
               .ecn = {},
               .contents = payload,
               .segment_size = {},
               .src_ip = asio::ip::make_address(c.src)};
    // Polled on this thread, where a throw fails the test instead of ending a task.
    auto cx = Context::noop();
    auto r = s->poll_send(cx, t);
    // Two layers are checked: the poll must be ready, not pending, and what it is ready with must
    // be an error.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().os_code, c.os_code);
    // The socket stays usable.
    t.src_ip.reset();
    run(*rt, [&]() -> Future {
      EXPECT_EQ((co_await send(s, t)).value(), 1u);
      EXPECT_TRUE((co_await receive(peer)).has_value());
    });
  }
}

// What a receive on a socket saw before a datagram arrived.
struct SeenBeforeDatagram {
  int sent = 0;  // datagrams the socket sent toward the closed port
  // One entry for each receive that ended in an error, in the order they came.
  std::vector<IoError> errors;
  int polls = 0;  // of the socket's receive, over every receive
};

// Sends `count` datagrams from `s` toward a closed port of `ip`, 20 ms apart, then after
// a quiet spell one datagram from `peer` to `s_addr`; receives on `s` meanwhile until
// that datagram arrives.
asio::awaitable<SeenBeforeDatagram> errors_before_a_datagram(std::shared_ptr<AsyncUdpSocket> s,
                                                             SocketAddr s_addr,
                                                             std::shared_ptr<AsyncUdpSocket> peer,
                                                             const char* ip, int count) {
  DefaultRuntime d;
  auto sent = std::make_shared<std::atomic<int>>(0);
  // Sending happens in a task of its own so that a receive is already waiting, or about to, when
  // the ICMP errors arrive. What the task needs is passed as parameters, which live in its frame.
  auto sender = d.spawn([](std::shared_ptr<AsyncUdpSocket> from, SocketAddr dead,
                           std::shared_ptr<AsyncUdpSocket> other, SocketAddr to, int n,
                           std::shared_ptr<std::atomic<int>> ok) -> Future {
    DefaultRuntime rt;
    const std::uint8_t payload[] = {7};
    for (int i = 0; i < n; ++i) {
      // Only sends that succeeded are counted, since only a datagram that went out can bring an
      // ICMP error back.
      if ((co_await from->send_to(payload, dead)).has_value()) ++*ok;
      // The pause lets the receiver take one error before the next datagram can cause another.
      co_await rt.timer(Duration::from_millis(20));
    }
    // Gives the last error time to be seen before the datagram that ends the receive loop below.
    co_await rt.timer(Duration::from_millis(100));
    (void)co_await other->send_to(payload, to);
  }(s, closed_port(ip), peer, s_addr, count, sent));

  SeenBeforeDatagram out;
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    RecvMeta meta[1];
    // Capturing by reference is possible here because the buffer, the metadata and the counter
    // live in this coroutine's frame until the await is over.
    auto poll = [&](Context& cx) -> Poll<IoResult<std::size_t>> {
      ++out.polls;
      const std::span<std::uint8_t> bufs[1] = {buf};
      return s->poll_recv(cx, bufs, meta);
    };
    auto r = co_await poll_fn(std::move(poll));
    // A success can only be the peer's closing datagram. An error is noted and the receive starts
    // again, because it does not end the socket.
    if (r) break;
    out.errors.push_back(r.error());
  }
  // The closing datagram is sent after the last count, so the number is final here.
  out.sent = sent->load();
  co_return out;
}

TEST(UdpSocket, PortUnreachableIsTheErrorOfOneReceive) {
  struct Case {
    const char* name;
    Family family;
    const char* to;
  };
  const Case cases[] = {
      {"IPv4", Family::V4, "127.0.0.1"},
      {"IPv6", Family::V6Only, "::1"},
      {"IPv4 on a dual-stack socket", Family::DualStack, "127.0.0.1"},
  };
  auto rt = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(*rt, [&]() -> Future {
      DefaultRuntime d;
      auto s = d.wrap_udp_socket(udp_socket(c.family)).value();
      auto peer = d.wrap_udp_socket(udp_socket(family_of(c.to))).value();
      // The address comes from the table and only the port from the socket, because the dual-stack
      // socket's own local address is the wildcard.
      const SocketAddr s_addr = addr(c.to, s->local_addr().value().port);
      const auto seen = co_await errors_before_a_datagram(s, s_addr, peer, c.to, 1);
      EXPECT_EQ(seen.sent, 1);
      CO_ASSERT_EQ(seen.errors.size(), 1u);
      EXPECT_EQ(seen.errors[0].kind, IoErrorKind::ConnectionRefused);
      EXPECT_EQ(seen.errors[0].os_code, ECONNREFUSED);
    });
  }
}

// Each ICMP error wakes a waiting receive about once: the queued error is taken, so the
// readiness wait does not fire again and again for it.
TEST(UdpSocket, AWaitingReceiveDoesNotSpinOnIcmpErrors) {
  auto rt = make_runtime();
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    auto s = d.wrap_udp_socket(udp_socket(Family::V4)).value();
    auto peer = d.wrap_udp_socket(udp_socket(Family::V4)).value();
    const auto seen =
        co_await errors_before_a_datagram(s, s->local_addr().value(), peer, "127.0.0.1", 3);
    const int errors = static_cast<int>(seen.errors.size());
    EXPECT_GT(errors, 0);
    // One error for each datagram sent: none is lost and none is reported twice.
    EXPECT_EQ(errors, seen.sent);
    // A first poll and one wake-up per receive, with room for a spurious wake-up each.
    EXPECT_LE(seen.polls, 3 * (errors + 1));
  });
}

// While a receive waits, polling again with the same waker makes no system call; the
// datagram that comes still wakes it and is read, and another waker reads at once.
TEST(UdpSocket, AWaitingReceiveIsPolledAgainWithoutASystemCall) {
  auto rt = make_runtime();
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    auto s = d.wrap_udp_socket(udp_socket(Family::V4)).value();
    auto peer = d.wrap_udp_socket(udp_socket(Family::V4)).value();
    std::vector<std::uint8_t> storage(2048);
    const std::span<std::uint8_t> bufs[1] = {storage};
    RecvMeta metas[1];
    auto parker = std::make_shared<runtime::detail::Parker>();
    // The parker's waker stands for a waiting task, and park() below resumes this coroutine once
    // that waker has been called.
    Context cx{parker->waker()};
    // The queue is empty, so this first poll reads, finds nothing and leaves the waker registered.
    // The polls in the loop below find that wait in place.
    CO_ASSERT_TRUE(!s->poll_recv(cx, bufs, metas).has_value());
    const auto calls = udp_call_counts().recvmsg.load();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(s->poll_recv(cx, bufs, metas).has_value());
    EXPECT_EQ(udp_call_counts().recvmsg.load(), calls);
    Context other{runtime::Waker([] {})};
    EXPECT_FALSE(s->poll_recv(other, bufs, metas).has_value());
    // A waker not seen before cannot rely on the earlier wait, so the socket is read once more:
    // exactly one more call.
    EXPECT_EQ(udp_call_counts().recvmsg.load(), calls + 1);
    // The wait is this waker's again.
    EXPECT_FALSE(s->poll_recv(cx, bufs, metas).has_value());

    const std::uint8_t one[] = {7};
    CO_ASSERT_TRUE((co_await peer->send_to(one, s->local_addr().value())).has_value());
    // Returns only if the datagram calls the parker's waker, which shows that neither the repeated
    // polls nor the other waker's turn lost the registration.
    co_await parker->park(boost::asio::use_awaitable);
    auto got = s->poll_recv(cx, bufs, metas);
    CO_ASSERT_TRUE(got.has_value() && got->has_value());
    // This is the number of messages, not of bytes; the byte itself is checked in the buffer.
    EXPECT_EQ(**got, 1u);
    EXPECT_EQ(storage[0], 7);
  });
}

// A detached task waiting on a socket only it holds is woken by nothing: shutdown must
// still free its frame and the socket (it used to keep both, and the runtime, for good).
TEST(UdpSocket, ADetachedTaskWaitingOnItsOwnSocketIsFreedAtShutdown) {
  auto rt = AsyncRuntime::build().value();
  ASSERT_TRUE(rt->start_workers(1, "park").has_value());
  // Weak pointers watch the runtime and the task's frame without keeping either alive.
  std::weak_ptr<AsyncRuntime> runtime_left = rt;
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> frame_left = sentinel;
  std::atomic<bool> waiting{false};
  auto body = [](std::shared_ptr<int> keep, std::atomic<bool>& waiting) -> Future {
    DefaultRuntime d;
    auto socket = d.wrap_udp_socket(bound(SOCK_DGRAM, "127.0.0.1")).value();
    std::array<std::uint8_t, 16> buf{};
    waiting = true;
    (void)co_await socket->recv_from(buf);
    (void)keep;
  };
  // The sentinel is moved in, so the frame ends up with the only strong reference and frame_left
  // expires exactly when the frame is destroyed.
  detail::spawn_task(*rt, body(std::move(sentinel), waiting))->detach();
  ASSERT_TRUE(runtime::testing::eventually([&] { return waiting.load(); }));
  // The flag is set just before the receive starts, so a short sleep is needed for the task to be
  // waiting in it.
  std::this_thread::sleep_for(20ms);  // parked inside recv_from
  rt->shutdown();
  // Drops the test's own reference. If the runtime then still lives, something left over from the
  // task or the socket is holding it.
  rt.reset();
  EXPECT_TRUE(frame_left.expired());
  EXPECT_TRUE(runtime_left.expired());
}

}  // namespace
}  // namespace peerlink::runtime::defaults
