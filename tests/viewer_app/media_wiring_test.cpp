// The decode thread on the media module's clock and size readers, and the frames handed
// across.
#include <gtest/gtest.h>

#include "viewer/app/media_wiring.hpp"

namespace zarnu::viewer::app {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(ViewerMediaWiring, AFrameCrossesWithAllItsFields) {
  auto channel = std::make_shared<decode::FrameChannel>();
  const auto send = frame_sender(channel);
  media::AssembledFrame frame;
  frame.arrival = decode::Instant{} + 5s;
  frame.data = peerlink::proto::SharedBytes({0, 0, 0, 1, 0x65, 7}).slice(4, 2);
  frame.rtp_time = 90'000;
  frame.av1 = true;
  frame.keyframe = true;
  frame.reader = 3;
  ASSERT_TRUE(send(frame));
  auto taken = channel->receive(std::nullopt);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->arrival, frame.arrival);
  EXPECT_EQ(taken->data, (std::vector<std::uint8_t>{0x65, 7}));
  EXPECT_EQ(taken->rtp_time, 90'000u);
  EXPECT_TRUE(taken->av1);
  EXPECT_TRUE(taken->keyframe);
  EXPECT_EQ(taken->reader, 3u);
  channel->stop();
  EXPECT_FALSE(send(frame));
}

TEST(ViewerMediaWiring, TheSeamsStandOnThePlayoutClockAndTheSizeReaders) {
  const decode::Seams seams = decode_seams();
  auto timeline = seams.new_timeline();
  const auto t0 = decode::Instant{} + 10s;
  EXPECT_EQ(timeline->present_at(0, t0, 100), t0 + 100ms);
  // One second of RTP time later, on time.
  EXPECT_EQ(timeline->present_at(90'000, t0 + 1s, 100), t0 + 1s + 100ms);
  auto delay = seams.new_auto_delay(t0);
  EXPECT_DOUBLE_EQ(delay->delay_ms(), 150);

  std::vector<std::uint8_t> unit = {0, 0, 0, 1};
  const auto sps = from_hex("67640028acd940780227e5c044000003000400000300f03c60c65800");
  unit.insert(unit.end(), sps.begin(), sps.end());
  // What a decoder allocates: whole macroblocks.
  EXPECT_EQ(seams.h264_sps_size(unit), (decode::PictureSize{1920, 1088}));
  EXPECT_EQ(seams.h264_sps_size(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}), std::nullopt);
  EXPECT_EQ(seams.av1_sequence_size(std::vector<std::uint8_t>{}), std::nullopt);
}

}  // namespace
}  // namespace zarnu::viewer::app
