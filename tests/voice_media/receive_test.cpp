/*
 * Checks the way of a received voice packet into the ring its decoder reads from. A packet handed
 * to the receive path has its timestamp turned into a frame number, any redundant copies are
 * unpacked, and the frames are pushed through whichever producer the slot holds at that moment.
 * The slot lets that producer be replaced or removed while packets keep coming. The tests look at
 * both ends: what the ring's consumer pops, and the counters shared with the path. The frame clock
 * and the loss tracker are also tested alone, at their rounding and wrap limits.
 */
#include "voice/media/receive.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "audio/packet_ring.hpp"
#include "voice/media/red.hpp"
#include "voice/media/ring_slot.hpp"

namespace zarnu::voice::media {
namespace {

using audio::packet::PacketConsumer;
using audio::packet::PacketRing;

// The result has two layers: the outer one says whether the slot changed since the generation in
// seen, the inner one whether it now holds a producer. After clear() the outer is set and the
// inner empty, which tells the reader to let go of its ring.
TEST(RingSlot, TakeIfNewHandsOverOncePerChange) {
  RingSlot slot;
  uint64_t seen = 0;
  EXPECT_FALSE(slot.take_if_new(seen));
  auto [producer, consumer] = PacketRing::create();
  slot.store(std::move(producer));
  auto taken = slot.take_if_new(seen);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->has_value());
  EXPECT_FALSE(slot.take_if_new(seen));
  slot.clear();
  taken = slot.take_if_new(seen);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->has_value());
}

// A store that lands between the reader's look at the generation and its locked take: the
// reader gets the new producer and must not see that store as news again, which would empty
// its hands at the next packet.
TEST(RingSlot, StoreDuringTheTakeIsNotTakenTwice) {
  RingSlot slot;
  auto [first, first_consumer] = PacketRing::create();
  auto [second, second_consumer] = PacketRing::create();
  slot.store(std::move(first));
  bool stored = false;
  // The hook runs inside the take and stores the second producer there. The exchange lets it act
  // only once, since the producer has been moved away after that.
  slot.set_take_hook([&] {
    if (std::exchange(stored, true)) return;
    slot.store(std::move(second));
  });
  uint64_t seen = 0;
  auto taken = slot.take_if_new(seen);
  ASSERT_TRUE(taken && taken->has_value());
  // Pushing through the taken producer and popping from the second consumer shows which ring the
  // reader really got.
  ASSERT_TRUE((*taken)->push(audio::packet::Packet::create(1, std::vector<uint8_t>{9})));
  EXPECT_TRUE(second_consumer.pop()) << "the reader holds the newest producer";
  EXPECT_FALSE(slot.take_if_new(seen)) << "the same store reported twice";
}

// Holds both ends of one ring. The path is built from the slot and the counters, so those two must
// stay declared before it.
struct Reader {
  Reader() {
    auto [p, c] = PacketRing::create();
    consumer = std::make_unique<PacketConsumer>(std::move(c));
    slot->store(std::move(p));
  }
  // Empties the ring into pairs of frame number and length. The number comes from the timestamp,
  // not from the packet's sequence number.
  std::vector<std::pair<uint16_t, std::size_t>> drain() {
    std::vector<std::pair<uint16_t, std::size_t>> out;
    while (auto p = consumer->pop()) out.emplace_back(p->seq, p->len);
    return out;
  }
  std::shared_ptr<RingSlot> slot = std::make_shared<RingSlot>();
  std::shared_ptr<ReaderCounters> counters = std::make_shared<ReaderCounters>();
  ReceivePath path{slot, counters};
  std::unique_ptr<PacketConsumer> consumer;
};

std::vector<uint8_t> opus(std::size_t n = 20) {
  return std::vector<uint8_t>(n, 0x42);
}

// The first timestamp is frame 0 and 480 units make a frame. 3400 is 2400 past the start, so frame
// 5, and the reordered 2440 is 1440 past it, so frame 3. The last, 2880 past it, is 6, so the late
// packet did not shift the count.
TEST(ReceivePath, TimestampsToFrames) {
  Reader r;
  r.path.handle(111, 1, 1000, opus());
  r.path.handle(111, 2, 1480, opus());
  r.path.handle(111, 3, 3400, opus());
  r.path.handle(111, 4, 3400 - 960, opus());  // reordered: keeps the base
  r.path.handle(111, 5, 3400 + 480, opus());
  const auto got = r.drain();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].first, 0);
  EXPECT_EQ(got[1].first, 1);
  EXPECT_EQ(got[2].first, 5);
  EXPECT_EQ(got[3].first, 3);
  EXPECT_EQ(got[4].first, 6);
  EXPECT_EQ(r.counters->pushed.load(), 5u);
}

// 720 is one and a half frames and becomes 2. The two huge deltas are -239 and -240 after the
// 32-bit wrap: the first rounds to 0, the second is exactly minus a half and becomes -1, or
// 0xFFFF. Each case has a fresh clock, so all count from 1000.
TEST(FrameClock, OffsetsRoundHalvesAwayFromZero) {
  const std::vector<std::pair<uint32_t, uint16_t>> cases = {
      {719, 1}, {720, 2}, {239, 0}, {240, 1}, {0xFFFFFFFFu - 238, 0}, {0xFFFFFFFFu - 239, 0xFFFF}};
  for (const auto& [delta, frame] : cases) {
    SCOPED_TRACE(delta);
    FrameClock clock;
    clock.frame(1000);
    EXPECT_EQ(clock.frame(1000 + delta), frame);
  }
}

// A gap is not a loss until it is more than 50 behind the newest number. A late packet fills its
// gap once: a repeat of 12 counts for nothing, and neither does 11 after it was given up.
TEST(LossTracker, LostAndLate) {
  LossTracker t;
  EXPECT_EQ(t.observe(10).lost, 0u);
  EXPECT_EQ(t.observe(13).lost, 0u);  // 11, 12 missing
  EXPECT_EQ(t.observe(12).late, 1u);
  EXPECT_EQ(t.observe(12).late, 0u);
  EXPECT_EQ(t.observe(61).lost, 0u);  // 11 is 50 behind: still waited for
  EXPECT_EQ(t.observe(62).lost, 1u);  // 51 behind: given up
  EXPECT_EQ(t.observe(11).late, 0u);
}

// The jump leaves 99 numbers missing. The 50 nearest to the newest are still waited for and the
// other 49 are lost at once. The one at +50 is therefore just in time and the one at +49 just too
// late.
TEST(LossTracker, BigJumpCountsTheOlderAtOnce) {
  LossTracker t;
  t.observe(65500);
  const auto r = t.observe(static_cast<uint16_t>(65500 + 100));  // across the wrap
  EXPECT_EQ(r.lost, 49u);
  EXPECT_EQ(t.observe(static_cast<uint16_t>(65500 + 50)).late, 1u);
  EXPECT_EQ(t.observe(static_cast<uint16_t>(65500 + 49)).late, 0u);
}

// 512 bytes is the largest frame that passes. The dropped first packet still sets the start of the
// clock, so the second arrives as frame 1.
TEST(ReceivePath, OversizedFrameIsDroppedAndCountedNotCut) {
  Reader r;
  r.path.handle(111, 1, 0, opus(600));
  r.path.handle(111, 2, 480, opus(512));
  const auto got = r.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<uint16_t, std::size_t>{1, 512}));
  EXPECT_EQ(r.counters->dropped.load(), 1u);
  EXPECT_EQ(r.counters->pushed.load(), 1u);
}

std::vector<uint8_t> red_payload(std::span<const uint8_t> primary,
                                 std::vector<red::RedBlock> blocks) {
  std::vector<uint8_t> out;
  red::encode(111, primary, blocks, out);
  return out;
}

// The offsets 2400 and 480 reach 5 and 1 frames back from the packet's own frame. The three
// payloads differ in length, so the lengths show that each copy landed under its own number, older
// frames first.
TEST(ReceivePath, RedBlocksFillLostFramesOnce) {
  Reader r;
  const auto a = opus(10), b = opus(11), c = opus(12);
  r.path.handle(111, 99, 0, opus());  // frame 0
  r.drain();
  // Frame 10 with copies of 5 and 9.
  r.path.handle(63, 100, 10 * 480, red_payload(c, {{a, 2400}, {b, 480}}));
  auto got = r.drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<uint16_t, std::size_t>{5, 10}));
  EXPECT_EQ(got[1], (std::pair<uint16_t, std::size_t>{9, 11}));
  EXPECT_EQ(got[2], (std::pair<uint16_t, std::size_t>{10, 12}));
  EXPECT_EQ(r.counters->red_used.load(), 2u);
  EXPECT_EQ(r.counters->red_depth.load(), 6u);
  // Frame 11 carries 6 and 10: only 6 is new.
  r.path.handle(63, 101, 11 * 480, red_payload(c, {{a, 2400}, {b, 480}}));
  got = r.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 6);
  EXPECT_EQ(got[1].first, 11);
  EXPECT_EQ(r.counters->red_used.load(), 3u);
  // A plain packet resets the depth.
  r.path.handle(111, 102, 12 * 480, opus());
  EXPECT_EQ(r.counters->red_depth.load(), 0u);
}

TEST(ReceivePath, MalformedRedDropsThePacketUncounted) {
  Reader r;
  const std::vector<uint8_t> bad = {0xEF, 0x07, 0x80, 0x00};
  r.path.handle(63, 1, 0, bad);
  EXPECT_TRUE(r.drain().empty());
  EXPECT_EQ(r.counters->dropped.load(), 0u);
  EXPECT_EQ(r.counters->pushed.load(), 0u);
}

// Frame 0 stays readable in the old ring after the clear; only the two later frames are dropped.
// The clock runs on meanwhile, so the new ring starts at frame 3 and not at 0.
TEST(ReceivePath, ClearedSlotDropsEveryFrameUntilAStore) {
  Reader r;
  r.path.handle(111, 1, 0, opus());
  r.slot->clear();
  r.path.handle(111, 2, 480, opus());
  r.path.handle(111, 3, 960, opus());
  EXPECT_EQ(r.counters->dropped.load(), 2u);
  EXPECT_EQ(r.drain().size(), 1u);
  auto [p, c] = PacketRing::create();
  r.slot->store(std::move(p));
  r.path.handle(111, 4, 1440, opus());
  r.path.handle(111, 5, 1920, opus());
  EXPECT_EQ(c.pop()->seq, 3);
  EXPECT_EQ(c.pop()->seq, 4) << "the reader kept the new ring after the switch";
}

// Nobody drains the ring, so 64 of the 70 frames fit and the remaining 6 are counted as dropped.
TEST(ReceivePath, FullRingDropsAndCounts) {
  Reader r;
  for (uint16_t i = 0; i < 70; ++i) r.path.handle(111, i, i * 480u, opus());
  EXPECT_EQ(r.counters->pushed.load(), 64u);
  EXPECT_EQ(r.counters->dropped.load(), 6u);
}

}  // namespace
}  // namespace zarnu::voice::media
