// Data-channel events on their way to the channels' queues: order, the pending store,
// its limits, registration; remote tracks and media delivery through the driver.
#include <gtest/gtest.h>

#include "driver_support.hpp"

namespace peerlink::driver_test {
namespace {

using Event = sctp::RTCDataChannelMessage;
using pc::driver::QueueOutcome;
using Store = pc::driver::PendingDataChannelEvents<Event>;
using Senders = pc::driver::DataChannelSenders<Event>;

Event ev(int n) {
  return Event{false, {static_cast<std::uint8_t>(n)}};
}
std::vector<int> drain(runtime::primitives::Receiver<Event>& rx) {
  std::vector<int> out;
  while (auto e = rx.try_recv()) out.push_back(e->data.at(0));
  return out;
}

TEST(DriverRelay, EventsBeforeRegistrationArriveInOrderAfterIt) {
  Store store;
  Senders senders;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(pc::driver::queue_data_channel_event(store, senders, 7, ev(i)),
              QueueOutcome::Pending);
  auto [tx, rx] = runtime::primitives::channel<Event>(256);
  EXPECT_TRUE(pc::driver::register_data_channel_sender(senders, 7, tx));
  // Still behind the pending ones, even with room in the queue.
  EXPECT_EQ(pc::driver::queue_data_channel_event(store, senders, 7, ev(3)), QueueOutcome::Pending);
  EXPECT_FALSE(pc::driver::flush_pending_data_channel_events(senders, store));
  EXPECT_EQ(drain(rx), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(pc::driver::queue_data_channel_event(store, senders, 7, ev(4)), QueueOutcome::Sent);
}

TEST(DriverRelay, AFullQueueHoldsLaterEventsInOrderUpToTheLimit) {
  LogCapture logs;
  Store store;
  Senders senders;
  auto [tx, rx] = runtime::primitives::channel<Event>(2);
  senders.emplace(1, tx);
  const int total = 2 + static_cast<int>(pc::driver::MAX_HELD_EVENTS) + 10;
  int pending = 0, dropped = 0;
  for (int i = 0; i < total; ++i) {
    auto o = pc::driver::queue_data_channel_event(store, senders, 1, ev(i % 256));
    pending += o == QueueOutcome::Pending;
    dropped += o == QueueOutcome::Dropped;
  }
  EXPECT_EQ(pending, static_cast<int>(pc::driver::MAX_HELD_EVENTS));
  EXPECT_EQ(dropped, 10);
  EXPECT_TRUE(pc::driver::flush_pending_data_channel_events(senders, store));
  EXPECT_EQ(logs.count("data channel 1: dropped 10 event(s)"), 1u);
  EXPECT_EQ(drain(rx), (std::vector<int>{0, 1}));
  EXPECT_TRUE(pc::driver::flush_pending_data_channel_events(senders, store));
  EXPECT_EQ(drain(rx), (std::vector<int>{2, 3}));  // the held ones, oldest first
}

TEST(DriverRelay, WithoutAReceiverTheOldest256AreKept) {
  LogCapture logs;
  Store store;
  Senders senders;
  for (int i = 0; i < 300; ++i)
    (void)pc::driver::queue_data_channel_event(store, senders, 9, ev(i % 256));
  EXPECT_TRUE(pc::driver::flush_pending_data_channel_events(senders, store));  // 256 remain
  EXPECT_EQ(logs.count("data channel 9: dropped 44 event(s) with no registered receiver"), 1u);
  EXPECT_EQ(store.entries.at(9).size(), 256u);
  EXPECT_EQ(store.entries.at(9).front().data[0], 0);
}

TEST(DriverRelay, AGoneReaderLosesItsEventsAndCanBeReplaced) {
  Store store;
  Senders senders;
  {
    auto [tx, rx] = runtime::primitives::channel<Event>(1);
    senders.emplace(3, tx);
    EXPECT_EQ(pc::driver::queue_data_channel_event(store, senders, 3, ev(0)), QueueOutcome::Sent);
    EXPECT_EQ(pc::driver::queue_data_channel_event(store, senders, 3, ev(1)),
              QueueOutcome::Pending);
    auto [tx2, rx2] = runtime::primitives::channel<Event>(1);
    EXPECT_FALSE(pc::driver::register_data_channel_sender(senders, 3, tx2));  // first is alive
  }
  EXPECT_FALSE(pc::driver::flush_pending_data_channel_events(senders, store));  // dropped whole
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(pc::driver::queue_data_channel_event(store, senders, 3, ev(2)),
            QueueOutcome::ReceiverGone);
  auto [tx3, rx3] = runtime::primitives::channel<Event>(4);
  EXPECT_TRUE(pc::driver::register_data_channel_sender(senders, 3, tx3));
  std::deque<Event> set_aside{ev(5), ev(6)};
  pc::driver::append_pending_events(store, 3, std::move(set_aside));
  EXPECT_FALSE(pc::driver::flush_pending_data_channel_events(senders, store));
  EXPECT_EQ(drain(rx3), (std::vector<int>{5, 6}));
}

// Tracks through the driver: opened once, media routed, full queues logged.
TEST(DriverRelay, TracksOpenOnceAndMediaReachesTheirQueues) {
  auto rt = runtime::testing::make_runtime(1, "drv-relay");
  auto clock = std::make_shared<VirtualRuntime>(rt.get());
  LogCapture logs;
  DriverSettings s;
  s.udp_bind_addresses = {"127.0.0.1:0"};
  Connection c(clock, *rt, true, s);
  ASSERT_TRUE(c.started().has_value());
  pc::OnTrack open;
  open.init.receiver_id = {0};
  open.init.track_id = "t1";
  open.init.ssrc = 1234;
  open.stream_id = "s";
  open.label = "mic";
  media_stream::track_local::Encoding enc;
  enc.ssrc = 1234;
  auto [ltx, lrx] = runtime::primitives::channel<media_stream::track_local::RtcpBatch>(4);
  {
    auto guard = c.shared->local_track_queues.try_lock();
    ASSERT_TRUE(guard);
    (*guard)->emplace("local1", ltx);
  }
  c.with_core([&](TestCore& core) {
    core.directions = {proto::sdp::Direction::RecvOnly};
    core.encodings = {enc};
    core.events.push_back(pc::PeerConnectionEvent(open));
    core.events.push_back(pc::PeerConnectionEvent(open));  // a second open announces nothing
    for (int i = 0; i < 300; ++i) {
      proto::rtp::Packet p;
      p.header.ssrc = 1234;
      p.header.sequence_number = static_cast<std::uint16_t>(i);
      core.events.push_back(pc::TrackRtp{"t1", p});
    }
    core.events.push_back(pc::TrackRtcp{"local1", {}});
    core.events.push_back(pc::TrackRtcp{"nobody", {}});
    core.events.push_back(pc::TrackRtp{"nobody", {}});
  });
  c.wake();
  // The last event's line: every event before it has been handled.
  ASSERT_TRUE(runtime::testing::eventually(
      [&] { return logs.count("Failed to get track_remote: nobody for RtpPacket") == 1; }));
  EXPECT_EQ(logs.count("Failed to route RtcpPacket: no track for nobody"), 1u);
  std::lock_guard lock(c.handler->mutex);
  ASSERT_EQ(c.handler->tracks.size(), 1u);
  auto track = c.handler->tracks[0];
  EXPECT_EQ(track->record.label, "mic");
  ASSERT_EQ(track->added.size(), 1u);  // the encoding of its SSRC, once
  // 256 fit: two opens and 254 packets; the other 46 packets are lost with a line each.
  EXPECT_EQ(track->events->len(), 256u);
  EXPECT_EQ(logs.count("Failed to send RtpPacket to track remote t1: Full(OnRtpPacket("), 46u);
  EXPECT_TRUE(lrx.try_recv().has_value());
}

// A local track whose RTCP nobody reads: its queue fills once, the first refusal is logged
// and the rest counted in one line when the driver ends.
TEST(DriverRelay, ALocalTracksUnreadRtcpIsLoggedOnceWithItsCount) {
  auto rt = runtime::testing::make_runtime(1, "drv-relay");
  auto clock = std::make_shared<VirtualRuntime>(rt.get());
  LogCapture logs;
  auto [ltx, lrx] = runtime::primitives::channel<media_stream::track_local::RtcpBatch>(4);
  {
    DriverSettings s;
    s.udp_bind_addresses = {"127.0.0.1:0"};
    Connection c(clock, *rt, true, s);
    ASSERT_TRUE(c.started().has_value());
    {
      auto guard = c.shared->local_track_queues.try_lock();
      ASSERT_TRUE(guard);
      (*guard)->emplace("mic", ltx);
    }
    c.with_core([&](TestCore& core) {
      for (int i = 0; i < 10; ++i) core.events.push_back(pc::TrackRtcp{"mic", {}});
      core.events.push_back(pc::TrackRtcp{"nobody", {}});
    });
    c.wake();
    ASSERT_TRUE(runtime::testing::eventually(
        [&] { return logs.count("Failed to route RtcpPacket: no track for nobody") == 1; }));
    EXPECT_EQ(logs.count("Failed to send RtcpPacket to track local mic: Full(0 packets); later "
                         "ones are counted"),
              1u);
    EXPECT_EQ(logs.count("Failed to send RtcpPacket to track local mic"), 1u);
  }
  EXPECT_EQ(logs.count("RtcpPacket for track local mic not taken 6 times: its queue stayed full"),
            1u);
  EXPECT_EQ(lrx.len(), 4u);
}

// A local track that reads no RTCP closed its queue: its RTCP is dropped without a line.
TEST(DriverRelay, RtcpForALocalTrackThatReadsNoneIsDroppedQuietly) {
  auto rt = runtime::testing::make_runtime(1, "drv-relay");
  auto clock = std::make_shared<VirtualRuntime>(rt.get());
  LogCapture logs;
  {
    DriverSettings s;
    s.udp_bind_addresses = {"127.0.0.1:0"};
    Connection c(clock, *rt, true, s);
    ASSERT_TRUE(c.started().has_value());
    {
      auto [ltx, lrx] = runtime::primitives::channel<media_stream::track_local::RtcpBatch>(4);
      auto guard = c.shared->local_track_queues.try_lock();
      ASSERT_TRUE(guard);
      (*guard)->emplace("mic", ltx);
    }
    c.with_core([&](TestCore& core) {
      for (int i = 0; i < 10; ++i) core.events.push_back(pc::TrackRtcp{"mic", {}});
      core.events.push_back(pc::TrackRtcp{"nobody", {}});
    });
    c.wake();
    ASSERT_TRUE(runtime::testing::eventually(
        [&] { return logs.count("Failed to route RtcpPacket: no track for nobody") == 1; }));
    EXPECT_EQ(logs.count("track local mic"), 0u);
  }
  EXPECT_EQ(logs.count("track local mic"), 0u);
}

}  // namespace
}  // namespace peerlink::driver_test
