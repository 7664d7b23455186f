// The device layer against a real PulseAudio daemon (one per test): device lists without
// monitors, defaults, the monitor playing a tone written into the pipe source, a removed
// sink setting device_failed, a moved stream counted as a device change, speakers only.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include <platform/audio.hpp>

#include "audio/device.hpp"
#include "audio/owner.hpp"
#include "pulse_daemon.hpp"

namespace zarnu::audio::test {
namespace {

using platform::audio::Direction;

// Power at `frequency` relative to all power (Goertzel), 0..1, averaged over 100 ms
// blocks: drift control trims the rate by up to 1 %, more than a long window's bin.
double tone_share(const std::vector<int16_t>& s, double frequency) {
  const double w = 2.0 * M_PI * frequency / 48000.0;
  double sum = 0;
  int blocks = 0;
  for (std::size_t at = 0; at + 4800 <= s.size(); at += 4800) {
    double s1 = 0, s2 = 0, total = 0;
    for (std::size_t i = at; i < at + 4800; ++i) {
      const double v = s[i] / 32768.0;
      const double s0 = v + 2.0 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s0;
      total += v * v;
    }
    const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
    sum += total > 0 ? 2.0 * power / (4800.0 * total) : 0.0;
    ++blocks;
  }
  return blocks ? sum / blocks : 0.0;
}

std::vector<int16_t> record_monitor(const PulseDaemon& pa, double seconds) {
  const std::string file = pa.root + "/rec.raw";
  PulseDaemon::run("timeout " + std::to_string(seconds) +
                   " parec -d ci_sink.monitor --raw --format=s16le --rate=48000 --channels=1 > " +
                   file + " 2>/dev/null");
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

device::DeviceChoice monitor_choice() {
  device::DeviceChoice c;
  c.settings.denoise = false;
  c.settings.auto_gain = false;
  c.settings.echo_guard = false;  // the canceller would learn the looped-back tone as echo
  return c;
}

class PulseRig : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZARNU_NO_MMCSS", "1", 1);
    ASSERT_TRUE(pa.ready) << "pulseaudio did not start";
    auto host = platform::audio::open_host();
    ASSERT_TRUE(host) << host.error();
    owner::set_host(std::move(*host));
  }
  void TearDown() override { owner::set_host(nullptr); }
  PulseDaemon pa;
};

using PulseDevices = PulseRig;
TEST_F(PulseDevices, ListsWithoutMonitorsAndTheDefaults) {
  auto lists = owner::run_list_devices();
  ASSERT_TRUE(lists) << lists.error().display();
  ASSERT_EQ(lists->inputs.size(), 1u);  // ci_sink.monitor is left out
  EXPECT_NE(lists->inputs[0].find("FIFO"), std::string::npos) << lists->inputs[0];
  ASSERT_EQ(lists->outputs.size(), 1u);
  auto ids = owner::run_default_devices();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, "PulseAudio:ci_mic");
  EXPECT_EQ(ids->second, "PulseAudio:ci_sink");
}

using PulseMonitor = PulseRig;
TEST_F(PulseMonitor, PlaysTheToneWrittenIntoThePipeSource) {
  pa.feed_tone(440.0f, 0.3f);
  auto audio = device::open_call_audio(monitor_choice(), std::nullopt, nullptr);
  ASSERT_TRUE(audio) << audio.error().display();
  EXPECT_EQ(audio->info.mic_id, "PulseAudio:ci_mic");
  EXPECT_EQ(audio->info.mic_format, "f32");
  // The call's default-device watch compares these with the opened labels: equal while
  // nothing moved, or every call reopens its devices once a second.
  auto names = owner::run_default_device_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->first, audio->info.mic_label);
  EXPECT_EQ(names->second, audio->info.output_label);
  const auto& stats = audio->handle.stats();
  ASSERT_TRUE(wait_for([&] { return stats->frames_processed.load() > 100; }));
  // parec may start late on a loaded machine: record again until the tone is there.
  bool heard = false;
  std::size_t got = 0;
  double share = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    const auto samples = record_monitor(pa, 3.0);
    got = samples.size();
    share = tone_share(samples, 440.0);
    heard = got > 24000 && share > 0.6;
  }
  EXPECT_TRUE(heard) << got << " samples recorded, 440 Hz share " << share;
  EXPECT_FALSE(stats->device_failed.load());
  audio->held.reset();
  pa.stop_feeding();
}

using PulseSpeakersOnly = PulseRig;
TEST_F(PulseSpeakersOnly, OpensWithoutAMicrophoneAndALostSinkFailsTheDevice) {
  auto choice = monitor_choice();
  choice.microphone = device::mic_source::None{};
  auto audio = device::open_call_audio(choice, std::nullopt, nullptr);
  ASSERT_TRUE(audio) << audio.error().display();
  EXPECT_EQ(audio->info.mic_label, "none (speakers only)");
  EXPECT_EQ(audio->info.mic_format, "synthetic");
  const auto& stats = audio->handle.stats();
  ASSERT_TRUE(wait_for([&] { return stats->output_callbacks.load() > 5; }));
  const std::string modules = pa.pactl("list short modules");
  std::string id;
  for (std::size_t at = 0; at < modules.size();) {
    const std::size_t end = modules.find('\n', at);
    const std::string line = modules.substr(at, end - at);
    if (line.find("module-null-sink") != std::string::npos) id = line.substr(0, line.find('\t'));
    at = end == std::string::npos ? modules.size() : end + 1;
  }
  ASSERT_FALSE(id.empty()) << modules;
  pa.pactl("unload-module " + id);
  EXPECT_TRUE(wait_for([&] { return stats->device_failed.load(); }));
}

using PulseMove = PulseRig;
TEST_F(PulseMove, MovingTheStreamCountsADeviceChange) {
  pa.pactl("load-module module-null-sink sink_name=ci_other");
  auto choice = monitor_choice();
  choice.microphone = device::mic_source::Tone{440.0f};
  auto audio = device::open_call_audio(choice, std::nullopt, nullptr);
  ASSERT_TRUE(audio) << audio.error().display();
  const auto& stats = audio->handle.stats();
  std::string input;
  ASSERT_TRUE(wait_for([&] {
    input = pa.pactl("list short sink-inputs");
    return !input.empty() && std::isdigit(static_cast<unsigned char>(input[0]));
  }));
  const uint64_t before = stats->stream_errors.load();
  pa.pactl("move-sink-input " + input.substr(0, input.find('\t')) + " ci_other");
  EXPECT_TRUE(wait_for([&] { return stats->stream_errors.load() > before; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stats->device_failed.load());
}

}  // namespace
}  // namespace zarnu::audio::test
