/*
 * Adapts the media module's clock, recent-maximum delay and picture-size readers to the interfaces
 * of the decode thread, and builds the callables that feed the decode and game-sound threads. A
 * received frame is copied into the decode thread's own form and sent down its channel. The two
 * threads meet in the sound counters: the picture's delay follows the sound's latency only when
 * `decode_seams` and `sound_context` are given the same record.
 */
#include "viewer/app/media_wiring.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "viewer/media/av1_header.hpp"
#include "viewer/media/picture_size.hpp"
#include "viewer/media/playout.hpp"

namespace zarnu::viewer::app {

namespace {

// The game sound's output latency in milliseconds; 0 without one.
std::uint32_t sound_floor(const std::shared_ptr<const sound::SoundCounters>& sound) {
  // Relaxed is enough, as the number stands alone and no other data is read on the strength of it.
  return sound ? sound->device_ms.load(std::memory_order_relaxed) : 0;
}

// A picture is held at least as long as its sound takes to be heard.
class VideoTimeline final : public decode::PlayoutTimeline {
 public:
  explicit VideoTimeline(std::shared_ptr<const sound::SoundCounters> sound)
      : sound_(std::move(sound)) {}
  decode::Instant present_at(std::uint32_t rtp_time, decode::Instant arrival,
                             std::uint32_t delay_ms) override {
    // The floor is read again for each picture, so a changed device latency acts from the next
    // one. A delay of 20 with a device at 45 gives 45; a delay of 80 stays 80.
    const std::uint32_t delay = std::max(delay_ms, sound_floor(sound_));
    return clock_.present_at(rtp_time, arrival, std::chrono::milliseconds(delay));
  }
  double lateness_ms() const override { return clock_.lateness_ms(); }
  std::uint64_t late_frames() const override { return clock_.late_frames(); }

 private:
  std::shared_ptr<const sound::SoundCounters> sound_;
  media::PlayoutClock clock_{media::VIDEO_TICKS_PER_MS};
};

// The recent maximum, never below the sound's output latency.
class RecentMaxDelay final : public decode::AutoDelay {
 public:
  RecentMaxDelay(decode::Instant at, std::shared_ptr<const sound::SoundCounters> sound)
      : sound_(std::move(sound)), recent_(at) {}
  double delay_ms() const override {
    // The floor is applied on reading and not in `push`, so the recent maximum holds measured
    // samples alone and a drop in device latency shows at once. A recent maximum of 12.5 with a
    // device at 40 gives 40.
    return std::max(recent_.delay(), static_cast<double>(sound_floor(sound_)));
  }
  void push(double sample_ms, decode::Instant at) override { recent_.push(sample_ms, at); }

 private:
  std::shared_ptr<const sound::SoundCounters> sound_;
  media::RecentMax recent_;
};

std::optional<decode::PictureSize> to_decode(std::optional<media::PictureSize> size) {
  if (!size) return std::nullopt;
  return decode::PictureSize{size->width, size->height};
}

}  // namespace

decode::Seams decode_seams() {
  return decode_seams(nullptr);
}

decode::Seams decode_seams(std::shared_ptr<const sound::SoundCounters> sound) {
  decode::Seams seams;
  // Each call makes a new clock, with nothing carried over from an earlier timeline. The captured
  // pointer keeps the counters alive as long as the seams.
  seams.new_timeline = [sound] { return std::make_unique<VideoTimeline>(sound); };
  seams.new_auto_delay = [sound](decode::Instant at) {
    return std::make_unique<RecentMaxDelay>(at, sound);
  };
  seams.av1_frame_size = [](std::span<const std::uint8_t> unit) {
    return to_decode(media::av1_frame_size(unit));
  };
  seams.av1_sequence_size = [](std::span<const std::uint8_t> unit) {
    return to_decode(media::av1_sequence_size(unit));
  };
  // What a decoder allocates: the coded size, whole macroblocks.
  seams.h264_sps_size = [](std::span<const std::uint8_t> access_unit) {
    const auto size = media::h264_sps_size(access_unit);
    // The empty optional is spelled out because both returns of the lambda must deduce the same
    // type; a bare `std::nullopt` would not compile.
    if (!size) return std::optional<decode::PictureSize>();
    // The coded size can exceed the visible one: 1080 lines are coded as 68 macroblocks of 16,
    // which is 1088.
    return to_decode(size->coded);
  };
  return seams;
}

decode::InputFrame input_frame(const media::AssembledFrame& frame) {
  const auto bytes = frame.data.span();
  // The values go in by position, so their order must match that of `InputFrame`.
  return decode::InputFrame{frame.arrival,  std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                            frame.rtp_time, frame.av1,
                            frame.keyframe, frame.reader};
}

std::function<bool(media::AssembledFrame)> frame_sender(
    std::shared_ptr<decode::FrameChannel> channel) {
  return [channel = std::move(channel)](media::AssembledFrame frame) {
    // The bytes are copied before the channel is asked, so a refused frame costs a copy too.
    return channel->send(input_frame(frame));
  };
}

sound::Context sound_context(std::shared_ptr<Channel<sound::SoundPacket>> packets,
                             std::shared_ptr<sound::PlaybackRecord> playback,
                             std::shared_ptr<decode::DelaySetting> delay,
                             std::shared_ptr<sound::SoundCounters> counters) {
  sound::Context context;
  context.receive = [packets = std::move(packets)] { return packets->receive(); };
  context.playback = std::move(playback);
  // Reads the setting at each call, so a new delay reaches the sound without a new context. No
  // latency floor is added here.
  context.delay_ms = [delay = std::move(delay)] {
    return delay->delay_ms.load(std::memory_order_relaxed);
  };
  context.counters = std::move(counters);
  return context;
}

}  // namespace zarnu::viewer::app
