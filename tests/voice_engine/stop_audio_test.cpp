// Stopping the call audio forgets its health and its echo report: what was shown is cleared
// with the stop, and the next devices are judged from their own first second.
#include "support/log_capture.hpp"
#include "voice_engine/tick_support.hpp"

namespace zarnu::voice::engine::testing {
namespace {

namespace ev = commands::event;

class StopAudioHealth : public TickFixture {
 protected:
  // A second in which every microphone frame is exact silence.
  void silent_second() {
    if (engine.audio.call_audio) audio::pipeline::bump(stats().silent_mic_frames, 100);
    second();
  }

  // Seconds of silence until the silent-microphone hint shows; 0 when it does not in 10.
  int seconds_to_silent_hint() {
    for (int s = 1; s <= 10; ++s) {
      silent_second();
      for (const auto& hint : of<ev::AudioHint>(events())) {
        EXPECT_TRUE(hint.hint) << "a hint cleared after " << s << " s";
        if (hint.hint && hint.hint->kind == commands::HintKind::SilentMicrophone) return s;
      }
    }
    return 0;
  }
};

TEST_F(StopAudioHealth, AHintShownIsClearedAndTheNextDevicesStartAfresh) {
  open_call_audio();
  const int first = seconds_to_silent_hint();
  ASSERT_GT(first, 0);

  stop_audio(engine);
  const auto stopped = events();
  EXPECT_EQ(of<ev::AudioHint>(stopped), (std::vector{ev::AudioHint{std::nullopt}}));
  EXPECT_FALSE(engine.tick.health.hint);

  // The next call's first second clears nothing more, and its silence counts from itself.
  advance(1s);
  open_call_audio();
  EXPECT_EQ(seconds_to_silent_hint(), first);

  // Without a hint shown the stop says nothing about hints.
  stop_audio(engine);
  (void)events();
  open_call_audio();
  second();
  stop_audio(engine);
  EXPECT_TRUE(of<ev::AudioHint>(events()).empty());
}

TEST_F(StopAudioHealth, TheGlitchWindowRestartsWithTheNextDevices) {
  test_support::LogCapture log("zarnu_client::voice::engine=warn");
  open_call_audio();
  for (int s = 0; s < 5; ++s) second();
  stop_audio(engine);
  open_call_audio();
  second();  // the new window starts here
  audio::pipeline::bump(stats().mic_xruns, 3);
  for (int s = 0; s < 9; ++s) second();
  EXPECT_EQ(log.count("microphone glitches"), 0u) << "a window of the old devices ran on";
  second();
  EXPECT_EQ(log.count("microphone glitches (PulseAudio dropped captured audio) count=3"), 1u);
}

// The echo canceller's report ends with the devices: the next call's first judgement is
// told again even when it matches the old call's last one.
TEST_F(StopAudioHealth, TheNextDevicesReportTheEchoCancellerAgain) {
  open_call_audio();
  stats().erle_db = 15.0f;
  second();
  EXPECT_EQ(of<ev::EchoCancelling>(events()), (std::vector{ev::EchoCancelling{1, 15}}));
  stop_audio(engine);
  EXPECT_EQ(of<ev::EchoCancelling>(events()), (std::vector{ev::EchoCancelling{0, 0}}));
  open_call_audio();
  stats().erle_db = 15.0f;
  second();
  EXPECT_EQ(of<ev::EchoCancelling>(events()), (std::vector{ev::EchoCancelling{1, 15}}));
}

}  // namespace
}  // namespace zarnu::voice::engine::testing
