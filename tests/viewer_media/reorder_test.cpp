/*
 * Checks how ReorderBuffer puts packets back in order by their 16-bit sequence numbers and when it
 * gives up on a missing one. Packets go in through the push helper, which returns the numbers
 * released by that call. A gap ends when the missing packet arrives, when pop_expired finds a
 * packet held too long, or when too many wait. The time is passed in by each test, so nothing
 * sleeps.
 */
#include "viewer/media/reorder.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zarnu::viewer::media::reorder_tests {

using namespace std::chrono_literals;
using Packet = ReorderBuffer::Packet;

const Instant T0{std::chrono::seconds(1000)};

Packet packet(std::uint16_t sequence) {
  Packet p;
  p.header.sequence_number = sequence;
  p.payload = peerlink::proto::SharedBytes(std::vector<std::uint8_t>{1, 2, 3});
  return p;
}

std::vector<std::uint16_t> numbers(const std::vector<Packet>& packets) {
  std::vector<std::uint16_t> out;
  for (const Packet& p : packets) out.push_back(p.header.sequence_number);
  return out;
}

// Uses the same number for the argument and the packet header, so the result shows which packets
// came out and in what order.
std::vector<std::uint16_t> push(ReorderBuffer& b, std::uint16_t s, Instant at = T0) {
  return numbers(b.push(s, packet(s), at));
}

using Seqs = std::vector<std::uint16_t>;

TEST(ReorderBuffer, ReleasesTheFirstPacketInTheSecondCycle) {
  ReorderBuffer b;
  EXPECT_EQ(b.hold(), 600ms);
  EXPECT_EQ(b.expected(), 0u);
  EXPECT_EQ(push(b, 7), Seqs{7});
  // Numbers are unwrapped from 65,536 upwards: 7 becomes 65,543 and the next one due is 65,544.
  EXPECT_EQ(b.next(), 65'544u);
  EXPECT_EQ(b.first(), 65'543u);
  EXPECT_EQ(b.highest(), 65'543u);
  EXPECT_EQ(b.expected(), 1u);
}

TEST(ReorderBuffer, UnwrapsAcrossTheCycleBothWays) {
  ReorderBuffer b;
  EXPECT_EQ(push(b, 65'534), Seqs{65'534});
  EXPECT_EQ(push(b, 65'535), Seqs{65'535});
  EXPECT_EQ(push(b, 0), Seqs{0});
  EXPECT_EQ(push(b, 1), Seqs{1});
  EXPECT_EQ(b.late(), 0u);
  // First and highest count, both included: 131,070 to 131,073 makes 4.
  EXPECT_EQ(b.expected(), 4u);
  // A step back over the wrap is late, not a jump forwards.
  EXPECT_EQ(push(b, 65'535), Seqs{});
  EXPECT_EQ(b.late(), 1u);
  EXPECT_EQ(b.highest(), 2u * 65'536 + 1);
}

TEST(ReorderBuffer, FillsAGapInOrderAndCountsTheRecovery) {
  ReorderBuffer b;
  EXPECT_EQ(push(b, 10), Seqs{10});
  EXPECT_EQ(push(b, 12), Seqs{});
  EXPECT_EQ(push(b, 13), Seqs{});
  EXPECT_EQ(b.waiting(), 2u);
  EXPECT_EQ(push(b, 11), (Seqs{11, 12, 13}));
  // Three packets come out, but just the one that filled the gap counts as recovered.
  EXPECT_EQ(b.recovered(), 1u);
  EXPECT_EQ(b.lost(), 0u);
  EXPECT_EQ(b.flushes(), 0u);
  // In order with nothing waiting: no recovery.
  EXPECT_EQ(push(b, 14), Seqs{14});
  EXPECT_EQ(b.recovered(), 1u);
}

TEST(ReorderBuffer, DropsDuplicatesWhileWaitingAndAfterRelease) {
  ReorderBuffer b;
  push(b, 10);
  push(b, 12);
  EXPECT_EQ(push(b, 12), Seqs{});  // already waiting
  EXPECT_EQ(push(b, 10), Seqs{});  // already released
  EXPECT_EQ(b.late(), 2u);
  EXPECT_EQ(push(b, 11), (Seqs{11, 12}));
}

TEST(ReorderBuffer, GivesUpAGapWhenTheHoldRunsOut) {
  ReorderBuffer b;
  push(b, 10, T0);
  push(b, 12, T0 + 5ms);
  EXPECT_EQ(b.deadline(), T0 + 605ms);
  // The wait counts from the arrival of 12 at 5 ms, not from that of 10. It ends at exactly 605
  // ms; one millisecond earlier nothing moves.
  EXPECT_EQ(numbers(b.pop_expired(T0 + 604ms)), Seqs{});
  EXPECT_EQ(numbers(b.pop_expired(T0 + 605ms)), Seqs{12});
  EXPECT_EQ(b.lost(), 1u);
  EXPECT_EQ(b.flushes(), 1u);
  EXPECT_EQ(b.deadline(), std::nullopt);
  // 11 comes after its place was given up.
  EXPECT_EQ(push(b, 11), Seqs{});
  EXPECT_EQ(b.late(), 1u);
}

// The oldest packet's wait runs out while it sits behind a second gap: every gap in front of
// it goes, the packets after a later gap that have not waited out stay.
TEST(ReorderBuffer, PopExpiredFlushesUntilTheOldestLeftIsInTime) {
  ReorderBuffer b;
  push(b, 10, T0);
  push(b, 15, T0);          // oldest
  push(b, 12, T0 + 100ms);  // smaller number, younger
  push(b, 20, T0 + 500ms);
  EXPECT_EQ(b.deadline(), T0 + 600ms);
  // Giving up 11 releases 12, but 15 has still waited its full 600 ms, so 13 and 14 are given up
  // too. That makes 1 + 2 lost in two flushes. 20 arrived at 500 ms and may wait until 1100 ms.
  EXPECT_EQ(numbers(b.pop_expired(T0 + 600ms)), (Seqs{12, 15}));
  EXPECT_EQ(b.lost(), 1u + 2u);
  EXPECT_EQ(b.flushes(), 2u);
  EXPECT_EQ(b.deadline(), T0 + 1100ms);
}

TEST(ReorderBuffer, TheDeadlineFollowsTheHold) {
  ReorderBuffer b;
  EXPECT_EQ(b.deadline(), std::nullopt);
  push(b, 1, T0);
  push(b, 3, T0 + 10ms);
  push(b, 5, T0 + 2ms);
  // The earliest arrival decides, not the lowest number: 5 came at 2 ms, before 3 at 10 ms. A new
  // hold also applies to packets that are already waiting.
  EXPECT_EQ(b.deadline(), T0 + 602ms);
  b.set_hold(150ms);
  EXPECT_EQ(b.deadline(), T0 + 152ms);
}

TEST(ReorderBuffer, FlushesAtOnceWhen512Wait) {
  for (bool second_gap : {false, true}) {
    ReorderBuffer b;
    push(b, 0);
    // 2.. 513 wait behind the missing 1; with a second gap, 300 is missing too (and 514 takes
    // its place among the 512).
    std::vector<std::uint16_t> released;
    std::uint16_t s = 2;
    // waiting counts the packets pushed, while s also passes over the gap, so the 512th is 513, or
    // 514 when 300 is missing. The pushes before it must release nothing.
    for (std::size_t waiting = 0; waiting < ReorderBuffer::MAX_WAITING; ++s) {
      if (second_gap && s == 300) continue;
      ++waiting;
      const auto out = push(b, s);
      if (waiting < ReorderBuffer::MAX_WAITING) {
        ASSERT_TRUE(out.empty()) << s;
      } else {
        released = out;
      }
    }
    EXPECT_EQ(b.flushes(), 1u);
    EXPECT_EQ(b.lost(), 1u);
    EXPECT_LT(b.waiting(), ReorderBuffer::MAX_WAITING);
    ASSERT_FALSE(released.empty());
    EXPECT_EQ(released.front(), 2);
    if (second_gap) {
      // The flush gives up the first gap alone. 2 to 299 come out, 298 packets, and the 214 from
      // 301 to 514 go on waiting behind 300, which is not yet counted as lost.
      EXPECT_EQ(released.back(), 299);
      EXPECT_EQ(released.size(), 298u);
      EXPECT_EQ(b.waiting(), 512u - 298u);
    } else {
      EXPECT_EQ(released.back(), 513);
      EXPECT_EQ(b.waiting(), 0u);
    }
  }
}

}  // namespace zarnu::viewer::media::reorder_tests
