/*
 * Checks the bounded channel in two layers. The Channel tests cover the three rules for a full
 * queue, closing, stop requests, deadlines and hooks. The ChannelEnds tests use the sender and
 * receiver made by channel(), where the lifetime of the ends decides when the channel closes.
 * Tests with threads hold whichever side runs first, and they join a thread before reading what it
 * wrote.
 */
#include "threads/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zarnu::threads {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DropRuleRefusesPastCapacityAndCountsWhatItDropped) {
  Channel<int> ch(2, Full::Drop);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_TRUE(ch.full());
  EXPECT_FALSE(ch.send(3));
  EXPECT_FALSE(ch.send(4));
  EXPECT_EQ(ch.dropped(), 2u);
  EXPECT_EQ(ch.size(), 2u);
  // The mark stays at 2 because the refused values never entered the queue.
  EXPECT_EQ(ch.high_water(), 2u);
  // An offer that is handed back is the caller's, not a drop.
  auto back = ch.try_send(5);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), 5);
  EXPECT_EQ(ch.dropped(), 2u);
  EXPECT_EQ(ch.try_receive(), 1);
  EXPECT_TRUE(ch.send(6));
  EXPECT_EQ(ch.try_receive(), 2);
  EXPECT_EQ(ch.try_receive(), 6);
  EXPECT_EQ(ch.try_receive(), std::nullopt);
}

TEST(Channel, DropOldestRuleMakesRoomForTheNewestAndCountsTheOldest) {
  Channel<int> ch(2, Full::DropOldest);
  // Sending 3 pushes out 1 and sending 4 pushes out 2, so every send succeeds and two drops are
  // counted.
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(ch.send(i));
  EXPECT_EQ(ch.dropped(), 2u);
  EXPECT_EQ(ch.try_receive(), 3);
  EXPECT_EQ(ch.try_receive(), 4);
  ch.send(5);
  ch.send(6);
  EXPECT_FALSE(ch.try_send(7)) << "an offer never pushes out what is queued";
  EXPECT_EQ(ch.try_receive(), 5);
}

TEST(Channel, WaitRuleHoldsTheSenderUntilThereIsRoomAndDropsNothing) {
  Channel<int> ch(1, Full::Wait);
  ASSERT_TRUE(ch.send(1));
  bool sent = false;
  // sent is a plain bool, so it may be read only after the join below.
  std::thread sender([&] { sent = ch.send(2); });
  // Whether or not the sender is already waiting, its value comes in after the first.
  EXPECT_EQ(ch.receive(), 1);
  // Blocks until the sender has delivered, so the second value is there even if the thread starts
  // late.
  EXPECT_EQ(ch.receive(), 2);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.dropped(), 0u);
  // try_send never waits, whatever the rule.
  ASSERT_TRUE(ch.send(3));
  EXPECT_FALSE(ch.try_send(4));
}

TEST(Channel, CloseWakesWaitingReceiversAndSenders) {
  Channel<int> empty(1, Full::Wait);
  // Starts with a value, so that nullopt afterwards proves the receive returned empty.
  std::optional<int> got = 7;
  std::thread receiver([&] { got = empty.receive(); });
  empty.close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);

  Channel<int> full(1, Full::Wait);
  ASSERT_TRUE(full.send(1));
  bool sent = true;
  std::thread sender([&] { sent = full.send(2); });
  // The close may come before the send or while it waits for room; both must end in a refusal.
  full.close();
  sender.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(full.dropped(), 0u) << "a send refused for the close is no drop";
}

TEST(Channel, AClosedChannelStillHandsOutWhatWasQueued) {
  Channel<int> ch(4, Full::Drop);
  ch.send(1);
  ch.send(2);
  ch.close();
  EXPECT_TRUE(ch.closed());
  // Closed means that no more values get in; ended also needs the queue to be empty.
  EXPECT_FALSE(ch.ended());
  EXPECT_FALSE(ch.send(3));
  EXPECT_EQ(ch.dropped(), 0u);
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive_for(1h), 2);
  EXPECT_TRUE(ch.ended());
  EXPECT_EQ(ch.receive(), std::nullopt);

  Channel<int> discarded(4, Full::Drop);
  discarded.send(1);
  // Unlike close, this drops what is queued, so the channel ends at once.
  discarded.discard();
  EXPECT_TRUE(discarded.ended());
}

TEST(Channel, AStopRequestEndsAWaitingReceive) {
  Channel<int> ch(1, Full::Drop);
  std::stop_source stop;
  std::optional<int> got = 7;
  std::thread receiver([&] { got = ch.receive(stop.get_token()); });
  stop.request_stop();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(ch.closed()) << "a stop is the receiver's, not the channel's";
  // The stop was requested already, so this returns without waiting for the hour to pass.
  EXPECT_EQ(ch.receive_until(std::chrono::steady_clock::now() + 1h, stop.get_token()),
            std::nullopt);
  ch.send(1);
  EXPECT_EQ(ch.receive(stop.get_token()), 1) << "what is queued still comes first";
}

TEST(Channel, TimedReceivesEndAtTheirDeadlineWhenNothingComes) {
  Channel<int> ch(1, Full::Drop);
  EXPECT_EQ(ch.receive_for(0ms), std::nullopt);
  EXPECT_EQ(ch.receive_until(std::chrono::steady_clock::now() - 1s), std::nullopt);
  ch.send(4);
  EXPECT_EQ(ch.receive_until(std::chrono::steady_clock::now() - 1s), 4)
      << "a value beats the deadline";
}

TEST(Channel, HooksRunOnEverySendTheCloseAndEveryTake) {
  Channel<int> ch(8, Full::Drop);
  int sends = 0;
  int takes = 0;
  ch.on_send([&] { ++sends; });
  ch.on_take([&] { ++takes; });
  ch.send(1);
  ch.send(2);
  (void)ch.try_send(3);
  EXPECT_EQ(sends, 3);
  (void)ch.try_receive();
  EXPECT_EQ(takes, 1);
  // Two values come out in one call, and that counts as one take.
  EXPECT_EQ(ch.take_all().size(), 2u);
  EXPECT_EQ(takes, 2);
  (void)ch.try_receive();  // nothing there: no take
  EXPECT_EQ(takes, 2);
  ch.close();
  EXPECT_EQ(sends, 4) << "the close wakes too";
  ch.send(5);
  EXPECT_EQ(sends, 4) << "a refused send does not";
}

TEST(ChannelEnds, TheLastSenderGoneEndsTheReceiverAfterWhatWasQueued) {
  auto [tx, rx] = channel<int>(4, Full::Drop);
  {
    Sender<int> copy = tx;
    EXPECT_TRUE(copy.send(1));
  }
  EXPECT_FALSE(rx.ended()) << "one sender is left";
  // The thread owns the last sender and destroys it when it ends, so after the join no sender is
  // left.
  std::thread last([tx = std::move(tx)] { tx.send(2); });
  last.join();
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(rx.receive(), 2);
  // An untimed receive would hang here if losing the last sender did not close the channel.
  EXPECT_EQ(rx.receive(), std::nullopt);
  EXPECT_TRUE(rx.ended());
}

TEST(ChannelEnds, SendsFailOnceTheReceiverIsGone) {
  // The shared pointer makes the queue's copy visible: use_count falls back to 1 once the queue
  // lets go of it.
  auto [tx, rx] = channel<std::shared_ptr<int>>(4, Full::Drop);
  auto value = std::make_shared<int>(1);
  tx.send(value);
  EXPECT_FALSE(tx.closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.closed());
  EXPECT_EQ(value.use_count(), 1) << "what was queued went with the receiver";
  EXPECT_FALSE(tx.send(value));
  EXPECT_FALSE(Sender<int>{}.send(1)) << "an empty sender sends nowhere";
}

TEST(ChannelEnds, FullRuleAndCountReachTheSender) {
  auto [tx, rx] = channel<int>(1, Full::Drop);
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(tx.closed()) << "full is not gone";
  EXPECT_EQ(tx.dropped(), 1u);
  EXPECT_EQ(rx.try_receive(), 1);
}

}  // namespace
}  // namespace zarnu::threads
