#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <peerlink/media_stream/track_remote/track_remote.hpp>

#include "test_support.hpp"

namespace peerlink::media_stream::track_remote {
namespace {

namespace pm = runtime::primitives;
using boost::asio::awaitable;
using peer_connection::DriverMessage;

proto::rtp::Packet packet(std::uint16_t seq) {
  proto::rtp::Packet p;
  p.header.sequence_number = seq;
  return p;
}

TEST(PcTrackRemote, QueuedEventsInOrderUpToTheBoundThenNoneAfterTheQueueEnds) {
  auto rt = runtime::testing::make_runtime();
  auto [driver_tx, driver_rx] = pm::channel<DriverMessage>(4);
  auto [events_tx, events_rx] = pm::channel<TrackEvent>(EVENT_QUEUE_CAPACITY);
  TrackRecord record;
  record.stream_id = "s";
  record.id = "mic-a";
  auto track = TrackRemote::create(std::move(record), driver_tx, events_rx, {2});
  // The driver offers without waiting: past 256 queued events the offers fail.
  std::size_t refused = 0;
  for (std::uint16_t i = 0; i < EVENT_QUEUE_CAPACITY + 10; ++i)
    refused += !events_tx.try_send(track_event::OnRtpPacket{packet(i)}).has_value();
  EXPECT_EQ(refused, 10u);
  { auto gone = std::move(events_tx); }  // the connection closed
  std::vector<std::uint16_t> seen;
  bool ended = false;
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    EXPECT_TRUE((co_await track->ssrcs()).empty());
    while (auto e = co_await track->read()) {
      const auto* rtp = std::get_if<track_event::OnRtpPacket>(&*e);
      EXPECT_NE(rtp, nullptr);
      if (rtp) seen.push_back(rtp->packet.header.sequence_number);
    }
    ended = true;
  });
  EXPECT_TRUE(ended);
  ASSERT_EQ(seen.size(), EVENT_QUEUE_CAPACITY);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
}

TEST(PcTrackRemote, RtcpGoesToTheDriverUntilItEnds) {
  auto rt = runtime::testing::make_runtime();
  auto [driver_tx, driver_rx] = pm::channel<DriverMessage>(4);
  auto [events_tx, events_rx] = pm::channel<TrackEvent>(EVENT_QUEUE_CAPACITY);
  auto track = TrackRemote::create({}, driver_tx, events_rx, {5});
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    RtcpBatch pli{proto::rtcp::PictureLossIndication{}};
    EXPECT_TRUE(co_await track->write_rtcp(pli));
    auto posted = driver_rx.try_recv();
    EXPECT_TRUE(posted &&
                std::holds_alternative<peer_connection::driver_message::ReceiverRtcp>(*posted));
    { auto gone = std::move(driver_rx); }
    auto r = co_await track->write_rtcp(pli);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "SendError(ReceiverRtcp(RTCRtpReceiverId(5), 1 packets))");
    }
  });
}

}  // namespace
}  // namespace peerlink::media_stream::track_remote

namespace peerlink::media_stream::track_remote {
namespace {

TEST(PcTrackRemote, TwoReadersNeverTakeTheSameEvent) {
  auto rt = runtime::testing::make_runtime(2);
  auto [driver_tx, driver_rx] = runtime::primitives::channel<peer_connection::DriverMessage>(4);
  auto [events_tx, events_rx] = runtime::primitives::channel<TrackEvent>(EVENT_QUEUE_CAPACITY);
  auto track = TrackRemote::create({}, driver_tx, events_rx, {0});
  for (std::uint16_t i = 0; i < 200; ++i) {
    proto::rtp::Packet p;
    p.header.sequence_number = i;
    ASSERT_TRUE(events_tx.try_send(track_event::OnRtpPacket{p}));
  }
  { auto gone = std::move(events_tx); }
  std::mutex mutex;
  std::vector<std::uint16_t> seen;
  auto reader = [&]() -> boost::asio::awaitable<void> {
    while (auto e = co_await track->read()) {
      std::lock_guard lock(mutex);
      seen.push_back(std::get<track_event::OnRtpPacket>(*e).packet.header.sequence_number);
    }
  };
  std::thread other([&] { runtime::testing::run(*rt, reader); });
  runtime::testing::run(*rt, reader);
  other.join();
  std::ranges::sort(seen);
  ASSERT_EQ(seen.size(), 200u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace peerlink::media_stream::track_remote
