// The device layer against a real PulseAudio daemon (one per test): device lists without
// monitors, defaults, the monitor playing a tone written into the pipe source, a removed
// sink setting device_failed, a moved stream counted as a device change, speakers only,
// and an unplugged microphone: never replaced by a sink's monitor.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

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

// Each host starts its loop thread and queues the thread's raise on it while the loop
// already runs: that must never race the loop (libpulse aborted on a call the loop ran
// before the queueing was done), nor leak when the host goes before the call ran. A race:
// unlocked, 300 hosts showed it seldom, 40 times as many beside a busy loop on the same
// core always.
TEST_F(PulseDevices, HostsOpenedOneAfterAnotherNeverRaceTheirLoop) {
  for (int i = 0; i < 300; ++i) {
    auto host = platform::audio::open_host();
    ASSERT_TRUE(host) << "host " << i << ": " << host.error();
  }
}

// The loop thread carries every sample: it is scheduled as the audio threads are, never
// left behind the stream's encoder at its nice -10.
TEST_F(PulseDevices, TheLoopThreadRunsAsTheAudioThreads) {
  std::optional<std::pair<int, int>> found;  // policy, nice
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "zarnu-audio-pa") continue;
    const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
    found = {sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK,
             getpriority(PRIO_PROCESS, static_cast<id_t>(tid))};
  }
  ASSERT_TRUE(found) << "no loop thread named zarnu-audio-pa";
  // What this process may ask for, tried on a thread of its own.
  bool may_realtime = false, may_nice = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = 10;
    may_realtime = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    may_nice = setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -15) == 0;
  }).join();
  if (may_realtime) {
    EXPECT_EQ(found->first, SCHED_FIFO);
  } else if (may_nice) {
    EXPECT_EQ(found->second, -15);
  } else {
    GTEST_SKIP() << "this system refuses both raises";
  }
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
  const std::string id = pa.module_id("module-null-sink");
  ASSERT_FALSE(id.empty()) << pa.pactl("list short modules");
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

// What a capture stream delivered, with each error report placed among the samples.
struct Capture {
  struct Report {
    platform::audio::StreamError error;
    std::size_t at;  // samples delivered before it
  };
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<Report> reports;

  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  std::optional<Report> loss() {
    std::lock_guard lock(mutex);
    for (const Report& r : reports)
      if (r.error.kind == platform::audio::StreamErrorKind::Other) return r;
    return std::nullopt;
  }
};

float peak(std::span<const float> samples) {
  float p = 0.0f;
  for (float s : samples) p = std::max(p, std::fabs(s));
  return p;
}

// Unplugging the only microphone: PulseAudio moves the capture onto the sink's monitor,
// which carries what the speakers play (the friend's own voice) far louder than the
// microphone ever was. The capture reports the microphone lost and hands on only silence.
using PulseUnplug = PulseRig;
TEST_F(PulseUnplug, TheMicrophoneMovedToAMonitorIsLostAndDeliversSilence) {
  auto host = platform::audio::open_host();
  ASSERT_TRUE(host) << host.error();
  auto sink = (*host)->default_endpoint(Direction::Output);
  auto source = (*host)->default_endpoint(Direction::Input);
  ASSERT_TRUE(sink && *sink && source && *source);
  ASSERT_EQ((*source)->id, "PulseAudio:ci_mic");
  const platform::audio::StreamConfig mono{48000, 1, platform::audio::SampleFormat::F32, 0};

  constexpr float SPEAKERS = 0.5f, MIC = 0.05f;
  uint64_t phase = 0;
  auto speakers = (*host)->build_output(
      **sink, mono,
      [&](void* data, std::size_t n, const platform::audio::CallbackTiming&) {
        auto* out = static_cast<float*>(data);
        for (std::size_t i = 0; i < n; ++i, ++phase)
          out[i] = SPEAKERS * std::sin(2.0f * 3.14159265f * 1000.0f *
                                       static_cast<float>(phase % 48000) / 48000.0f);
      },
      {});
  ASSERT_TRUE(speakers) << speakers.error();
  Capture capture;
  auto mic = (*host)->build_input(
      **source, mono,
      [&](const void* data, std::size_t n, const platform::audio::CallbackTiming&) {
        const auto* in = static_cast<const float*>(data);
        std::lock_guard lock(capture.mutex);
        capture.samples.insert(capture.samples.end(), in, in + n);
      },
      [&](const platform::audio::StreamError& e) {
        std::lock_guard lock(capture.mutex);
        capture.reports.push_back({e, capture.samples.size()});
      });
  ASSERT_TRUE(mic) << mic.error();
  pa.feed_tone(440.0f, MIC);
  ASSERT_TRUE((*speakers)->start());
  ASSERT_TRUE((*mic)->start());
  ASSERT_TRUE(wait_for([&] { return capture.size() > 24000; })) << "the microphone is silent";

  pa.stop_feeding();  // a pipe with no reader would end the test with SIGPIPE
  const std::string id = pa.module_id("module-pipe-source");
  ASSERT_FALSE(id.empty()) << pa.pactl("list short modules");
  pa.pactl("unload-module " + id);
  // The stream goes on at the monitor's pace (source 0): half a second of it.
  const auto on_monitor = [&] {
    const std::string line = pa.pactl("list short source-outputs");
    const std::size_t tab = line.find('\t');
    return tab != std::string::npos && line.compare(tab, 3, "\t0\t") == 0;
  };
  ASSERT_TRUE(wait_for(on_monitor)) << pa.pactl("list short source-outputs");
  const std::size_t moved = capture.size();
  ASSERT_TRUE(wait_for([&] { return capture.size() > moved + 24000; }));

  const auto loss = capture.loss();
  std::lock_guard lock(capture.mutex);
  const std::span<const float> all(capture.samples);
  EXPECT_NEAR(peak(all.first(24000)), MIC, 0.01f) << "the microphone's own tone";
  // Nothing of the monitor, not even between the move and the report (-60 dBFS is 0.001).
  const float after = peak(all.subspan(moved));
  EXPECT_LE(after, 0.001f) << 20.0f * std::log10(after) << " dBFS after the move";
  EXPECT_LE(peak(all), MIC + 0.01f);
  ASSERT_TRUE(loss) << "the loss was not told";
  EXPECT_NE(std::string(loss->error.text).find("microphone gone"), std::string::npos)
      << loss->error.text;
  EXPECT_LE(peak(all.subspan(loss->at)), 0.001f);
}

// With only the monitor left there is no microphone: none by default, none to open, and
// the monitor refused by name; a microphone plugged in later is the default and opens.
TEST_F(PulseUnplug, OnlyAMonitorLeftIsNoMicrophoneUntilARealSourceComes) {
  pa.feed_tone(440.0f, 0.3f);
  auto audio = device::open_call_audio(monitor_choice(), std::nullopt, nullptr);
  ASSERT_TRUE(audio) << audio.error().display();
  EXPECT_EQ(audio->info.mic_id, "PulseAudio:ci_mic");
  const auto stats = audio->handle.stats();
  ASSERT_TRUE(wait_for([&] { return stats->mic_callbacks.load() > 10; }));
  pa.stop_feeding();
  pa.pactl("unload-module " + pa.module_id("module-pipe-source"));
  // What the engine reads to reopen the devices.
  EXPECT_TRUE(wait_for([&] { return stats->device_failed.load(); }));
  audio->held.reset();

  ASSERT_NE(pa.pactl("info").find("Default Source: ci_sink.monitor"), std::string::npos)
      << pa.pactl("info");
  auto ids = owner::run_default_devices();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, std::nullopt);
  auto names = owner::run_default_device_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->first, std::nullopt);
  auto lists = owner::run_list_devices();
  ASSERT_TRUE(lists);
  EXPECT_TRUE(lists->inputs.empty());
  auto none = device::open_call_audio(monitor_choice(), std::nullopt, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, device::AudioError::Kind::NoInput) << none.error().display();

  auto host = platform::audio::open_host();
  ASSERT_TRUE(host) << host.error();
  auto by_name = (*host)->build_input(
      platform::audio::Endpoint{"Monitor of Null Output", "PulseAudio:ci_sink.monitor"},
      platform::audio::StreamConfig{},
      [](const void*, std::size_t, const platform::audio::CallbackTiming&) {}, {});
  ASSERT_FALSE(by_name);
  EXPECT_NE(by_name.error().find("monitor"), std::string::npos) << by_name.error();

  pa.pactl("load-module module-pipe-source source_name=ci_headset file=" + pa.root +
           "/headset.fifo format=s16le rate=48000 channels=1");
  ASSERT_TRUE(wait_for([&] {
    auto now = owner::run_default_devices();
    return now && now->first == "PulseAudio:ci_headset";
  }));
  auto again = device::open_call_audio(monitor_choice(), std::nullopt, nullptr);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->info.mic_id, "PulseAudio:ci_headset");
}

}  // namespace
}  // namespace zarnu::audio::test
