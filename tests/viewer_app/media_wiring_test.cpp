// The decode thread on the media module's clock and size readers, and the frames handed
// across; the game sound heard with its picture.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include <platform/fake_audio.hpp>

#include "audio/opus.hpp"
#include "audio/owner.hpp"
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
  auto channel = std::make_shared<decode::FrameChannel>(decode::FRAME_CHANNEL_SIZE);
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

// An output on the virtual clock, like a sound server: every `period` it tops what it holds
// up to `queue`, and hears a sample `latency` after all it held before it has played. Its
// first buffer comes `start` after the output was opened. What it plays is kept, contiguous
// from `heard_from`.
struct ClockedDevice {
  std::chrono::milliseconds queue;
  std::chrono::milliseconds period;
  std::chrono::milliseconds latency;
  std::chrono::milliseconds start;

  std::optional<Instant> next_tick;
  std::optional<Instant> held_until;
  std::optional<Instant> heard_from;
  std::vector<float> played;  // stereo

  void run_to(Instant t, platform::audio::FakeHost& host) {
    const auto stream = host.last(platform::audio::Direction::Output);
    if (!stream || stream->destroyed) return;
    if (!next_tick) next_tick = t + start;
    for (; *next_tick <= t; *next_tick += period) {
      const Instant at = *next_tick;
      const Instant frontier = held_until ? std::max(*held_until, at) : at;
      const auto wanted = at + queue - frontier;
      const auto frames = static_cast<std::size_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(wanted).count() * 48 / 1000);
      if (frames == 0) continue;
      if (!heard_from) heard_from = frontier + latency;
      std::vector<float> buffer(frames * 2);
      stream->request(buffer.data(), buffer.size(),
                      platform::audio::CallbackTiming{frontier + latency});
      played.insert(played.end(), buffer.begin(), buffer.end());
      held_until = frontier + std::chrono::microseconds(frames * 1000 / 48);
    }
  }

  // When each tone burst begins to be heard: a loud sample after 10 ms without one.
  std::vector<Instant> onsets() const {
    std::vector<Instant> out;
    std::optional<std::size_t> last_loud;
    for (std::size_t f = 0; f < played.size() / 2; ++f) {
      if (std::abs(played[2 * f]) <= 0.1f) continue;
      if (!last_loud || f - *last_loud > 480)
        out.push_back(*heard_from + std::chrono::microseconds(f * 1000 / 48));
      last_loud = f;
    }
    return out;
  }
};

TEST(ViewerMediaWiring, GameSoundIsHeardWithItsPicture) {
  // A game flashes a frame and plays a 20 ms tone with it every half second; picture (60 fps)
  // and sound (20 ms packets) arrive 30 ms after they were made. Each burst is to be heard
  // within 45 ms of the instant the picture's timeline shows its flash.
  struct Case {
    const char* what;
    ClockedDevice device;
    std::uint32_t delay_ms;
  };
  const Case cases[] = {
      {"a sound server holding 100 ms", {100ms, 10ms, 0ms, 0ms}, 150},
      {"a sound server holding 250 ms at the automatic delay's floor", {250ms, 10ms, 0ms, 0ms}, 30},
      {"a headset 200 ms behind", {20ms, 20ms, 200ms, 0ms}, 30},
      {"a device that starts 300 ms late", {20ms, 10ms, 0ms, 300ms}, 150},
      {"a device that takes 60 ms at a time", {60ms, 60ms, 0ms, 0ms}, 150},
  };
  constexpr auto PATH = 30ms;
  constexpr int SECONDS = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_unique<platform::audio::FakeHost>();
    platform::audio::FakeHost* host = fake.get();
    host->outputs.push_back({{"Speakers", "Fake:speakers"}, platform::audio::StreamConfig{48000, 2}});
    host->default_output = "Fake:speakers";
    audio::owner::set_host(std::move(fake));
    auto encoder = audio::opus::Encoder::create();
    ASSERT_TRUE(encoder);

    const Instant made = Instant{} + 1000s;  // the game's first frame and sound
    std::deque<sound::SoundPacket> packets;
    for (int k = 0; k < SECONDS * 50; ++k) {
      std::vector<float> pcm(960 * 2, 0.0f);
      if (k % 25 == 0)
        for (std::size_t i = 0; i < 960; ++i)
          pcm[2 * i] = pcm[2 * i + 1] =
              static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 48000));
      auto buffer = encoder->packet_buffer();
      const auto n = encoder->encode(pcm, buffer);
      ASSERT_TRUE(n);
      packets.push_back({made + k * 20ms + PATH,
                         {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)},
                         5000 + static_cast<std::uint32_t>(k) * 960,
                         static_cast<std::uint16_t>(k),
                         1});
    }

    // The picture: the decode thread's timeline, frame by frame as each arrives.
    auto counters = std::make_shared<sound::SoundCounters>();
    auto timeline = decode_seams(counters).new_timeline();
    std::vector<Instant> flashes;
    int next_picture = 0;
    ClockedDevice device = c.device;
    Instant now = made;
    const auto advance = [&](Instant to) {
      for (; now < to;) {
        const Instant step = std::min(to, now + 1ms);
        for (;; ++next_picture) {
          const Instant arrival = made + next_picture * 50ms / 3 + PATH;
          if (next_picture >= SECONDS * 60 || arrival > step) break;
          const Instant shown = timeline->present_at(
              77 + static_cast<std::uint32_t>(next_picture) * 1500, arrival, c.delay_ms);
          if (next_picture % 30 == 0) flashes.push_back(shown);
        }
        now = step;
        device.run_to(now, *host);
      }
    };

    sound::Context context;
    context.receive = [&]() -> std::optional<sound::SoundPacket> {
      if (packets.empty()) return std::nullopt;
      advance(packets.front().arrival);
      sound::SoundPacket p = std::move(packets.front());
      packets.pop_front();
      return p;
    };
    context.playback = std::make_shared<sound::PlaybackRecord>();
    context.delay_ms = [&] { return c.delay_ms; };
    context.counters = counters;
    context.seams.now = [&] { return now; };
    context.seams.sleep_until = [&](Instant at) { advance(at); };
    sound::run(std::move(context));
    audio::owner::set_host(nullptr);

    const auto heard = device.onsets();
    ASSERT_GE(heard.size(), static_cast<std::size_t>(SECONDS * 2 - 3));
    std::size_t checked = 0;
    for (std::size_t b = 2; b < flashes.size(); ++b) {
      if (!device.held_until || flashes[b] + 100ms > *device.held_until) break;  // not played yet
      const auto near = std::ranges::min_element(heard, {}, [&](Instant h) {
        return std::abs(std::chrono::duration<double, std::milli>(h - flashes[b]).count());
      });
      const double offset = std::chrono::duration<double, std::milli>(*near - flashes[b]).count();
      EXPECT_LE(std::abs(offset), 45.0) << "burst " << b << " heard " << offset << " ms off";
      ++checked;
    }
    EXPECT_GE(checked, static_cast<std::size_t>(SECONDS * 2 - 4));
  }
}

}  // namespace
}  // namespace zarnu::viewer::app
