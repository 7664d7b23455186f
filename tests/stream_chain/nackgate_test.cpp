#include "stream/chain/nackgate.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "packets.hpp"

namespace zarnu::stream::chain::nackgate {
namespace {

using namespace zarnu::stream::test;

constexpr std::uint32_t VIDEO = 0x1000;
constexpr std::uint32_t SOUND = 0x2000;
constexpr std::uint32_t FOREIGN = 0x9999;

struct Gate {
  std::shared_ptr<std::atomic<float>> cell = std::make_shared<std::atomic<float>>(0.0f);
  NackGate gate;
  explicit Gate(bool enabled = true) : gate(cell, {VIDEO, SOUND}, enabled) {}

  // The numbers of each NACK that comes out of reading `packets` at `ms`.
  std::vector<std::vector<std::uint16_t>> read(pi::RtcpCompound packets, std::int64_t ms) {
    EXPECT_TRUE(gate.handle_read(compound(std::move(packets), at_ms(ms))));
    std::vector<std::vector<std::uint16_t>> out;
    for (auto& p : drain_reads(gate)) {
      for (const auto& entry : *p.rtcp()) {
        if (const auto* n = std::get_if<rtcp::TransportLayerNack>(&entry)) {
          out.push_back(n->sequence_numbers());
        }
      }
    }
    return out;
  }
  void send(std::uint32_t ssrc, std::uint16_t seq, std::int64_t ms) {
    EXPECT_TRUE(gate.handle_write(rtp(ssrc, seq, at_ms(ms))));
    EXPECT_EQ(drain_writes(gate).size(), 1u);
  }
};

TEST(NackGate, ARepeatedRequestPassesOncePerHundredMilliseconds) {
  Gate g;
  std::vector<std::int64_t> through;
  for (std::int64_t ms = 0; ms <= 280; ms += 40) {
    if (!g.read({nack(VIDEO, {500})}, ms).empty()) through.push_back(ms);
  }
  EXPECT_EQ(through, (std::vector<std::int64_t>{0, 120, 240}));
  // The passes at 0 and 120 have expired; the one at 240 is all that is held.
  EXPECT_EQ(g.gate.held(), 1u);
  EXPECT_EQ(g.gate.passed(), 3u);
}

TEST(NackGate, TheHoldEndsAtExactlyOneHundredMilliseconds) {
  Gate g;
  EXPECT_EQ(g.read({nack(VIDEO, {7})}, 0).size(), 1u);
  EXPECT_TRUE(g.read({nack(VIDEO, {7})}, 99).empty());
  EXPECT_EQ(g.read({nack(VIDEO, {7})}, 100).size(), 1u);
}

TEST(NackGate, APartlySuppressedRequestIsRepackedWithTheRest) {
  Gate g;
  ASSERT_EQ(g.read({nack(VIDEO, {100, 102, 104, 106})}, 0).size(), 1u);

  ASSERT_TRUE(g.gate.handle_read(compound(
      {nack(VIDEO, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, 4242)}, at_ms(50))));
  auto out = drain_reads(g.gate);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].rtcp()->size(), 1u);
  const auto& n = std::get<rtcp::TransportLayerNack>(out[0].rtcp()->front());
  const std::vector<std::uint16_t> rest{101, 103, 105, 107, 108, 109};
  EXPECT_EQ(n.sender_ssrc, 4242u);
  EXPECT_EQ(n.media_ssrc, VIDEO);
  EXPECT_EQ(n.sequence_numbers(), rest);
  EXPECT_EQ(n.nacks, rtcp::nack_pairs_from_sequence_numbers(rest));
}

TEST(NackGate, ANumberNamedTwiceInOneRequestPassesOnce) {
  Gate g;
  // Two pairs that overlap: 10 with bit 1 (12), then 12 itself.
  const rtcp::TransportLayerNack overlapping{77, VIDEO, {{10, 0b10}, {12, 0}}};
  const auto out = g.read({overlapping}, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (std::vector<std::uint16_t>{10, 12}));
  EXPECT_EQ(g.gate.passed(), 2u);
}

TEST(NackGate, ACompoundLosesOnlyItsSuppressedRequests) {
  Gate g;
  ASSERT_EQ(g.read({nack(VIDEO, {1, 2})}, 0).size(), 1u);

  // A receiver report and a fully suppressed NACK: the report goes on alone.
  ASSERT_TRUE(g.gate.handle_read(compound({receiver_report(), nack(VIDEO, {1, 2})}, at_ms(30))));
  auto out = drain_reads(g.gate);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].rtcp()->size(), 1u);
  EXPECT_EQ(std::get<rtcp::ReceiverReport>(out[0].rtcp()->front()), receiver_report());

  // Nothing but suppressed requests: the compound is dropped.
  ASSERT_TRUE(g.gate.handle_read(compound({nack(VIDEO, {1}), nack(VIDEO, {2})}, at_ms(40))));
  EXPECT_TRUE(drain_reads(g.gate).empty());
}

TEST(NackGate, RequestsForOtherStreamsPassUntouchedAndUncounted) {
  Gate g;
  const auto foreign = nack(FOREIGN, {1, 2, 3});
  for (const std::int64_t ms : {0, 40, 80}) {
    ASSERT_TRUE(g.gate.handle_read(compound({foreign, nack(SOUND, {9})}, at_ms(ms))));
    auto out = drain_reads(g.gate);
    ASSERT_EQ(out.size(), 1u);
    const auto& entries = *out[0].rtcp();
    EXPECT_EQ(std::get<rtcp::TransportLayerNack>(entries.front()), foreign);
    // The sound's own request passes only the first time.
    EXPECT_EQ(entries.size(), ms == 0 ? 2u : 1u);
  }
  EXPECT_EQ(g.gate.passed(), 1u);
  EXPECT_EQ(g.gate.held(), 1u);
}

TEST(NackGate, RtpReadsAndOtherRtcpPassUnchanged) {
  Gate g;
  ASSERT_TRUE(g.gate.handle_read(rtp(VIDEO, 5, at_ms(0))));
  ASSERT_TRUE(g.gate.handle_read(compound({receiver_report()}, at_ms(1))));
  const auto out = drain_reads(g.gate);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].rtp()->header.sequence_number, 5);
  EXPECT_EQ(*out[1].rtcp(), pi::RtcpCompound{receiver_report()});
  EXPECT_FALSE(g.gate.poll_read());
}

TEST(NackGate, DisabledEveryRequestPassesAndTheLossStaysZero) {
  Gate g(/*enabled=*/false);
  for (std::uint16_t seq = 1; seq <= 50; ++seq) g.send(VIDEO, seq, seq * 10);
  for (const std::int64_t ms : {0, 40, 80}) {
    EXPECT_EQ(g.read({nack(VIDEO, {1, 2, 3})}, ms).size(), 1u);
  }
  g.send(VIDEO, 51, 1'200);
  g.read({receiver_report()}, 1'201);
  EXPECT_EQ(g.gate.held(), 0u);
  EXPECT_EQ(g.gate.loss(), 0.0f);
  EXPECT_EQ(g.cell->load(), 0.0f);
}

TEST(NackGate, TheLossIsTheShareAskedForSmoothedOverSecondWindows) {
  Gate g;
  // Window 1 (0..1000 ms): 100 new packets, 20 numbers let through: ratio 0.2.
  for (std::uint16_t i = 0; i < 100; ++i) g.send(VIDEO, static_cast<std::uint16_t>(i + 1), i * 5);
  std::vector<std::uint16_t> asked;
  for (std::uint16_t s = 1; s <= 20; ++s) asked.push_back(s);
  g.read({nack(VIDEO, asked)}, 600);
  // Repeats within 100 ms and requests for other streams do not count.
  g.read({nack(VIDEO, asked), nack(FOREIGN, {1, 2, 3})}, 650);
  EXPECT_EQ(g.gate.passed(), 20u);
  // Resends and foreign packets are not new packets of the link.
  g.send(VIDEO, 50, 700);
  g.send(FOREIGN, 1000, 700);
  EXPECT_EQ(g.gate.sent(), 100u);
  // RTCP neither counts nor closes the window.
  ASSERT_TRUE(g.gate.handle_write(compound({receiver_report()}, at_ms(1'000))));
  EXPECT_EQ(drain_writes(g.gate).size(), 1u);
  EXPECT_EQ(g.gate.loss(), 0.0f);
  // The first RTP packet a second after the window's start closes it; a resend, so
  // uncounted.
  g.send(VIDEO, 100, 1'000);
  EXPECT_FLOAT_EQ(g.gate.loss(), 0.1f);
  EXPECT_EQ(g.gate.sent(), 0u);
  EXPECT_EQ(g.gate.passed(), 0u);
  // The cell follows at the next read.
  EXPECT_EQ(g.cell->load(), 0.0f);
  g.read({receiver_report()}, 1'001);
  EXPECT_FLOAT_EQ(g.cell->load(), 0.1f);

  // Window 2: nothing asked for: 0.1 halves.
  g.send(VIDEO, 101, 1'500);
  g.send(VIDEO, 102, 2'000);
  EXPECT_FLOAT_EQ(g.gate.loss(), 0.05f);

  // Window 3: more numbers let through than sent: the ratio is held to 1.
  g.send(VIDEO, 103, 2'100);
  g.read({nack(VIDEO, {200, 201, 202, 203})}, 2'200);
  g.send(SOUND, 1, 3'000);
  EXPECT_FLOAT_EQ(g.gate.loss(), 0.525f);

  // Window 4: nothing new sent (only resends): ratio 0.
  g.send(VIDEO, 103, 3'500);
  g.send(VIDEO, 50, 4'000);
  EXPECT_FLOAT_EQ(g.gate.loss(), 0.2625f);
}

TEST(NackGate, SentCountsOnlyNumbersAheadOfTheHighestModulo65536) {
  Gate g;
  struct Step {
    std::uint32_t ssrc;
    std::uint16_t seq;
    std::uint32_t sent_after;
  };
  const Step steps[] = {
      {VIDEO, 65534, 1},  // new stream
      {VIDEO, 65535, 2},  // ahead
      {VIDEO, 0, 3},      // ahead across the wrap
      {VIDEO, 65535, 3},  // behind: a resend
      {VIDEO, 0, 3},      // equal
      {SOUND, 0, 4},      // another own stream
      {VIDEO, 32768, 4},  // half the circle away reads as behind
      {VIDEO, 32767, 5},  // just under half ahead
  };
  for (const auto& s : steps) {
    g.send(s.ssrc, s.seq, 0);
    EXPECT_EQ(g.gate.sent(), s.sent_after) << s.seq;
  }
}

TEST(NackGate, RegistersAtCustomThirtyFiveHundred) {
  pi::Registry registry;
  register_gate(registry, std::make_shared<std::atomic<float>>(0.0f), {VIDEO, SOUND});
  EXPECT_EQ(registry.names(), std::vector<std::string>{"NackGate"});
  // A stage at the same order takes its place.
  registry.add(pi::InterceptorOrder::custom(3500), std::make_unique<Marker>());
  EXPECT_EQ(registry.names(), std::vector<std::string>{"Marker"});
}

}  // namespace
}  // namespace zarnu::stream::chain::nackgate
