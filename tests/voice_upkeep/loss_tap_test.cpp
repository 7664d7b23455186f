/*
 * Checks how packet loss is estimated from the RTCP reports of the other side. LossTap sits in an
 * interceptor chain, passes packets on in both directions and records the reception blocks it
 * reads into a shared ReportRing, whose loss() gives a share from 0 to 1. The tests feed the ring
 * directly, then the tap alone, then a chain built from the registry.
 */
#include "voice/upkeep/loss_tap.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <peerlink/interceptor/chain.hpp>

namespace zarnu::voice::upkeep::rtcp {
namespace {

namespace proto = peerlink::proto;

// Builds one reception block. The fraction is in 256ths, as RTCP defines it, so 64 stands for
// 0.25.
proto::rtcp::ReceptionReport block(std::uint32_t seq, std::uint32_t lost,
                                   std::uint8_t fraction = 0) {
  proto::rtcp::ReceptionReport b;
  b.ssrc = 1234;
  b.last_sequence_number = seq;
  b.total_lost = lost;
  b.fraction_lost = fraction;
  return b;
}

struct Report {
  std::uint32_t seq;
  std::uint32_t lost;  // as the 24-bit field carries it
  std::uint8_t fraction;
};

struct LossCase {
  const char* name;
  std::vector<Report> reports;
  std::optional<double> loss;
};

TEST(ReportRing, LossEstimates) {
  // With two or more reports, loss is the growth of the lost count over the growth of the sequence
  // number, from the oldest kept report to the newest: 5 / 100 = 0.05. Without a usable span the
  // newest fraction answers. The wrapped case works because unsigned subtraction gives 0x10 -
  // 0xFFFFFFF0 = 32, and 8 / 32 = 0.25.
  const std::vector<LossCase> cases = {
      {"no report", {}, std::nullopt},
      {"one report: the fraction", {{1000, 0, 64}}, 0.25},
      {"two reports: the span", {{1000, 0, 0}, {1100, 5, 0}}, 0.05},
      {"same sequence: the fraction", {{1000, 0, 0}, {1000, 9, 128}}, 0.5},
      // A fifth report overwrites the first slot: the span runs from report 2 to 5.
      {"fifth report",
       {{0, 0, 0}, {1000, 100, 0}, {1100, 100, 0}, {1200, 100, 0}, {1400, 150, 0}},
       50.0 / 400.0},
      {"fewer lost than before (duplicates)", {{1000, 10, 0}, {1100, 4, 0}}, 0.0},
      // The count is signed: -1 (0xFFFFFF) to 4 is 5 lost, not a fall.
      {"negative count", {{1000, 0xFFFFFF, 0}, {1100, 4, 0}}, 0.05},
      {"more lost than sent", {{1000, 0, 0}, {1010, 50, 0}}, 1.0},
      {"span beyond 2^20: the fraction", {{0, 0, 0}, {1'048'577, 1000, 32}}, 0.125},
      {"span of exactly 2^20", {{0, 0, 0}, {1'048'576, 1'048'576 / 4, 0}}, 0.25},
      {"sequence wraps", {{0xFFFFFFF0u, 0, 0}, {0x10, 8, 0}}, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportRing ring;
    for (const auto& r : c.reports) ring.record(block(r.seq, r.lost, r.fraction));
    const auto loss = ring.loss();
    // Stops the test on a mismatch, since the lines below read both values.
    ASSERT_EQ(loss.has_value(), c.loss.has_value());
    if (loss) {
      EXPECT_NEAR(*loss, *c.loss, 1e-9);
    }
  }
}

peerlink::interceptor::TaggedPacket compound(std::vector<proto::rtcp::Packet> packets) {
  return peerlink::interceptor::TaggedPacket::made(std::move(packets), {});
}

TEST(LossTap, RecordsEveryBlockOfReceiverAndSenderReportsAndPassesAllOn) {
  auto ring = std::make_shared<ReportRing>();
  LossTap tap(ring);

  proto::rtcp::ReceiverReport rr;
  rr.reports = {block(1000, 0), block(5000, 7)};  // another SSRC's block counts too
  rr.reports[1].ssrc = 99;
  proto::rtcp::SenderReport sr;
  sr.reports = {block(1100, 5)};
  proto::rtcp::PictureLossIndication pli;
  // The picture loss packet between the two reports carries no reception block, so the count must
  // be 2 + 1 = 3.
  auto packet = compound({rr, pli, sr});
  // Copied before the move below, to compare with what comes out.
  const auto sent = packet;

  ASSERT_TRUE(tap.handle_read(std::move(packet)).has_value());
  EXPECT_EQ(ring->reports(), 3u);
  const auto passed = tap.poll_read();
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->message, sent.message);
  EXPECT_FALSE(tap.poll_read().has_value());

  // Writes pass unchanged and are not read as reports.
  ASSERT_TRUE(tap.handle_write(compound({rr})).has_value());
  EXPECT_TRUE(tap.poll_write().has_value());
  EXPECT_FALSE(tap.poll_write().has_value());
  EXPECT_EQ(ring->reports(), 3u);

  // A media packet takes the same read path: it is handed up and leaves the count alone.
  proto::rtp::Packet rtp;
  ASSERT_TRUE(tap.handle_read(peerlink::interceptor::TaggedPacket{{}, rtp, {}, {}}).has_value());
  EXPECT_TRUE(tap.poll_read().has_value());
  EXPECT_EQ(ring->reports(), 3u);
}

TEST(LossTap, RegistersAtCustom14000ByItsName) {
  peerlink::interceptor::Registry registry;
  auto ring = std::make_shared<ReportRing>();
  // The ring is shared, so the test can still read it after the registry and its tap have moved
  // into the chain.
  register_loss_tap(registry, ring);
  ASSERT_EQ(registry.names(), (std::vector<std::string>{"LossTap"}));

  // In a chain the tap sees what the network gives and hands it up.
  auto chain = peerlink::interceptor::Chain::build(std::move(registry));
  proto::rtcp::ReceiverReport rr;
  rr.reports = {block(1000, 0)};
  ASSERT_TRUE(chain.handle_read(compound({rr})).has_value());
  rr.reports = {block(1100, 5)};
  ASSERT_TRUE(chain.handle_read(compound({rr})).has_value());
  EXPECT_EQ(ring->reports(), 2u);
  EXPECT_NEAR(*ring->loss(), 0.05, 1e-9);
}

}  // namespace
}  // namespace zarnu::voice::upkeep::rtcp
