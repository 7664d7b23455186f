// SCTP over DTLS between two in-process endpoints: channels opened by either role with
// DCEP or negotiated, large messages over many DATA chunks, text and empty messages,
// close by stream reset and reuse of the id, size limits and the inbound cap.
#include <atomic>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "link.hpp"

namespace peerlink::sctp::test {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

TEST(SctpAssociation, EstablishesWithTheStreamCountAndWakesItsOwner) {
  Link link;
  std::atomic<int> wakes{0};
  link.server.assoc.set_wake([&] { ++wakes; });
  EXPECT_EQ(link.client.assoc.max_channels(), std::nullopt);
  ASSERT_TRUE(link.establish());
  EXPECT_GT(wakes.load(), 0);
  EXPECT_EQ(link.client.assoc.max_channels(), MAX_STREAMS);
  EXPECT_EQ(link.server.all<Established>().at(0).max_channels, MAX_STREAMS);
}

// Which side opens, with which options: the peer sees the same channel, and a message
// over many DATA chunks comes back intact.
struct OpenCase {
  const char* name;
  bool client_opens;
  ChannelOptions options;
};

const OpenCase OPEN_CASES[] = {
    {"ClientReliable", true, {.label = "chat", .protocol = "zarnu"}},
    {"ServerReliable", false, {.label = "files"}},
    {"ClientUnorderedRexmit", true, {.label = "u", .ordered = false, .max_retransmits = 0}},
    {"ServerTimed", false, {.label = "t", .max_packet_life_time = 500}},
};

class SctpChannelOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(SctpChannelOpen, PeerSeesTheChannelAndEchoesALargeMessage) {
  const auto& c = GetParam();
  Link link;
  ASSERT_TRUE(link.establish());
  Side& opener = c.client_opens ? link.client : link.server;
  Side& peer = c.client_opens ? link.server : link.client;
  const auto sid = opener.assoc.open_channel(c.options, link.now()).value();
  EXPECT_EQ(sid % 2, c.client_opens ? 0 : 1);
  ASSERT_TRUE(link.run_until([&] { return !peer.all<ChannelOpened>().empty(); }));
  const auto opened = peer.all<ChannelOpened>().front();
  EXPECT_EQ(opened.stream_id, sid);
  EXPECT_EQ(opened.options, c.options);
  EXPECT_EQ(opener.all<ChannelOpen>().at(0).stream_id, sid);

  // A reliable channel carries 200 kB; a partly reliable one only a small message.
  const bool reliable = !c.options.max_retransmits && !c.options.max_packet_life_time;
  const auto big = pattern(reliable ? 200'000 : 1000);
  opener.assoc.set_remote_max_message_size(0);
  ASSERT_TRUE(opener.assoc.send(sid, false, big, link.now()));
  ASSERT_TRUE(link.run_until([&] { return !peer.all<ChannelMessage>().empty(); }));
  const auto got = peer.all<ChannelMessage>().front();
  EXPECT_EQ(got.stream_id, sid);
  EXPECT_FALSE(got.is_string);
  ASSERT_EQ(got.data, big);

  peer.assoc.set_remote_max_message_size(0);
  ASSERT_TRUE(peer.assoc.send(sid, false, got.data, link.now()));
  ASSERT_TRUE(link.run_until([&] { return !opener.all<ChannelMessage>().empty(); }));
  EXPECT_EQ(opener.all<ChannelMessage>().front().data, big);
  EXPECT_EQ(opener.assoc.buffered_amount(sid), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SctpChannelOpen, ::testing::ValuesIn(OPEN_CASES),
                         [](const auto& info) { return info.param.name; });

TEST(SctpChannelMessages, TextBinaryAndEmptyKeepTheirKind) {
  Link link;
  ASSERT_TRUE(link.establish());
  const auto sid = link.client.assoc.open_channel({.label = "m"}, link.now()).value();
  struct M {
    bool is_string;
    std::vector<std::uint8_t> data;
  };
  const std::vector<M> messages = {{true, {'h', 'i'}}, {false, {0, 1, 2}}, {true, {}}, {false, {}}};
  for (const auto& m : messages)
    ASSERT_TRUE(link.client.assoc.send(sid, m.is_string, m.data, link.now()));
  ASSERT_TRUE(link.run_until([&] { return link.server.all<ChannelMessage>().size() == 4; }));
  const auto got = link.server.all<ChannelMessage>();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(got[i].is_string, messages[i].is_string) << i;
    EXPECT_EQ(got[i].data, messages[i].data) << i;
  }
}

TEST(SctpChannelMessages, NegotiatedChannelsNeedNoHandshake) {
  Link link;
  ASSERT_TRUE(link.establish());
  const ChannelOptions options{.label = "n", .negotiated_id = 3};
  ASSERT_EQ(link.client.assoc.open_channel(options, link.now()).value(), 3);
  ASSERT_EQ(link.server.assoc.open_channel(options, link.now()).value(), 3);
  EXPECT_EQ(link.client.assoc.open_channel(options, link.now()).error().kind,
            ErrorKind::StreamInUse);
  ASSERT_TRUE(link.client.assoc.send(3, true, std::vector<std::uint8_t>{'a'}, link.now()));
  ASSERT_TRUE(link.server.assoc.send(3, true, std::vector<std::uint8_t>{'b'}, link.now()));
  ASSERT_TRUE(link.run_until([&] {
    return !link.server.all<ChannelMessage>().empty() && !link.client.all<ChannelMessage>().empty();
  }));
  EXPECT_TRUE(link.server.all<ChannelOpened>().empty());
  EXPECT_EQ(link.server.all<ChannelMessage>().front().data, std::vector<std::uint8_t>{'a'});
  EXPECT_EQ(link.client.all<ChannelMessage>().front().data, std::vector<std::uint8_t>{'b'});
}

TEST(SctpChannelMessages, OpenedBeforeTheAssociationIsUp) {
  Link link;
  const auto sid = link.client.assoc.open_channel({.label = "early"}, link.now()).value();
  EXPECT_EQ(link.client.assoc.channel_state(sid), ChannelState::Connecting);
  EXPECT_EQ(link.client.assoc.send(sid, false, std::vector<std::uint8_t>{1}, link.now())
                .error()
                .message(),
            "data channel is not open yet");
  ASSERT_TRUE(link.run_until([&] { return !link.server.all<ChannelOpened>().empty(); }));
  EXPECT_EQ(link.client.assoc.channel_state(sid), ChannelState::Open);
  EXPECT_EQ(link.server.all<ChannelOpened>().front().options.label, "early");
}

// Close by either side: both directions are reset, both sides see Closed, and the id
// serves the next channel.
class SctpChannelClose : public ::testing::TestWithParam<bool> {};

TEST_P(SctpChannelClose, ResetsBothWaysAndTheIdIsReused) {
  const bool opener_closes = GetParam();
  Link link;
  ASSERT_TRUE(link.establish());
  const auto sid = link.client.assoc.open_channel({.label = "a"}, link.now()).value();
  ASSERT_TRUE(link.run_until([&] { return !link.server.all<ChannelOpened>().empty(); }));
  Side& closer = opener_closes ? link.client : link.server;
  Side& other = opener_closes ? link.server : link.client;
  // Sent just before the close: the reset waits for it.
  ASSERT_TRUE(closer.assoc.send(sid, true, std::vector<std::uint8_t>{'x'}, link.now()));
  ASSERT_TRUE(closer.assoc.close_channel(sid));
  EXPECT_EQ(closer.assoc.channel_state(sid), ChannelState::Closing);
  EXPECT_EQ(
      closer.assoc.send(sid, true, std::vector<std::uint8_t>{'y'}, link.now()).error().message(),
      "data channel closed");
  ASSERT_TRUE(link.run_until([&] {
    return !link.client.all<ChannelClosed>().empty() && !link.server.all<ChannelClosed>().empty();
  }));
  EXPECT_EQ(link.client.assoc.channel_state(sid), std::nullopt);
  EXPECT_EQ(link.server.assoc.channel_state(sid), std::nullopt);
  ASSERT_EQ(other.all<ChannelMessage>().size(), 1u);
  EXPECT_TRUE(closer.assoc.close_channel(sid));  // closing again is harmless

  const auto again = link.client.assoc.open_channel({.label = "b"}, link.now()).value();
  EXPECT_EQ(again, sid);
  ASSERT_TRUE(link.run_until([&] { return link.server.all<ChannelOpened>().size() == 2; }));
  EXPECT_EQ(link.server.all<ChannelOpened>().back().options.label, "b");
  ASSERT_TRUE(link.client.assoc.send(again, true, std::vector<std::uint8_t>{'z'}, link.now()));
  const auto before = link.server.all<ChannelMessage>().size();
  ASSERT_TRUE(
      link.run_until([&] { return link.server.all<ChannelMessage>().size() == before + 1; }));
  EXPECT_EQ(link.server.all<ChannelMessage>().back().data, std::vector<std::uint8_t>{'z'});
}

INSTANTIATE_TEST_SUITE_P(Closer, SctpChannelClose, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Opener" : "Peer"; });

TEST(SctpLimits, SendsLargerThanThePeersMaximumAreRefused) {
  struct Case {
    std::optional<std::uint64_t> remote;
    std::size_t ok;
    std::size_t refused;
  };
  const Case cases[] = {
      {std::nullopt, 65536, 65537},
      {1000, 1000, 1001},
      {0, 1 << 20, SEND_BUFFER + 1},  // no limit of the peer's: our send buffer bounds it
  };
  Link link;
  ASSERT_TRUE(link.establish());
  const auto sid = link.client.assoc.open_channel({.label = "l"}, link.now()).value();
  for (const auto& c : cases) {
    link.client.assoc.set_remote_max_message_size(c.remote);
    EXPECT_TRUE(link.client.assoc.send(sid, false, std::vector<std::uint8_t>(c.ok), link.now()));
    auto r = link.client.assoc.send(sid, false, std::vector<std::uint8_t>(c.refused), link.now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "outbound packet larger than maximum message size");
  }
}

TEST(SctpLimits, AnInboundMessageBeyondOurMaximumClosesItsChannel) {
  LogCapture logs;
  Link link;
  ASSERT_TRUE(link.establish());
  const auto sid = link.client.assoc.open_channel({.label = "big"}, link.now()).value();
  const auto other = link.client.assoc.open_channel({.label = "small"}, link.now()).value();
  ASSERT_TRUE(link.run_until([&] { return link.server.all<ChannelOpened>().size() == 2; }));
  link.client.assoc.set_remote_max_message_size(0);  // a peer that ignores our limit
  ASSERT_TRUE(link.client.assoc.send(sid, false, pattern(MAX_MESSAGE_SIZE + 1), link.now()));
  ASSERT_TRUE(link.client.assoc.send(other, false, pattern(10), link.now()));
  ASSERT_TRUE(link.run_until([&] {
    return !link.client.all<ChannelClosed>().empty() && !link.server.all<ChannelMessage>().empty();
  }));
  EXPECT_EQ(link.client.all<ChannelClosed>().front().stream_id, sid);
  for (const auto& m : link.server.all<ChannelMessage>()) EXPECT_EQ(m.stream_id, other);
  EXPECT_TRUE(logs.contains("WARN peerlink::sctp: data channel message larger than 262144 bytes"));
  EXPECT_EQ(link.server.assoc.inbound_held(), 0u);
  EXPECT_EQ(link.server.assoc.state(), AssociationState::Connected);
}

// A peer that floods a reader that does not read: what we hold stays under the cap, the
// peer's data waits in its own queue, and everything arrives once the reader reads.
TEST(SctpFlood, HeldBytesStayCappedAndReadingResumes) {
  Link link;
  ASSERT_TRUE(link.establish());
  link.server.auto_release = false;
  const auto sid = link.client.assoc.open_channel({.label = "flood"}, link.now()).value();
  ASSERT_TRUE(link.run_until([&] { return !link.server.all<ChannelOpened>().empty(); }));
  constexpr std::size_t MESSAGES = 96;
  constexpr std::size_t SIZE = 60'000;
  for (std::size_t i = 0; i < MESSAGES; ++i) {
    ASSERT_TRUE(link.client.assoc.send(sid, false, pattern(SIZE, static_cast<std::uint8_t>(i)),
                                       link.now()));
  }
  std::size_t peak = 0;
  for (int i = 0; i < 300; ++i) {
    link.run_for(10ms);
    peak = std::max(peak, link.server.assoc.inbound_held());
  }
  EXPECT_LE(peak, MAX_INBOUND_HELD + SIZE);
  EXPECT_GE(peak, MAX_INBOUND_HELD);
  EXPECT_LT(link.server.all<ChannelMessage>().size(), MESSAGES);
  EXPECT_GT(link.client.assoc.buffered_amount(sid), 0u);  // the sender waits

  std::size_t taken = 0;
  ASSERT_TRUE(link.run_until(
      [&] {
        const auto got = link.server.all<ChannelMessage>();
        for (; taken < got.size(); ++taken) {
          link.server.assoc.release_inbound(got[taken].data.size(), link.now());
        }
        return got.size() == MESSAGES;
      },
      20000ms));
  const auto got = link.server.all<ChannelMessage>();
  for (std::size_t i = 0; i < MESSAGES; ++i) {
    ASSERT_EQ(got[i].data, pattern(SIZE, static_cast<std::uint8_t>(i))) << i;
  }
  EXPECT_EQ(link.client.assoc.buffered_amount(sid), 0u);
}

TEST(SctpAssociation, ShutdownEndsBothSides) {
  Link link;
  ASSERT_TRUE(link.establish());
  const auto sid = link.client.assoc.open_channel({.label = "s"}, link.now()).value();
  ASSERT_TRUE(link.run_until([&] { return !link.server.all<ChannelOpened>().empty(); }));
  link.client.assoc.close(link.now());
  ASSERT_TRUE(link.run_until([&] {
    return link.client.assoc.state() == AssociationState::Closed &&
           link.server.assoc.state() == AssociationState::Closed;
  }));
  EXPECT_FALSE(link.server.all<AssociationEnded>().empty());
  EXPECT_EQ(
      link.client.assoc.send(sid, false, std::vector<std::uint8_t>{1}, link.now()).error().kind,
      ErrorKind::ChannelClosed);
  EXPECT_EQ(link.client.assoc.open_channel({}, link.now()).error().kind,
            ErrorKind::AssociationClosed);
}

// Links driven on their own threads at once: usrsctp's timers and output callbacks run
// for every association from whichever thread calls, and each packet still reaches its
// own association's outbox.
TEST(SctpThreads, LinksOnSeveralThreadsKeepTheirPacketsApart) {
  constexpr int LINKS = 3;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < LINKS; ++t) {
    threads.emplace_back([t, &ok] {
      Link link;
      if (!link.establish()) return;
      const auto sid = link.client.assoc.open_channel({.label = std::to_string(t)}, link.now());
      if (!sid) return;
      for (int i = 0; i < 20; ++i) {
        if (!link.client.assoc.send(*sid, false, pattern(3000, static_cast<std::uint8_t>(t)),
                                    link.now())) {
          return;
        }
      }
      if (!link.run_until([&] { return link.server.all<ChannelMessage>().size() == 20; })) return;
      for (const auto& m : link.server.all<ChannelMessage>()) {
        if (m.data != pattern(3000, static_cast<std::uint8_t>(t))) return;
      }
      if (link.server.all<ChannelOpened>().at(0).options.label != std::to_string(t)) return;
      ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), LINKS);
}

// Over a lossy path a reliable channel still delivers everything in order, while one
// that allows no retransmission gives up lost messages and keeps going.
TEST(SctpReliability, LossCostsOnlyThePartlyReliableChannel) {
  Link link;
  ASSERT_TRUE(link.establish());
  const auto reliable = link.client.assoc.open_channel({.label = "r"}, link.now()).value();
  const auto lossy =
      link.client.assoc
          .open_channel({.label = "u", .ordered = false, .max_retransmits = 0}, link.now())
          .value();
  ASSERT_TRUE(link.run_until([&] { return link.server.all<ChannelOpened>().size() == 2; }));
  int sent = 0;
  link.drop = [&](bool from_client) { return from_client && ++sent % 4 == 0; };
  constexpr std::size_t N = 40;
  for (std::size_t i = 0; i < N; ++i) {
    const auto body = pattern(1000, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(link.client.assoc.send(reliable, false, body, link.now()));
    ASSERT_TRUE(link.client.assoc.send(lossy, false, body, link.now()));
  }
  auto count = [&](std::uint16_t sid) {
    std::size_t n = 0;
    for (const auto& m : link.server.all<ChannelMessage>()) n += m.stream_id == sid;
    return n;
  };
  ASSERT_TRUE(link.run_until([&] { return count(reliable) == N; }, 60000ms));
  std::size_t i = 0;
  for (const auto& m : link.server.all<ChannelMessage>()) {
    if (m.stream_id == reliable) {
      EXPECT_EQ(m.data, pattern(1000, static_cast<std::uint8_t>(i++)));
    }
  }
  link.run_for(5000ms);
  const std::size_t lossy_got = count(lossy);
  EXPECT_LT(lossy_got, N);
  EXPECT_GT(lossy_got, 0u);

  link.drop = nullptr;
  ASSERT_TRUE(
      link.client.assoc.send(lossy, true, std::vector<std::uint8_t>{'e', 'n', 'd'}, link.now()));
  ASSERT_TRUE(link.run_until([&] { return count(lossy) == lossy_got + 1; }));
  EXPECT_EQ(link.client.assoc.buffered_amount(reliable), 0u);
  EXPECT_EQ(link.client.assoc.buffered_amount(lossy), 0u);
}

}  // namespace
}  // namespace peerlink::sctp::test
