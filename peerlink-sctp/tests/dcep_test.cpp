// DCEP OPEN and ACK: round trips of every channel type and refusals of broken input.
#include <gtest/gtest.h>

#include <peerlink/sctp/dcep.hpp>

namespace peerlink::sctp::dcep {
namespace {

TEST(DcepCodec, RoundTrips) {
  const Open opens[] = {
      {ChannelType::Reliable, 0, 0, "chat", ""},
      {ChannelType::ReliableUnordered, 256, 0, "", "proto"},
      {ChannelType::PartialReliableRexmit, 1, 3, "r", "p"},
      {ChannelType::PartialReliableTimedUnordered, 2, 150, std::string(300, 'x'), "y"},
  };
  for (const auto& o : opens) {
    auto back = decode(encode(o));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(std::get<Open>(*back), o);
  }
  EXPECT_EQ(encode(Ack{}), std::vector<std::uint8_t>{0x02});
  EXPECT_TRUE(std::holds_alternative<Ack>(decode(std::vector<std::uint8_t>{0x02}).value()));
}

TEST(DcepCodec, OpenBytesAndReliability) {
  const Open o{ChannelType::PartialReliableRexmitUnordered, 0x0102, 7, "ab", "c"};
  EXPECT_EQ(encode(o), (std::vector<std::uint8_t>{0x03, 0x81, 0x01, 0x02, 0, 0, 0, 7, 0, 2, 0, 1,
                                                  'a', 'b', 'c'}));
  EXPECT_FALSE(o.ordered());
  EXPECT_EQ(o.max_retransmits(), 7);
  EXPECT_EQ(o.max_packet_life_time(), std::nullopt);
  const Open timed{ChannelType::PartialReliableTimed, 0, 100000, "", ""};
  EXPECT_TRUE(timed.ordered());
  EXPECT_EQ(timed.max_packet_life_time(), 65535);  // clamped to the handle's 16 bits
}

TEST(DcepCodec, RefusesBrokenMessages) {
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x01},
      {0x02, 0x00},
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0},          // short header
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'a'},  // label past the end
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'},  // bytes after the strings
      {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},       // unknown channel type
  };
  for (const auto& b : bad) {
    auto r = decode(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::DcepMalformed);
  }
}

}  // namespace
}  // namespace peerlink::sctp::dcep
