// The game-sound thread's body in virtual time on the fake backend: frames written shortly
// before they are due, the output opened once (or its failure kept), a re-offer's lower
// sequence base still heard, the summary line, and the end of the channel.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include <platform/fake_audio.hpp>

#include "audio/opus.hpp"
#include "audio/owner.hpp"
#include "support/log_capture.hpp"
#include "viewer/sound/sound.hpp"

namespace zarnu::viewer::sound {
namespace {

using namespace std::chrono_literals;
using platform::audio::Direction;
using platform::audio::FakeHost;
using platform::audio::StreamConfig;

const Instant START = Instant{} + 1000s;

// 20 ms of a 1 kHz stereo tone as one game-sound packet.
std::vector<std::uint8_t> tone_packet(audio::opus::Encoder& encoder, std::uint64_t frame) {
  std::vector<float> pcm(960 * 2);
  for (std::size_t i = 0; i < 960; ++i) {
    const double t = static_cast<double>(frame * 960 + i) / 48000.0;
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * t));
  }
  auto buffer = encoder.packet_buffer();
  auto n = encoder.encode(pcm, buffer);
  EXPECT_TRUE(n);
  return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value_or(0))};
}

class SoundThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = std::make_unique<FakeHost>();
    host = fake.get();
    host->outputs.push_back({{"Speakers", "Fake:speakers"}, StreamConfig{48000, 2}});
    host->default_output = "Fake:speakers";
    audio::owner::set_host(std::move(fake));
    auto made = audio::opus::Encoder::create();
    ASSERT_TRUE(made) << made.error();
    encoder.emplace(std::move(*made));
  }
  void TearDown() override { audio::owner::set_host(nullptr); }

  // Packets of `reader` every 20 ms from `first` on, arriving on time.
  void queue(std::uint64_t reader, std::uint16_t sequence, std::uint32_t rtp, Instant first,
             int count) {
    for (int i = 0; i < count; ++i)
      packets.push_back(SoundPacket{first + i * 20ms, tone_packet(*encoder, frames++),
                                    rtp + static_cast<std::uint32_t>(i) * 960,
                                    static_cast<std::uint16_t>(sequence + i), reader});
  }

  // Runs the thread's body to the end of the queued packets, on the virtual clock.
  void run_all() {
    Context c = on_virtual_clock(0, [] {});
    c.delay_ms = [this] { return delay_ms; };
    c.seams.open = [this](std::shared_ptr<PlaybackRecord> p, std::shared_ptr<SoundCounters> k) {
      ++opens;
      return open_game_sound(std::move(p), std::move(k));
    };
    c.seams.written = [this](const Written& w) {
      leads.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(w.due - now));
      if (auto stream = host->last(Direction::Output)) {
        // The device takes what was written before this frame.
        std::vector<float> buffer(2 * 960 * 4);
        stream->request(buffer.data(), buffer.size());
      }
    };
    run(std::move(c));
  }

  // The queued packets on the virtual clock at a fixed delay; `device` has its turn each time
  // the thread sleeps until a frame's write time.
  Context on_virtual_clock(std::uint32_t delay, std::function<void()> device) {
    Context c;
    c.receive = [this]() -> std::optional<SoundPacket> {
      if (packets.empty()) return std::nullopt;
      SoundPacket p = std::move(packets.front());
      packets.pop_front();
      now = std::max(now, p.arrival);
      return p;
    };
    c.playback = playback;
    c.delay_ms = [delay] { return delay; };
    c.counters = counters;
    c.seams.now = [this] { return now; };
    c.seams.sleep_until = [this, device = std::move(device)](Instant at) {
      now = std::max(now, at);
      device();
    };
    return c;
  }

  // The output takes one frame and hears its first sample `after` it took it.
  void device_takes_a_frame(std::chrono::milliseconds after) {
    if (const auto stream = host->last(Direction::Output)) {
      std::vector<float> buffer(2 * 960);
      stream->request(buffer.data(), buffer.size(), platform::audio::CallbackTiming{now + after});
    }
  }

  FakeHost* host = nullptr;
  std::optional<audio::opus::Encoder> encoder;
  std::uint64_t frames = 0;
  std::deque<SoundPacket> packets;
  Instant now = START;
  std::uint32_t delay_ms = 150;
  int opens = 0;
  std::vector<std::chrono::milliseconds> leads;
  std::shared_ptr<PlaybackRecord> playback = std::make_shared<PlaybackRecord>();
  std::shared_ptr<SoundCounters> counters = std::make_shared<SoundCounters>();
};

TEST_F(SoundThread, FramesAreWrittenAtMostTwentyMillisecondsBeforeTheyAreDue) {
  for (const auto& [delay, lead] : {std::pair{150u, 20ms}, std::pair{10u, 10ms}}) {
    delay_ms = delay;
    leads.clear();
    queue(1, 0, 0, now + 1s, 10);
    test_support::LogCapture log("info");
    run_all();
    ASSERT_EQ(leads.size(), 10u) << delay;
    for (const auto l : leads) EXPECT_EQ(l, lead) << delay;
    EXPECT_EQ(log.count("game audio output open"), 1u);
    EXPECT_TRUE(log.contains("channels=2"));
  }
  EXPECT_EQ(counters->played.load(), 20u);
  EXPECT_EQ(counters->packets.load(), 20u);
  EXPECT_GT(counters->bytes_received.load(), 20u);
  EXPECT_EQ(counters->overruns.load(), 0u);
}

TEST_F(SoundThread, AGapIsConcealedAndTheSoundReachesTheDevice) {
  queue(1, 10, 0, START, 2);
  queue(1, 14, 4 * 960, START + 80ms, 1);
  run_all();
  EXPECT_EQ(counters->concealed.load(), 2u);
  EXPECT_EQ(counters->played.load(), 5u);
  const auto stream = host->last(Direction::Output);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->destroyed);  // the channel closed: the output was let go
  EXPECT_EQ(counters->output_state.load(), 0);
}

TEST_F(SoundThread, NoOutputIsTriedOnceAndThePacketsAreStillCounted) {
  host->outputs.clear();
  host->default_output.reset();
  queue(1, 0, 0, START, 5);
  test_support::LogCapture log("info");
  run_all();
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(counters->packets.load(), 5u);
  EXPECT_EQ(counters->played.load(), 0u);
  EXPECT_TRUE(log.contains("game audio: nothing to play through"));
  EXPECT_TRUE(log.contains("error=no output device"));
  EXPECT_TRUE(leads.empty());
  EXPECT_EQ(counters->output_state.load(), 0);  // the channel has closed
}

TEST_F(SoundThread, TheFailedStateStandsWhilePacketsFlow) {
  host->default_output.reset();
  queue(1, 0, 0, START, 1);
  std::uint8_t state_seen = 0;
  Context c;
  c.receive = [&, given = false]() mutable -> std::optional<SoundPacket> {
    if (given) {
      state_seen = counters->output_state.load();
      return std::nullopt;
    }
    given = true;
    return packets.front();
  };
  c.playback = playback;
  c.delay_ms = [] { return 100u; };
  c.counters = counters;
  c.seams.now = [this] { return now; };
  run(std::move(c));
  EXPECT_EQ(state_seen, 2);
}

TEST_F(SoundThread, AfterAReofferWithALowerSequenceBaseTheSoundGoesOn) {
  queue(1, 30000, 111'000, START, 25);
  queue(2, 100, 7'000, START + 600ms, 25);
  run_all();
  EXPECT_EQ(counters->played.load(), 50u);
  EXPECT_EQ(counters->concealed.load(), 0u);
}

TEST_F(SoundThread, SoundHeldUpBehindAStalledDeviceIsDroppedNotPlayedLate) {
  queue(1, 0, 0, START, 10);
  std::size_t drained = 0;
  Context c;
  c.receive = [&]() -> std::optional<SoundPacket> {
    if (packets.empty()) return std::nullopt;
    SoundPacket p = std::move(packets.front());
    packets.pop_front();
    now = std::max(now, p.arrival);
    // The device stalls for the first six packets, then takes what it is given.
    if (const auto stream = host->last(Direction::Output); stream && frames - packets.size() > 6) {
      std::vector<float> buffer(2 * 960 * 8);
      stream->request(buffer.data(), buffer.size());
      drained += 1;
    }
    return p;
  };
  c.playback = playback;
  c.delay_ms = [] { return 100u; };
  c.counters = counters;
  c.seams.now = [this] { return now; };
  c.seams.sleep_until = [this](Instant at) { now = std::max(now, at); };
  run(std::move(c));
  EXPECT_GT(drained, 0u);
  // Three frames may wait (the 20 ms of silence among them); the rest of the stall goes.
  EXPECT_EQ(counters->overruns.load(), 3u);
  EXPECT_EQ(counters->played.load(), 7u);
}

TEST_F(SoundThread, SoundLeftStandingInTheRingIsCutToItsDueTime) {
  // The device starts three frames late, then takes a frame before each write and hears at
  // once what it takes: without a cut, the frames waiting in the ring then put every later
  // frame 60 ms after its due time; with it, only the frame the device holds is ahead.
  queue(1, 0, 0, START, 20);
  int writes = 0;
  Context c = on_virtual_clock(150, [&] {
    if (writes++ >= 3) device_takes_a_frame(0ms);
  });
  std::vector<std::chrono::milliseconds> late;
  c.seams.written = [&](const Written& w) {
    if (w.heard)
      late.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*w.heard - w.due));
  };
  run(std::move(c));
  EXPECT_EQ(counters->overruns.load(), 2u);
  EXPECT_EQ(counters->played.load(), 18u);
  ASSERT_GE(late.size(), 10u);
  for (std::size_t i = late.size() - 10; i < late.size(); ++i) EXPECT_LE(late[i], 20ms) << i;
}

TEST_F(SoundThread, ADeviceFarBehindKeepsPlaying) {
  // A device that hears everything 200 ms after it takes it (a wireless headset), taking a
  // frame every 20 ms whether the thread waits or not: the ring keeps a frame and nothing is
  // cut; the device's latency is told for the picture to wait as long.
  queue(1, 0, 0, START, 20);
  std::optional<Instant> next;
  const auto device = [&] {
    const auto stream = host->last(Direction::Output);
    if (!stream) return;
    if (!next) next = now;
    for (; *next <= now; *next += 20ms) {
      std::vector<float> buffer(2 * 960);
      stream->request(buffer.data(), buffer.size(), platform::audio::CallbackTiming{*next + 200ms});
    }
  };
  Context c = on_virtual_clock(30, device);
  c.receive = [&, receive = c.receive] {
    auto packet = receive();
    device();
    return packet;
  };
  run(std::move(c));
  EXPECT_EQ(counters->overruns.load(), 0u);
  EXPECT_EQ(counters->played.load(), 20u);
  EXPECT_GE(counters->device_ms.load(), 200u);
}

TEST_F(SoundThread, ALeadBeyondTheRingIsTakenAsFourHundredMilliseconds) {
  // A device that says it hears what it takes 2 s later: the picture is not held for it
  // beyond 400 ms, and most frames still reach the device.
  queue(1, 0, 0, START, 50);
  std::optional<Instant> next;
  const auto device = [&] {
    const auto stream = host->last(Direction::Output);
    if (!stream) return;
    if (!next) next = now;
    for (; *next <= now; *next += 20ms) {
      std::vector<float> buffer(2 * 960);
      stream->request(buffer.data(), buffer.size(), platform::audio::CallbackTiming{*next + 2s});
    }
  };
  Context c = on_virtual_clock(150, device);
  c.receive = [&, receive = c.receive] {
    auto packet = receive();
    device();
    return packet;
  };
  run(std::move(c));
  EXPECT_EQ(counters->device_ms.load(), 400u);
  EXPECT_GE(counters->played.load(), 40u);
}

TEST_F(SoundThread, ASummaryEveryFiveSeconds) {
  playback->muted = true;
  queue(1, 0, 0, START, 300);  // 6 s
  test_support::LogCapture log("info");
  run_all();
  EXPECT_EQ(log.count("game sound "), 1u);
  const auto lines = log.lines();
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("game sound ") != std::string::npos;
  });
  ASSERT_NE(line, lines.end());
  for (const char* field : {"packets=", "played=", "concealed=0", "dropped=0",
                            "underruns=", "overrun=0", "output_errors=0", "gain=0"})
    EXPECT_NE(line->find(field), std::string::npos) << field << " in " << *line;
}

}  // namespace
}  // namespace zarnu::viewer::sound
