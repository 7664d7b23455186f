#include <gtest/gtest.h>

#include <peerlink/media_stream/track_local/static_rtp.hpp>

#include "test_support.hpp"

namespace peerlink::media_stream::track_local::static_rtp {
namespace {

namespace pm = runtime::primitives;
using boost::asio::awaitable;
using peer_connection::DriverMessage;

TrackRecord mic() {
  TrackRecord r;
  r.stream_id = "zarnu";
  r.id = "mic-for-7";
  r.label = "microphone";
  r.encodings = {{"", 1111, {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}}};
  return r;
}

proto::rtp::Packet packet(std::uint16_t seq) {
  proto::rtp::Packet p;
  p.header.payload_type = 111;
  p.header.sequence_number = seq;
  p.header.ssrc = 1111;
  p.payload = proto::SharedBytes(std::vector<std::uint8_t>(10, 1));
  return p;
}

TEST(PcTrackLocal, WritesNeedABindingAndBecomeSenderMessages) {
  auto rt = runtime::testing::make_runtime();
  auto track = TrackLocalStaticRTP::create(mic());
  auto [driver_tx, driver_rx] = pm::channel<DriverMessage>(4);
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto unbound = co_await track->write_rtp(packet(1));
    EXPECT_FALSE(unbound);
    if (!unbound) {
      EXPECT_EQ(unbound.error().message(), "track is not binding yet");
    }
    EXPECT_FALSE(co_await track->read_rtcp());  // unbound: none at once
    EXPECT_FALSE(driver_rx.try_recv());

    auto [rtcp_tx, rtcp_rx] = pm::channel<RtcpBatch>(RTCP_QUEUE_CAPACITY);
    TrackBinding binding{{}, driver_tx, {3}};
    co_await track->bind(std::move(binding), rtcp_rx);
    co_await track->stop();
    EXPECT_EQ(co_await track->ready_state(), ReadyState::Ended);
    EXPECT_TRUE(co_await track->write_rtp(packet(2)));  // a stopped bound track still sends
    auto posted = driver_rx.try_recv();
    EXPECT_TRUE(posted);
    if (posted) {
      const auto* rtp = std::get_if<peer_connection::driver_message::SenderRtp>(&*posted);
      EXPECT_TRUE(rtp && rtp->sender_id.index == 3 && rtp->packet.header.sequence_number == 2);
    }
    // RTCP routed to the queue reaches the reader; a dropped queue ends it.
    EXPECT_TRUE(rtcp_tx.try_send(RtcpBatch{proto::rtcp::PictureLossIndication{}}));
    auto batch = co_await track->read_rtcp();
    EXPECT_TRUE(batch && batch->size() == 1);
    { auto gone = std::move(rtcp_tx); }
    EXPECT_FALSE(co_await track->read_rtcp());
  });
}

// A track that reads no RTCP gives its queue back at binding: the driver's sends find it
// closed instead of filling it, and writes still reach the driver.
TEST(PcTrackLocal, ATrackThatReadsNoRtcpClosesItsQueueAtBinding) {
  auto rt = runtime::testing::make_runtime();
  auto track = TrackLocalStaticRTP::create(mic(), RtcpReading::Ignored);
  auto [driver_tx, driver_rx] = pm::channel<DriverMessage>(4);
  auto [rtcp_tx, rtcp_rx] = pm::channel<RtcpBatch>(RTCP_QUEUE_CAPACITY);
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    // Named: g++ 12 may destroy a temporary of an awaiting expression twice.
    TrackBinding binding{{}, driver_tx, {1}};
    co_await track->bind(std::move(binding), std::move(rtcp_rx));
    auto sent = rtcp_tx.try_send(RtcpBatch{proto::rtcp::PictureLossIndication{}});
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_EQ(sent.error().reason, pm::TrySendError<RtcpBatch>::Reason::Closed);
    }
    EXPECT_FALSE(co_await track->read_rtcp());
    EXPECT_TRUE(co_await track->write_rtp(packet(1)));
    EXPECT_TRUE(driver_rx.try_recv());
  });
}

TEST(PcTrackLocal, DriverGoneGivesTheSendErrorText) {
  auto rt = runtime::testing::make_runtime();
  auto track = TrackLocalStaticRTP::create(mic());
  auto [driver_tx, driver_rx] = pm::channel<DriverMessage>(1);
  auto [rtcp_tx, rtcp_rx] = pm::channel<RtcpBatch>(RTCP_QUEUE_CAPACITY);
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    TrackBinding binding{{}, driver_tx, {0}};
    co_await track->bind(std::move(binding), rtcp_rx);
    { auto gone = std::move(driver_rx); }
    auto r = co_await track->write_rtp(packet(9));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(
          r.error().message().starts_with("SendError(SenderRtp(RTCRtpSenderId(0), RtpPacket"))
          << r.error().message();
    }
  });
}

// A writer that never waits follows every binding change, keeps its packets in order and
// tells a full queue from an ended driver.
TEST(PcTrackLocal, WriterFollowsTheBindingWithoutWaiting) {
  auto rt = runtime::testing::make_runtime();
  auto track = TrackLocalStaticRTP::create(mic(), RtcpReading::Ignored);
  auto writer = track->writer();
  auto sequence_of = [](const std::optional<DriverMessage>& m) -> int {
    const auto* rtp = m ? std::get_if<peer_connection::driver_message::SenderRtp>(&*m) : nullptr;
    return rtp ? rtp->packet.header.sequence_number + 1000 * int(rtp->sender_id.index) : -1;
  };
  auto unbound = writer.try_write_rtp(packet(1));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message(), "track is not binding yet");

  auto [first_tx, first_rx] = pm::channel<DriverMessage>(2);
  auto [second_tx, second_rx] = pm::channel<DriverMessage>(4);
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto [rtcp_tx, rtcp_rx] = pm::channel<RtcpBatch>(RTCP_QUEUE_CAPACITY);
    TrackBinding binding{{}, first_tx, {3}};
    co_await track->bind(std::move(binding), std::move(rtcp_rx));
  });
  EXPECT_TRUE(writer.try_write_rtp(packet(2)));
  EXPECT_TRUE(writer.try_write_rtp(packet(3)));
  auto full = writer.try_write_rtp(packet(4));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "driver queue is full");
  EXPECT_EQ(sequence_of(first_rx.try_recv()), 3002);
  EXPECT_EQ(sequence_of(first_rx.try_recv()), 3003);
  EXPECT_FALSE(first_rx.try_recv()) << "a refused packet is not queued later";

  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto [rtcp_tx, rtcp_rx] = pm::channel<RtcpBatch>(RTCP_QUEUE_CAPACITY);
    TrackBinding binding{{}, second_tx, {5}};
    co_await track->bind(std::move(binding), std::move(rtcp_rx));
  });
  EXPECT_TRUE(writer.try_write_rtp(packet(5)));
  EXPECT_EQ(sequence_of(second_rx.try_recv()), 5005);
  EXPECT_FALSE(first_rx.try_recv());

  { auto gone = std::move(second_rx); }
  auto ended = writer.try_write_rtp(packet(6));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(
      ended.error().message().starts_with("SendError(SenderRtp(RTCRtpSenderId(5), RtpPacket"))
      << ended.error().message();

  runtime::testing::run(*rt, [&]() -> awaitable<void> { co_await track->unbind(); });
  auto after = track->writer().try_write_rtp(packet(7));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "track is not binding yet");
  EXPECT_FALSE(writer.try_write_rtp(packet(8)));
}

TEST(PcTrackLocal, RecordLookupsTakeTheFirstMatchAndSkipEmptyFields) {
  TrackRecord r = mic();
  r.encodings = {{"", 5, {"", 0, 0, "", {}}},
                 {"low", 5, {"video/H264", 90000, 0, "", {}}},
                 {"high", 6, {"video/AV1", 90000, 0, "", {}}},
                 {"none", std::nullopt, {"video/VP8", 90000, 0, "", {}}}};
  EXPECT_EQ(r.rid(5), "low");
  EXPECT_EQ(r.codec(5)->mime_type, "video/H264");
  EXPECT_EQ(r.rid(7), std::nullopt);
  EXPECT_EQ(r.ssrcs(), (std::vector<std::uint32_t>{5, 5, 6}));
  r.encodings.clear();
  EXPECT_TRUE(r.ssrcs().empty());
}

}  // namespace
}  // namespace peerlink::media_stream::track_local::static_rtp
