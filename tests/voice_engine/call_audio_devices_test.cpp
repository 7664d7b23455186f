// The real opener over scripted sound devices: the send thread lives exactly as long as
// the call audio, a refused microphone leaves the speakers, and ZARNU_DEV_AUDIO_FAIL fails
// opens before any device is touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <platform/fake_audio.hpp>

#include "support/log_capture.hpp"
#include "switches/switches.hpp"
#include "voice/engine/engine.hpp"

namespace zarnu::voice::engine {
namespace {

namespace ev = commands::event;
using namespace std::chrono_literals;
using platform::audio::Direction;
using platform::audio::FakeHost;
using platform::audio::SampleFormat;

// Reads each thread's name from /proc, where Linux keeps at most 15 characters; "zarnu-voice-tx"
// has 14, so it compares whole. A longer name would never match.
std::size_t count_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string each;
    // A thread that ends between the listing and the read gives no line and is not counted.
    if (std::getline(comm, each)) n += each == name;
  }
  return n;
}

// Threads name themselves as they start: waits (a while at most) for the count.
bool soon_named(const std::string& name, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Waits for exactly this count, so a surplus thread also runs into the deadline and gives false.
  while (count_named(name) != count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class CallAudioDevices : public ::testing::Test {
 protected:
  CallAudioDevices()
      : queue_(make_queue<VoiceEvent>(1 << 20)),
        engine(config::IceConfig{}, queue_.first, {}, io.get_executor()) {
    setenv("ZARNU_NO_MMCSS", "1", 1);
    auto fake = std::make_unique<FakeHost>();
    fake->inputs = {{{"Built-in Mic", "Fake:mic"}, {48000, 1, SampleFormat::F32, 0}}};
    fake->outputs = {{{"Speakers", "Fake:spk"}, {48000, 2, SampleFormat::I16, 0}}};
    fake->default_input = "Fake:mic";
    fake->default_output = "Fake:spk";
    // The raw pointer is taken before the move empties the unique_ptr. It lets a test script
    // refusals and inspect streams, and must not be used once set_host has replaced the host.
    host = fake.get();
    audio::owner::set_host(std::move(fake));
  }
  ~CallAudioDevices() override { audio::owner::set_host(nullptr); }

  // Drains what is queued without waiting, so a second call returns only events sent after the
  // first.
  std::vector<VoiceEvent> events() {
    std::vector<VoiceEvent> out;
    while (auto event = queue_.second.try_receive()) out.push_back(std::move(*event));
    return out;
  }

  boost::asio::io_context io;
  FakeHost* host = nullptr;  // owned by the audio owner thread

 private:
  // Declared before the engine because members are built in declaration order and the engine's
  // constructor takes this queue's sender.
  std::pair<Tx<VoiceEvent>, Rx<VoiceEvent>> queue_;

 public:
  VoiceEngine engine;
};

TEST_F(CallAudioDevices, TheSendThreadLivesWithTheCallAudio) {
  engine.audio.injected_failures = 0;
  // Counted before the open, so a thread of that name already running in the process does not
  // upset the comparison.
  const std::size_t before = count_named("zarnu-voice-tx");
  open_audio(engine, device_choice(config::DeviceChoice{}));
  ASSERT_TRUE(engine.audio.call_audio);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  const auto& started = std::get<ev::AudioStarted>(got[0].value).devices;
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0], "Built-in Mic");
  EXPECT_EQ(started[1], "Speakers");
  EXPECT_TRUE(soon_named("zarnu-voice-tx", before + 1));
  EXPECT_EQ(engine.audio.call_audio->tracks, engine.links.tx_tracks);

  stop_audio(engine);
  EXPECT_FALSE(engine.audio.call_audio);
  // Counted once, without the polling used at the start: the send thread must be gone by the time
  // stop_audio returns.
  EXPECT_EQ(count_named("zarnu-voice-tx"), before);
  EXPECT_EQ(events().size(), 1u);  // AudioStopped
  for (const auto& stream : host->streams) EXPECT_TRUE(stream->destroyed);
}

TEST_F(CallAudioDevices, ARefusedMicrophoneLeavesTheSpeakers) {
  engine.audio.injected_failures = 0;
  // Only input opens are refused; nullopt lets the output open go ahead.
  host->refuse = [](Direction d, const auto&, const auto&) -> std::optional<std::string> {
    if (d == Direction::Input) return "busy";
    return std::nullopt;
  };
  engine.audio.use.call = true;
  open_audio(engine, device_choice(config::DeviceChoice{}));
  ASSERT_TRUE(engine.audio.call_audio);
  EXPECT_TRUE(engine.audio.speakers_only);
  auto got = events();
  // The start is reported first, with the placeholder in the microphone's slot, and the
  // microphone's error follows as its own event.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<ev::AudioStarted>(got[0].value).devices[0], "none (speakers only)");
  const auto& failed = std::get<ev::MicFailed>(got[1].value).error;
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("busy"), std::string::npos) << *failed;
  stop_audio(engine);
  EXPECT_FALSE(engine.audio.speakers_only);
}

TEST(CallAudioDevFail, TheSwitchFailsThatManyOpensWithoutTouchingTheDevices) {
  // The spaces and the plus sign are part of the check: the switch must still read as 1.
  setenv("ZARNU_DEV_AUDIO_FAIL", " +1 ", 1);
  if (switches::dev_audio_fail() != 1) GTEST_SKIP() << "the switch was read before this test";
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  boost::asio::io_context io;
  auto [tx, rx] = make_queue<VoiceEvent>(1 << 20);
  VoiceEngine engine(config::IceConfig{}, tx, {}, io.get_executor());
  std::size_t opens = 0;
  // Stands in for the device path and counts how often it is reached. The count stays 0 after the
  // first open, because the injected failure comes before the opener is called.
  engine.audio.opener = [&](const DeviceChoice&) -> std::expected<CallAudio, std::string> {
    ++opens;
    return CallAudio{};
  };
  engine.audio.use.call = true;
  open_audio(engine, device_choice(config::DeviceChoice{}));
  EXPECT_EQ(opens, 0u);
  EXPECT_TRUE(log.contains("[ZARNU_DEV_AUDIO_FAIL]"));
  // The failed open leaves a retry pending. The test calls its handler directly instead of running
  // io, and with the single failure used up this second attempt reaches the opener.
  ASSERT_TRUE(engine.audio.open_retry);
  open_retry_due(engine);
  EXPECT_EQ(opens, 1u);
  EXPECT_TRUE(engine.audio.call_audio);
  EXPECT_TRUE(log.contains("audio devices open again failed_before=1"));
}

}  // namespace
}  // namespace zarnu::voice::engine
