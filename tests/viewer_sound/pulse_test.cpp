// The game sound on a real PulseAudio daemon with a null sink (one per test), recorded from
// the sink's monitor with parec: a 1 kHz tone arrives and goes on after a re-offer with a
// lower sequence base, mute silences it while the stream runs, volume 2 clamps at full
// scale, and no sink leaves the output failed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/opus.hpp"
#include "audio/owner.hpp"
#include "audio/pulse_daemon.hpp"
#include "support/log_capture.hpp"
#include "viewer/sound/sound.hpp"
#include "viewer_sound/monitor_recorder.hpp"

namespace zarnu::viewer::sound {
namespace {

using namespace std::chrono_literals;
using audio::test::PulseDaemon;

constexpr double PI = 3.14159265358979323846;

// Power at `frequency` relative to all power (Goertzel) over 20 ms blocks with sound.
double tone_share(std::span<const std::int16_t> s, double frequency) {
  const double w = 2.0 * PI * frequency / 48000.0;
  double sum = 0;
  int blocks = 0;
  for (std::size_t at = 0; at + 960 <= s.size(); at += 960) {
    double s1 = 0, s2 = 0, total = 0;
    for (std::size_t i = at; i < at + 960; ++i) {
      const double v = s[i] / 32768.0;
      const double s0 = v + 2.0 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s0;
      total += v * v;
    }
    if (total == 0) continue;
    sum += 2.0 * (s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2) / (960.0 * total);
    ++blocks;
  }
  return blocks ? sum / blocks : 0.0;
}

// The longest run of exact zeros, in samples.
std::size_t longest_silence(std::span<const std::int16_t> s) {
  std::size_t best = 0, run = 0;
  for (const std::int16_t v : s) {
    run = v == 0 ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// From the first to the last sample that is not zero.
std::span<const std::int16_t> sounding(const std::vector<std::int16_t>& s) {
  const auto first = std::find_if(s.begin(), s.end(), [](std::int16_t v) { return v != 0; });
  const auto last = std::find_if(s.rbegin(), s.rend(), [](std::int16_t v) { return v != 0; });
  if (first == s.end()) return {};
  return {&*first, static_cast<std::size_t>(last.base() - first)};
}

class SoundPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pa.ready) << "pulseaudio did not start";
    auto host = platform::audio::open_host();
    ASSERT_TRUE(host) << host.error();
    audio::owner::set_host(std::move(*host));
    auto made = audio::opus::Encoder::create();
    ASSERT_TRUE(made) << made.error();
    encoder.emplace(std::move(*made));
  }
  void TearDown() override { audio::owner::set_host(nullptr); }

  // 20 ms of a 1 kHz stereo tone, one packet.
  std::vector<std::uint8_t> tone(double amplitude) {
    std::vector<float> pcm(960 * 2);
    for (std::size_t i = 0; i < 960; ++i) {
      const double t = static_cast<double>(frame * 960 + i) / 48000.0;
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<float>(amplitude * std::sin(2 * PI * 1000 * t));
    }
    ++frame;
    auto buffer = encoder->packet_buffer();
    const auto n = encoder->encode(pcm, buffer);
    EXPECT_TRUE(n);
    return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value_or(0))};
  }

  // Plays `count` packets on the real clock, 20 ms apart, while parec records the sink's
  // monitor; `before` runs ahead of packet i. Returns the recording (mono, 16 bits).
  std::vector<std::int16_t> play(
      int count, double amplitude,
      const std::function<SoundPacket(int, std::vector<std::uint8_t>)>& make,
      const std::function<void(int)>& before = {}) {
    const std::string file = pa.root + "/rec.raw";
    test::Recorder recorder(file);
    // Until the recording runs, an idle null sink sleeps in long blocks and asks a new
    // stream for nothing for up to 2 s.
    EXPECT_TRUE(audio::test::wait_for([&] {
      std::error_code e;
      return std::filesystem::file_size(file, e) >= 9600 && !e;
    }));
    Context c;
    const Instant start = std::chrono::steady_clock::now();
    int i = 0;
    c.receive = [&]() -> std::optional<SoundPacket> {
      if (i == count) return std::nullopt;
      const Instant arrival = start + i * 20ms;
      std::this_thread::sleep_until(arrival);
      if (before) before(i);
      SoundPacket p = make(i, tone(amplitude));
      p.arrival = arrival;
      ++i;
      return p;
    };
    c.playback = playback;
    c.delay_ms = [] { return 60u; };
    c.counters = counters;
    run(std::move(c));
    std::this_thread::sleep_for(300ms);  // the last frames reach the monitor
    recorder.stop();
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }

  static SoundPacket on_reader(std::uint64_t reader, std::uint16_t sequence, std::uint32_t rtp,
                               std::vector<std::uint8_t> data) {
    return SoundPacket{{}, std::move(data), rtp, sequence, reader};
  }

  PulseDaemon pa;
  std::optional<audio::opus::Encoder> encoder;
  std::uint64_t frame = 0;
  std::shared_ptr<PlaybackRecord> playback = std::make_shared<PlaybackRecord>();
  std::shared_ptr<SoundCounters> counters = std::make_shared<SoundCounters>();
};

TEST_F(SoundPulse, TheToneArrivesAndGoesOnAfterAReofferWithALowerSequenceBase) {
  playback->volume = 1.0f;
  test_support::LogCapture log("info");
  const auto recorded = play(100, 0.5, [](int i, std::vector<std::uint8_t> data) {
    // Half-way the stream is offered again: a new reader counting from a lower base.
    if (i < 50)
      return on_reader(1, static_cast<std::uint16_t>(30000 + i), 900'000u + i * 960u,
                       std::move(data));
    return on_reader(2, static_cast<std::uint16_t>(100 + i - 50), 5'000u + (i - 50) * 960u,
                     std::move(data));
  });
  EXPECT_TRUE(log.contains("game audio output open"));
  EXPECT_TRUE(log.contains("channels=2"));
  // Every packet reaches the ring's door (none is late by the schedule); a stall of this
  // machine may still cut a frame that would be heard late.
  EXPECT_EQ(counters->played.load() + counters->overruns.load(), 100u)
      << "underruns " << counters->underruns.load() << ", output errors "
      << counters->output_errors.load();
  const auto sound = sounding(recorded);
  // About 2 s of tone with no hole: the second reader's packets play too.
  EXPECT_GT(sound.size(), 48000u * 19 / 10);
  EXPECT_LT(longest_silence(sound), 48000u / 4);
  EXPECT_GT(tone_share(sound.first(sound.size() / 2), 1000), 0.8);
  EXPECT_GT(tone_share(sound.last(sound.size() / 2), 1000), 0.8);
}

TEST_F(SoundPulse, MuteSilencesWhileTheStreamRuns) {
  const auto recorded = play(
      100, 0.5,
      [](int i, std::vector<std::uint8_t> data) {
        return on_reader(1, static_cast<std::uint16_t>(i), i * 960u, std::move(data));
      },
      [&](int i) {
        if (i == 40) playback->muted = true;
        if (i == 70) playback->muted = false;
      });
  const auto sound = sounding(recorded);
  ASSERT_GT(sound.size(), 48000u * 19 / 10);
  // The 600 ms muted, within a device buffer or two either side; tone around them.
  const std::size_t silence = longest_silence(sound);
  EXPECT_GT(silence, 48000u * 54 / 100);
  EXPECT_LT(silence, 48000u * 70 / 100);
  EXPECT_GT(tone_share(sound.first(48000 / 2), 1000), 0.8);
  EXPECT_GT(tone_share(sound.last(48000 / 2), 1000), 0.8);
}

TEST_F(SoundPulse, VolumeTwoClampsAtFullScale) {
  struct Row {
    float volume;
    bool clipped;
  };
  for (const Row row : {Row{1.0f, false}, Row{2.0f, true}}) {
    playback->volume = row.volume;
    const auto recorded = play(50, 0.8, [](int i, std::vector<std::uint8_t> data) {
      return on_reader(1, static_cast<std::uint16_t>(i), i * 960u, std::move(data));
    });
    const auto sound = sounding(recorded);
    ASSERT_GT(sound.size(), 48000u / 2) << row.volume;
    const auto full = std::count_if(sound.begin(), sound.end(),
                                    [](std::int16_t v) { return v >= 32766 || v <= -32767; });
    const auto peak = std::ranges::max(sound, {}, [](std::int16_t v) { return std::abs(v); });
    if (row.clipped) {
      // Flat tops: a sine of 1.6 clamped to 1 stays at full scale for over a third of its time.
      EXPECT_GT(static_cast<double>(full) / static_cast<double>(sound.size()), 0.3);
    } else {
      EXPECT_EQ(full, 0);
      EXPECT_LT(std::abs(peak), 32000);
    }
  }
}

TEST_F(SoundPulse, NoSinkLeavesTheOutputFailed) {
  const std::string module = pa.module_id("module-null-sink");
  ASSERT_FALSE(module.empty());
  pa.pactl("unload-module " + module);
  ASSERT_TRUE(audio::test::wait_for(
      [&] { return pa.pactl("list short sinks").find("ci_sink") == std::string::npos; }));
  test_support::LogCapture log("info");
  std::uint8_t state = 0;
  Context c;
  int given = 0;
  c.receive = [&]() -> std::optional<SoundPacket> {
    if (given == 3) {
      state = counters->output_state.load();
      return std::nullopt;
    }
    const int at = given++;
    return on_reader(1, static_cast<std::uint16_t>(at), static_cast<std::uint32_t>(at) * 960u,
                     tone(0.5));
  };
  c.playback = playback;
  c.delay_ms = [] { return 60u; };
  c.counters = counters;
  run(std::move(c));
  EXPECT_EQ(state, 2);
  EXPECT_EQ(counters->packets.load(), 3u);
  EXPECT_EQ(log.count("game audio: nothing to play through"), 1u);
  EXPECT_TRUE(log.contains("error=no output device"));
}

}  // namespace
}  // namespace zarnu::viewer::sound
