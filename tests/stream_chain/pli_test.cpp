/*
 * Pushes packets into a PliForwarder with handle_read and handle_write and compares what the
 * drains give back. On the read side a compound that holds picture requests must come out with
 * those alone and one PictureLoss note; RTP, other compounds and the write side must pass as they
 * came. The last two tests put the stage into a registry, to see its request come up through a
 * built chain and to pin the order it registers at.
 */
#include "stream/chain/pli.hpp"

#include <gtest/gtest.h>

#include <peerlink/interceptor/chain.hpp>

#include "packets.hpp"

namespace zarnu::stream::chain::pli {
namespace {

using namespace zarnu::stream::test;

// PLI_A and PLI_B differ in their first field alone, so a stage that merged the two requests or
// swapped them would fail the comparison.
const rtcp::PictureLossIndication PLI_A{77, 0x1000};
const rtcp::PictureLossIndication PLI_B{78, 0x1000};
const rtcp::FullIntraRequest FIR{77, 0, {{0x1000, 3}}};

// Each comparison adds 1 or 0, so notes of other kinds, such as the bitrate note put in by the
// first test, do not count.
std::size_t picture_loss_notes(const pi::TaggedPacket& p) {
  std::size_t n = 0;
  for (const auto& note : p.notes) n += note.kind == pi::NoteKind::PictureLoss;
  return n;
}

TEST(PliForwarder, ACompoundIsReducedToItsPictureRequestsWithOneNote) {
  struct Case {
    const char* name;
    pi::RtcpCompound in;
    pi::RtcpCompound out;
    std::size_t notes;
  };
  // The second case has five packets, three of them requests: they keep their order and still
  // share one note. The third shows that a report or a NACK is removed only when a request is
  // there too.
  const Case cases[] = {
      {"report and PLI", {receiver_report(), PLI_A}, {PLI_A}, 1},
      {"FIR and two PLIs among others",
       {PLI_A, receiver_report(), FIR, nack(0x1000, {4}), PLI_B},
       {PLI_A, FIR, PLI_B},
       1},
      {"no picture request",
       {receiver_report(), nack(0x1000, {4})},
       {receiver_report(), nack(0x1000, {4})},
       0},
  };
  for (const auto& c : cases) {
    PliForwarder stage;
    auto packet = compound(c.in, at_ms(5));
    // A note of another kind goes in before the stage sees the packet, so the checks below can
    // tell adding a note from replacing the list.
    packet.notes.push_back(pi::PacketNote::target_bitrate(2e6));
    ASSERT_TRUE(stage.handle_read(std::move(packet))) << c.name;
    auto out = drain_reads(stage);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(*out[0].rtcp(), c.out) << c.name;
    EXPECT_EQ(picture_loss_notes(out[0]), c.notes) << c.name;
    // Notes already there stay, first.
    EXPECT_EQ(out[0].notes.front(), pi::PacketNote::target_bitrate(2e6)) << c.name;
    EXPECT_EQ(out[0].instant, at_ms(5)) << c.name;
  }
}

TEST(PliForwarder, RtpAndWritesPassUnchangedInOrder) {
  PliForwarder stage;
  EXPECT_FALSE(stage.poll_read());
  EXPECT_FALSE(stage.poll_write());
  ASSERT_TRUE(stage.handle_read(rtp(0x1000, 1, at_ms(0))));
  ASSERT_TRUE(stage.handle_read(rtp(0x1000, 2, at_ms(1))));
  ASSERT_TRUE(stage.handle_write(rtp(0x1000, 3, at_ms(2))));
  // The same mix would be cut down to PLI_A on the read side; written, it must keep its report and
  // gain no note.
  ASSERT_TRUE(stage.handle_write(compound({PLI_A, receiver_report()}, at_ms(3))));
  ASSERT_TRUE(stage.handle_write(rtp(0x1000, 4, at_ms(4))));

  const auto reads = drain_reads(stage);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].rtp()->header.sequence_number, 1);
  EXPECT_EQ(reads[1].rtp()->header.sequence_number, 2);
  EXPECT_TRUE(reads[1].notes.empty());

  const auto writes = drain_writes(stage);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].rtp()->header.sequence_number, 3);
  EXPECT_EQ(*writes[1].rtcp(), (pi::RtcpCompound{PLI_A, receiver_report()}));
  EXPECT_TRUE(writes[1].notes.empty());
  EXPECT_EQ(writes[2].rtp()->header.sequence_number, 4);
  // Nothing that was written has crossed over to the read side.
  EXPECT_FALSE(stage.poll_read());
}

TEST(PliForwarder, AtTheTopOfAChainItsRequestReachesTheApplication) {
  pi::Registry registry;
  register_forwarder(registry);
  EXPECT_EQ(registry.names(), std::vector<std::string>{"PliForwarder"});
  auto chain = pi::chain::Chain::build(std::move(registry));
  ASSERT_TRUE(chain.handle_read(compound({receiver_report(), PLI_A}, at_ms(0))));
  // A lone report passes the bare stage, as the third case above shows, yet it does not come up
  // through the chain, so one packet is expected below.
  ASSERT_TRUE(chain.handle_read(compound({receiver_report()}, at_ms(1))));
  auto up = drain_reads(chain);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(*up[0].rtcp(), pi::RtcpCompound{PLI_A});
}

TEST(PliForwarder, RegistersAtCustomFourteenThousand) {
  pi::Registry registry;
  register_forwarder(registry);
  // A stage at the same order takes its place.
  registry.add(pi::InterceptorOrder::custom(14000), std::make_unique<Marker>());
  // At any other order both names would be listed, so a single "Marker" pins the number.
  EXPECT_EQ(registry.names(), std::vector<std::string>{"Marker"});
}

}  // namespace
}  // namespace zarnu::stream::chain::pli
