// The outbound flush over a socket that records: offload batches by the rules of the
// batch table, the resend of a failed offload send, parking on an unreachable network,
// a closed port's refusal taken calmly.
#include <gtest/gtest.h>

#include "driver_support.hpp"

namespace peerlink::driver_test {
namespace {

using pc::driver::OutboundSockets;

// Feeds lists of datagrams through OutboundSockets into a RecordingSocket and compares what the
// socket saw with what was expected. The small builders make the lists, flush() runs one list to
// its end on a runtime of its own, and the recorded sends come back as Send values. What a failed
// send switches off stays in the OutboundSockets from one flush to the next until reset(), and the
// socket keeps its records until clear(), so a test with several flushes depends on the order of
// those calls.
TaggedDatagram datagram(std::size_t len, SocketAddr from = addr("10.0.0.1:5000"),
                        SocketAddr to = addr("10.0.0.2:6000"),
                        std::optional<proto::EcnCodepoint> ecn = std::nullopt) {
  return TaggedDatagram{Instant{},
                        {from, to, proto::TransportProtocol::Udp, ecn},
                        std::vector<std::uint8_t>(len, 0xAB)};
}

// Addresses and ECN are the same throughout, so the lengths alone decide how the list is batched.
std::vector<TaggedDatagram> sized(std::vector<std::size_t> lengths) {
  std::vector<TaggedDatagram> out;
  for (auto n : lengths) out.push_back(datagram(n));
  return out;
}

// The parentheses matter: braces would make a list of the two numbers instead of `count` copies of
// `len`.
std::vector<TaggedDatagram> repeated(std::size_t count, std::size_t len = 1200) {
  return sized(std::vector<std::size_t>(count, len));
}

// One send as the socket saw it: bytes and segment size (0: a single datagram).
struct Send {
  std::size_t bytes;
  std::size_t segment;
  bool operator==(const Send&) const = default;
};
// gtest finds this by argument lookup and prints readable sends when a comparison fails, instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const Send& s) {
  return out << "{" << s.bytes << " bytes, segment " << s.segment << "}";
}

// Returns everything the socket has recorded so far, not just this call's sends, so a second flush
// on a socket that has already sent needs clear() first.
std::vector<Send> flush(OutboundSockets& out, std::vector<TaggedDatagram> list,
                        RecordingSocket& socket) {
  auto rt = runtime::testing::make_runtime();
  runtime::testing::run(*rt, [&]() -> asio::awaitable<void> {
    auto direct = [](const TaggedDatagram&) { return false; };
    // The datagram is taken by value and so lives in the coroutine's frame until send_udp is done
    // with it.
    auto route = [&out](TaggedDatagram d) -> asio::awaitable<pc::driver::SendResult> {
      co_return co_await out.send_udp(d);
    };
    co_await out.send_core_datagrams(std::move(list), direct, route);
  });
  std::vector<Send> sends;
  // A send without a segment size is stored as 0, which the expected lists use for a datagram sent
  // alone.
  for (const auto& t : socket.sent()) sends.push_back({t.bytes, t.segment_size.value_or(0)});
  return sends;
}

struct BatchRow {
  std::string name;
  // Handed to the RecordingSocket as its limit; 1 stands for a socket without offload.
  std::size_t max_segments;
  std::vector<TaggedDatagram> list;
  std::vector<Send> expected;
};

TEST(DriverFlush, BatchesByTheTable) {
  auto singles = [](std::size_t n, std::size_t len = 1200) {
    return std::vector<Send>(n, Send{len, 0});
  };
  std::vector<BatchRow> rows;
  rows.push_back(
      {"twenty of 1200 with 64 segments: one GSO send", 64, repeated(20), {{24'000, 1200}}});
  rows.push_back({"ten with 64 segments: below 16, singly", 64, repeated(10), singles(10)});
  {
    // A full batch of 4 goes out as one send although 4 is below the 16 of the row before; the
    // last two do not fill a batch and go singly.
    std::vector<Send> e{{4800, 1200}, {4800, 1200}, {1200, 0}, {1200, 0}};
    rows.push_back({"ten with 4 segments: 4, 4, then two singly", 4, repeated(10), e});
  }
  // The first three could form a run, but three are fewer than 16, so all four go singly and in
  // list order.
  rows.push_back({"1200 1200 800 1200: the short one closes the batch",
                  64,
                  sized({1200, 1200, 800, 1200}),
                  {{1200, 0}, {1200, 0}, {800, 0}, {1200, 0}}});
  {
    // 54 * 1200 is 64,800 and still fits; a 55th would make 66,000. The two left over are too few
    // for another batch.
    std::vector<Send> e{{54 * 1200, 1200}, {1200, 0}, {1200, 0}};
    rows.push_back({"fifty-six: 54 fit in 65,535 bytes, then two singly", 64, repeated(56), e});
  }
  {
    // Sixteen equal datagrams would be enough for a batch. The mark on index 8 leaves runs of 8, 1
    // and 7, each too short.
    auto list = repeated(16);
    list[8].transport.ecn = proto::EcnCodepoint::Ect0;
    rows.push_back({"an ECN change splits the run", 64, std::move(list), singles(16)});
  }
  rows.push_back({"an empty payload goes alone", 64, sized({0}), {{0, 0}}});
  rows.push_back({"a socket without offload sends singly", 1, repeated(20), singles(20)});
  {
    // 64 * 100 is only 6,400 bytes, so here the segment count closes the batch and not the size.
    std::vector<Send> e{{64 * 100, 100}, {100, 0}};
    rows.push_back({"at most 64 in a batch", 64, repeated(65, 100), e});
  }
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new socket and a new OutboundSockets for each row, so that no row inherits records or
    // disabled offload from the one before.
    auto socket = std::make_shared<RecordingSocket>(addr("10.0.0.1:5000"), row.max_segments);
    OutboundSockets out;
    // The key has to equal the default source address of datagram(), since the socket is looked up
    // by it.
    out.udp_sockets[addr("10.0.0.1:5000")] = socket;
    EXPECT_EQ(flush(out, std::move(row.list), *socket), row.expected);
  }
}

// The batch of 20 fails once as a whole and is logged once, then its datagrams follow one by one,
// so none is lost.
TEST(DriverFlush, FailedOffloadResendsSinglyAndStaysOffUntilTheNextBind) {
  LogCapture logs;
  auto socket = std::make_shared<RecordingSocket>(addr("10.0.0.1:5000"), 64);
  socket->fail_gso(true);
  OutboundSockets out;
  out.udp_sockets[addr("10.0.0.1:5000")] = socket;

  EXPECT_EQ(flush(out, repeated(20), *socket), std::vector<Send>(20, Send{1200, 0}));
  EXPECT_EQ(socket->failures(), 1u);
  EXPECT_EQ(logs.count("Failed to GSO-send 20 datagrams to 10.0.0.2:6000 from 10.0.0.1:5000"), 1u);

  // Offload stays off on that socket: no further failed attempt.
  socket->clear();
  EXPECT_EQ(flush(out, repeated(20), *socket), std::vector<Send>(20, Send{1200, 0}));
  EXPECT_EQ(socket->failures(), 1u);

  // A new bind allows it again.
  out.reset();
  // reset() only lifts the ban; the socket must also accept offload again, or the batch would fail
  // once more. The socket is not registered anew, so reset() has to leave udp_sockets in place.
  socket->fail_gso(false);
  socket->clear();
  EXPECT_EQ(flush(out, repeated(20), *socket), (std::vector<Send>{{24'000, 1200}}));
}

TEST(DriverFlush, UnreachableNetworkParksTheSocketUntilTheNextBind) {
  LogCapture logs;
  auto socket = std::make_shared<RecordingSocket>(addr("10.0.0.1:5000"), 64);
  // The error stays for later sends too, until fail_with(0) below.
  socket->fail_with(ENETUNREACH);
  OutboundSockets out;
  out.udp_sockets[addr("10.0.0.1:5000")] = socket;

  (void)flush(out, repeated(3), *socket);
  EXPECT_EQ(socket->failures(), 1u);  // the rest of the batch is cut
  EXPECT_EQ(logs.count("Parking socket 10.0.0.1:5000"), 1u);
  (void)flush(out, repeated(3), *socket);
  EXPECT_EQ(socket->failures(), 1u);  // dropped without a send or a line
  // The shorter text also matches a parking line for another address, so the second flush must
  // have added none at all.
  EXPECT_EQ(logs.count("Parking socket"), 1u);

  out.reset();
  socket->fail_with(0);
  // Nothing had gone out before, so the two records both belong to this flush.
  EXPECT_EQ(flush(out, repeated(2), *socket).size(), 2u);
}

// A closed port's ICMP report comes back as the error of the next send: a debug line,
// that datagram sent again, the offload kept.
TEST(DriverFlush, ARefusedSendIsADebugLineAndTheDatagramGoesOutAgain) {
  struct Case {
    const char* name;
    std::size_t datagrams;
    std::vector<Send> expected;
  };
  const Case cases[] = {
      {"singly", 2, {{1200, 0}, {1200, 0}}},
      {"an offload batch", 20, {{24'000, 1200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto socket = std::make_shared<RecordingSocket>(addr("10.0.0.1:5000"), 64);
    // Only one send fails; the repeat of the same datagram or batch succeeds, which is why the
    // expected lists are complete.
    socket->fail_next_with(ECONNREFUSED);
    OutboundSockets out;
    out.udp_sockets[addr("10.0.0.1:5000")] = socket;
    EXPECT_EQ(flush(out, repeated(c.datagrams), *socket), c.expected);
    EXPECT_EQ(socket->failures(), 1u);
    for (const auto& line : logs.lines()) EXPECT_NE(line.level, log::Level::Error) << line.message;
    EXPECT_EQ(logs.count("(os error 111)"), 1u);
    // A refusal says something about the peer's port, not about the local socket or its offload,
    // so neither set may gain an entry.
    EXPECT_TRUE(out.gso_disabled.empty());
    EXPECT_TRUE(out.parked_sockets.empty());
  }
  // Refused again at once: a debug line per attempt, no error line, and nothing sent.
  LogCapture logs;
  auto socket = std::make_shared<RecordingSocket>(addr("10.0.0.1:5000"), 64);
  socket->fail_with(ECONNREFUSED);
  OutboundSockets out;
  out.udp_sockets[addr("10.0.0.1:5000")] = socket;
  EXPECT_TRUE(flush(out, repeated(1), *socket).empty());
  // Two lines are the first attempt and a single repeat: a peer that keeps refusing must not hold
  // the flush in a loop.
  EXPECT_EQ(logs.count("Failed to write packet to 10.0.0.2:6000 from 10.0.0.1:5000: "), 2u);
  for (const auto& line : logs.lines()) EXPECT_NE(line.level, log::Level::Error) << line.message;
}

TEST(DriverFlush, RoutesMdnsAndUnknownSourcesWithoutError) {
  LogCapture logs;
  OutboundSockets out;
  auto rt = runtime::testing::make_runtime();
  runtime::testing::run(*rt, [&]() -> asio::awaitable<void> {
    const auto to_mdns = datagram(10, addr("10.0.0.1:5000"), addr("224.0.0.251:5353"));
    // The source has no socket either, yet the mDNS line is the one expected: the destination is
    // judged before the source is looked up.
    auto mdns = co_await out.send_udp(to_mdns);
    EXPECT_TRUE(mdns.has_value());
    const auto unknown = datagram(10, addr("10.0.0.9:5000"));
    auto none = co_await out.send_udp(unknown);
    // A dropped datagram still counts as a successful result, so the caller does not treat it as a
    // send error.
    EXPECT_TRUE(none.has_value());
  });
  EXPECT_EQ(logs.count("None mDNS socket, drop the packet to 224.0.0.251:5353 from 10.0.0.1:5000"),
            1u);
  EXPECT_EQ(logs.count("None tcp/udp socket, drop the packet to 10.0.0.2:6000 from "
                       "10.0.0.9:5000 for UDP"),
            1u);
}

TEST(DriverFlush, UnreachableErrorTexts) {
  // The numbers are the Windows and Linux codes for an unreachable network or host. The text with
  // a bare "x" shows that the number decides, not the wording.
  for (std::string_view text :
       {"(os error 10051)", "x (os error 10065)", "Network is unreachable (os error 101)",
        "No route to host (os error 113)"})
    EXPECT_TRUE(pc::driver::is_unreachable_send_error(text)) << text;
  EXPECT_FALSE(pc::driver::is_unreachable_send_error("Connection refused (os error 111)"));
  EXPECT_TRUE(pc::driver::is_refused_send_error("Connection refused (os error 111)"));
  // Windows reports a closed UDP port as a connection reset, 10054. The two checks must stay
  // apart: unreachable parks the socket, refused sends again.
  EXPECT_TRUE(pc::driver::is_refused_send_error("x (os error 10054)"));
  EXPECT_FALSE(pc::driver::is_refused_send_error("No route to host (os error 113)"));
}

}  // namespace
}  // namespace peerlink::driver_test
