#include "audio/packet_ring.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "audio/packet.hpp"

namespace zarnu::audio::packet {
namespace {

Packet numbered(uint16_t seq) {
  const uint8_t bytes[3] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0xAB};
  return Packet::create(seq, bytes);
}

TEST(Packet, CreateKeepsAtMost512BytesZeroFilledBehind) {
  std::vector<uint8_t> long_input(600);
  for (std::size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<uint8_t>(i + 1);
  const Packet cut = Packet::create(7, long_input);
  EXPECT_EQ(cut.seq, 7);
  EXPECT_EQ(cut.len, 512);
  ASSERT_EQ(cut.payload().size(), 512u);
  EXPECT_TRUE(std::equal(cut.payload().begin(), cut.payload().end(), long_input.begin()));

  const Packet empty = Packet::create(9, {});
  EXPECT_EQ(empty.len, 0);
  EXPECT_TRUE(empty.payload().empty());

  const uint8_t three[3] = {1, 2, 3};
  const Packet small = Packet::create(1, three);
  EXPECT_EQ(small.len, 3);
  for (std::size_t i = 3; i < PACKET_CAPACITY; ++i) ASSERT_EQ(small.data[i], 0) << i;
}

TEST(PacketRing, HoldsSixtyFourAndDropsTheNewestWhenFull) {
  auto [producer, consumer] = PacketRing::create();
  for (uint16_t i = 1; i <= 64; ++i) ASSERT_TRUE(producer.push(numbered(i))) << i;
  EXPECT_FALSE(producer.push(numbered(65)));
  for (uint16_t i = 1; i <= 64; ++i) {
    auto p = consumer.pop();
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->seq, i);
    EXPECT_EQ(p->payload()[1], static_cast<uint8_t>(i));
  }
  EXPECT_FALSE(consumer.pop());
}

TEST(PacketRing, OnePopMakesRoomForOnePush) {
  auto [producer, consumer] = PacketRing::create();
  for (uint16_t i = 0; i < 64; ++i) ASSERT_TRUE(producer.push(numbered(i)));
  ASSERT_EQ(consumer.pop()->seq, 0);
  EXPECT_TRUE(producer.push(numbered(64)));
  EXPECT_FALSE(producer.push(numbered(65)));
  for (uint16_t i = 1; i <= 64; ++i) ASSERT_EQ(consumer.pop()->seq, i);
}

TEST(PacketRing, EmptyPopChangesNothing) {
  auto [producer, consumer] = PacketRing::create();
  EXPECT_FALSE(consumer.pop());
  EXPECT_FALSE(consumer.pop());
  // The ring still takes exactly its capacity afterwards.
  for (uint16_t i = 0; i < 64; ++i) ASSERT_TRUE(producer.push(numbered(i)));
  EXPECT_FALSE(producer.push(numbered(64)));
}

TEST(PacketRing, IndicesWrapInOrder) {
  auto [producer, consumer] = PacketRing::create();
  for (uint16_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(producer.push(numbered(i)));
    auto p = consumer.pop();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->seq, i);
  }
  EXPECT_FALSE(consumer.pop());
  // Wrapped several times with a partly full ring.
  uint16_t next_in = 0, next_out = 0;
  for (int round = 0; round < 40; ++round) {
    for (int k = 0; k < 37; ++k) ASSERT_TRUE(producer.push(numbered(next_in++)));
    for (int k = 0; k < 37; ++k) ASSERT_EQ(consumer.pop()->seq, next_out++);
  }
}

TEST(PacketRing, EndsMoveToOtherThreadsAndKeepTheStorage) {
  auto ends = PacketRing::create();
  PacketConsumer consumer = std::move(ends.second);
  std::thread writer([producer = std::move(ends.first)]() mutable {
    for (uint16_t i = 0; i < 10; ++i) producer.push(numbered(i));
  });
  writer.join();  // the producer is gone; the packets stay readable
  for (uint16_t i = 0; i < 10; ++i) ASSERT_EQ(consumer.pop()->seq, i);
  EXPECT_FALSE(consumer.pop());
}

}  // namespace
}  // namespace zarnu::audio::packet
