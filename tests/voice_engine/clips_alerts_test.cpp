// Event sounds on the engine's side: the cue use of the devices, the play command and how
// long the cue use lasts.
#include "audio/event_sounds.hpp"
#include "support/log_capture.hpp"
#include "voice_engine/clips_support.hpp"

namespace zarnu::voice::engine::testing {
namespace {

using audio::pipeline::Cue;
using audio::pipeline::cue_sound;
using Alerts = ClipFixture;

// Plays event sounds through play_alert and checks what they do to the devices. A sound becomes
// the cue user of the devices, opens speakers if nothing is open, sends PlayCue to the pipeline
// and sets the time at which the cue use ends. That time comes from the length of the sound, so
// the expected values are worked out with the helpers here instead of being written as fixed
// numbers.
uint8_t index_of(Cue cue) {
  return static_cast<uint8_t>(cue);
}
Clock::duration length_of(Cue cue) {
  return std::chrono::milliseconds(cue_sound(cue).length_ms());
}

// The choice names a microphone, but the one attempt must be without it: a sound alone never needs
// to record.
TEST_F(Alerts, WithoutCallAudioTheSoundOpensTheSpeakersOnly) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  play_alert(engine, index_of(Cue::Message), devices("mic", "out"));
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_TRUE(is_speakers_only(attempts[0]));
  EXPECT_EQ(attempts[0].output_device, "out");
  EXPECT_TRUE(engine.audio.use.cue);
  EXPECT_TRUE(log.contains("alert cue=11 wanted_by=cue"));
  const auto cues = taken<pc::PlayCue>(0);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].cue, index_of(Cue::Message));
  // The use outlasts the sound by 200 ms.
  EXPECT_EQ(engine.audio.cue_off_at, now + length_of(Cue::Message) + 200ms);

  // The cue timer ends the use; the devices go after the grace.
  advance(length_of(Cue::Message) + 200ms);
  cue_off_due(engine);
  EXPECT_FALSE(engine.audio.use.cue);
  EXPECT_TRUE(engine.audio.release_at);
}

// With lengths L and S, the longest first ends at L, because the second ends earlier at 50 ms + S.
// The shortest first ends at 50 ms + L. A later alert may extend the use but not shorten it.
TEST_F(Alerts, TwoAlertsKeepTheCueUseUntilTheLaterEnd) {
  // The longest and the shortest cue, each first.
  Cue longest = Cue::Joined, shortest = Cue::Joined;
  for (uint8_t i = 0; i < audio::pipeline::CUE_COUNT; ++i) {
    if (length_of(Cue{i}) > length_of(longest)) longest = Cue{i};
    if (length_of(Cue{i}) < length_of(shortest)) shortest = Cue{i};
  }
  // Without this margin the second alert could end last in both rounds, and the case where the
  // first one wins would go untested.
  ASSERT_GT(length_of(longest), length_of(shortest) + 50ms);
  for (const auto& [first, second] : {std::pair{longest, shortest}, std::pair{shortest, longest}}) {
    // The clock has moved only 50 ms, so the first round's end would still count in the second.
    engine.audio.cue_off_at.reset();
    const auto start = now;
    play_alert(engine, index_of(first), devices(std::nullopt, std::nullopt));
    advance(50ms);
    play_alert(engine, index_of(second), devices(std::nullopt, std::nullopt));
    const auto expected =
        std::max(start + length_of(first), start + 50ms + length_of(second)) + 200ms;
    EXPECT_EQ(engine.audio.cue_off_at, expected);
    EXPECT_EQ(opened.size(), 1u);  // the second rides on the first's devices
  }
}

TEST_F(Alerts, NoSpeakersLogsAndLeavesTheCueFlagOff) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  refuse = [](const DeviceChoice&) { return std::string("no output device"); };
  play_alert(engine, index_of(Cue::LinkLost), devices(std::nullopt, "out"));
  EXPECT_TRUE(log.contains("the speakers could not open for a sound cue=15"));
  // The use is taken back when the open fails, and no end time is left for a cue that never
  // played.
  EXPECT_FALSE(engine.audio.use.cue);
  EXPECT_FALSE(engine.audio.cue_off_at);
  EXPECT_FALSE(log.contains("alert cue="));
}

TEST_F(Alerts, DuringACallTheSoundPlaysOnTheCallsDevices) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  set_audio_use(engine, AudioUseEvent::CallStart, devices("mic", "out"));
  ASSERT_EQ(opened.size(), 1u);
  pipeline_commands(0);
  play_alert(engine, index_of(Cue::FriendJoined), devices("other", "other out"));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(log.contains("audio owners event=CueOn change=Keep wanted_by=call"));
  EXPECT_TRUE(log.contains("alert cue=2 wanted_by=call"));
  EXPECT_EQ(taken<pc::PlayCue>(0).size(), 1u);
}

}  // namespace
}  // namespace zarnu::voice::engine::testing
