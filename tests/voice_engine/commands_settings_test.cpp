// The settings the engine keeps from its commands: what it stores, what reaches a running
// pipeline, and what a pipeline that opens later receives.
#include <cmath>
#include <limits>

#include "support/log_capture.hpp"
#include "voice_engine/call_audio_fixture.hpp"

namespace zarnu::voice::engine::testing {
namespace {

namespace cmd = commands::cmd;

using CommandSettings = AudioFixture;

// Thirteen names in the order a newly opened pipeline gets them. The position matters as well as
// the name: the tests index the sent commands directly, so Deafened is looked up at 1, InputGain
// at 2, and whatever follows the list starts at 13.
const std::vector<std::string_view> PUSH_ORDER = {
    "Silenced", "Deafened", "InputGain", "OutputGain", "Denoise",   "Normalize", "LevelerAll",
    "Tuning",   "Vad",      "AutoGain",  "Compressor", "EchoGuard", "CueVolume"};

TEST_F(CommandSettings, JitterModeIsClampedToOneToTwentyFrames) {
  // A pipeline has to be open for the setting to be sent at all. Its opening burst is read and
  // thrown away, so that the later look finds just the command under test.
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  (void)pipeline_commands(0);
  struct Case {
    cmd::SetJitter command;
    audio::jitter::JitterMode kept;
  };
  // 0 is raised to 1 frame and 50 is lowered to 20, while 7 lies in range and stays. With the flag
  // false the 9 plays no part and the mode is automatic.
  const Case cases[] = {
      {{true, 0}, audio::jitter::JitterMode::fixed(1)},
      {{true, 50}, audio::jitter::JitterMode::fixed(20)},
      {{true, 7}, audio::jitter::JitterMode::fixed(7)},
      {{false, 9}, audio::jitter::JitterMode::automatic()},
  };
  for (const auto& c : cases) {
    command(VoiceCmd{c.command});
    // The stored setting and the command sent must both carry the clamped value, since a pipeline
    // opened later is fed from the settings.
    EXPECT_EQ(engine.settings.jitter, c.kept) << c.command.frames;
    auto sent = pipeline_commands(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<pc::JitterMode>(sent[0]).mode, c.kept);
  }
}

// The first half runs with no pipeline, so it looks at the stored settings alone. The second half
// repeats the command with one open and checks what is sent.
TEST_F(CommandSettings, TuningIsClampedAndSetsTheSpeakingIndicator) {
  config::Tuning tuning;
  // NaN compares false with both ends of a range, so a plain clamp could let it through. The
  // expected result is the fixed value -20.
  tuning.target_dbfs = std::numeric_limits<float>::quiet_NaN();
  tuning.max_correction_db = 30.0f;
  tuning.speak_threshold_dbfs = -40.0f;
  tuning.speak_hold_ms = 5000.0f;
  command(VoiceCmd{cmd::SetTuning{tuning}});
  const auto& kept = engine.settings.tuning;
  EXPECT_EQ(kept.target_dbfs, -20.0f);
  EXPECT_EQ(kept.max_correction_db, 12.0f);
  EXPECT_EQ(kept.speak_hold_ms, 1000.0f);
  EXPECT_EQ(engine.settings.speak_hold, 1000ms);
  // Decibels become a linear amplitude: 10^(-40/20) = 10^-2 = 0.01.
  EXPECT_FLOAT_EQ(engine.settings.speak_threshold, 0.01f);  // -40 dBFS

  // A short hold rounds to whole milliseconds; the pipeline gets the clamped values.
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  (void)pipeline_commands(0);
  // The tuning still holds the NaN and the 30 dB from above, so this one command shows the clamped
  // fields and an in-range hold together.
  tuning.speak_hold_ms = 250.6f;
  command(VoiceCmd{cmd::SetTuning{tuning}});
  EXPECT_EQ(engine.settings.speak_hold, 251ms);
  auto sent = pipeline_commands(0);
  ASSERT_EQ(sent.size(), 1u);
  const auto& t = std::get<pc::Tuning>(sent[0]).tuning;
  EXPECT_EQ(t.target_dbfs, -20.0f);
  EXPECT_EQ(t.max_correction_db, 12.0f);
  // Only the engine's own hold is rounded, to 251 ms; the pipeline's copy keeps the fraction,
  // 250.6.
  EXPECT_FLOAT_EQ(t.speak_hold_ms, 250.6f);
}

TEST_F(CommandSettings, SettingsBeforeTheOpenReachThePipelineInPushOrder) {
  command(VoiceCmd{cmd::SetDeafened{true}});
  command(VoiceCmd{cmd::SetInputGain{1.5f}});
  command(VoiceCmd{cmd::SetJitter{true, 6}});
  // A gain for someone without a link is still remembered and sent as FriendVolume when the
  // pipeline opens.
  command(VoiceCmd{cmd::SetFriendGain{commands::UserId{7}, 0.5f}});  // not in the call
  command(VoiceCmd{cmd::SetFriendLeveling{commands::UserId{9}, 2}});
  EXPECT_TRUE(opened.empty());

  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  ASSERT_EQ(opened.size(), 1u);
  auto sent = pipeline_commands(0);
  std::vector<std::string_view> names;
  for (const auto& c : sent) names.push_back(command_name(c));

  // One full round is the thirteen fixed settings followed by jitter and the two per-friend kinds,
  // sixteen names. Each per-friend kind appears once here because just one friend was set for it.
  auto once = PUSH_ORDER;
  once.insert(once.end(), {"JitterMode", "LevelerFriend", "FriendVolume"});
  std::vector<std::string_view> expected = once;              // before the friends are added
  expected.insert(expected.end(), once.begin(), once.end());  // and after
  // The open's own Silenced and loss protection, then the users' Silenced.
  expected.insert(expected.end(), {"Silenced", "LossProtection", "Silenced"});
  // Two rounds of sixteen and the three closing commands make 35. Comparing the whole list catches
  // a missing, extra or reordered command alike.
  EXPECT_EQ(names, expected);

  EXPECT_TRUE(std::get<pc::Deafened>(sent[1]).on);
  EXPECT_EQ(std::get<pc::InputGain>(sent[2]).gain, 1.5f);
  // The three entries after the thirteen fixed ones, at 13, 14 and 15, belong to the first round.
  EXPECT_EQ(std::get<pc::JitterMode>(sent[13]).mode, audio::jitter::JitterMode::fixed(6));
  EXPECT_EQ(std::get<pc::LevelerFriend>(sent[14]).id, 9u);
  EXPECT_EQ(std::get<pc::FriendVolume>(sent[15]).id, 7u);
  EXPECT_EQ(std::get<pc::FriendVolume>(sent[15]).volume, 0.5f);
  // Counted from the end, because LossProtection sits just before the users' closing Silenced.
  EXPECT_EQ(std::get<pc::LossProtection>(sent[sent.size() - 2]).percent, 10);
}

TEST_F(CommandSettings, SettingsWhileOpenGoStraightToThePipeline) {
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  (void)pipeline_commands(0);
  command(VoiceCmd{cmd::SetOutputGain{2.0f}});
  command(VoiceCmd{cmd::SetFriendLeveling{commands::UserId{4}, 1}});
  // The second command for friend 4 removes the stored override rather than storing 255, yet it
  // must still be sent so the running pipeline drops the earlier mode 1.
  command(VoiceCmd{cmd::SetFriendLeveling{commands::UserId{4}, cmd::FOLLOW_GLOBAL_LEVELING}});
  command(VoiceCmd{cmd::SetVad{1, 0.7f, 25}});
  command(VoiceCmd{cmd::SetSoundsVolume{0.25f}});
  command(VoiceCmd{cmd::TestTone{}});
  command(VoiceCmd{cmd::PlayCue{3}});
  auto sent = pipeline_commands(0);
  std::vector<std::string_view> names;
  for (const auto& c : sent) names.push_back(command_name(c));
  EXPECT_EQ(names, (std::vector<std::string_view>{"OutputGain", "LevelerFriend", "LevelerFriend",
                                                  "Vad", "CueVolume", "TestTone", "PlayCue"}));
  // 255 leaves the map and still reaches the pipeline as given.
  EXPECT_EQ(std::get<pc::LevelerFriend>(sent[2]).mode, cmd::FOLLOW_GLOBAL_LEVELING);
  EXPECT_FALSE(engine.links.friend_leveling.contains(4));
  // The command's mode is a number and the pipeline's is a flag: 1 arrives as on.
  const auto vad = std::get<pc::Vad>(sent[3]).vad;
  EXPECT_TRUE(vad.on);
  EXPECT_EQ(vad.threshold, 0.7f);
  EXPECT_EQ(vad.hold_frames, 25u);
  EXPECT_EQ(std::get<pc::PlayCue>(sent[6]).cue, 3);
}

TEST_F(CommandSettings, SilencedFollowsTheCallAndTheUser) {
  command(VoiceCmd{cmd::Monitor{settings_devices("mic", "out")}});
  (void)pipeline_commands(0);
  // Only the monitor holds the devices: nothing is sent whatever the user's flag.
  command(VoiceCmd{cmd::SetSilenced{false}});
  auto sent = pipeline_commands(0);
  ASSERT_EQ(sent.size(), 1u);
  // The user asked for silenced off, but with no call open the pipeline is still told on.
  EXPECT_TRUE(std::get<pc::Silenced>(sent[0]).on);

  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  // The call opens on the pipeline the monitor already started, so its commands are read from
  // index 0 again.
  sent = pipeline_commands(0);
  ASSERT_FALSE(sent.empty());
  // The last Silenced of the burst decides the state. It is now off, which shows that the flag set
  // during the monitor was kept and took effect with the call.
  EXPECT_FALSE(std::get<pc::Silenced>(sent.back()).on);
  command(VoiceCmd{cmd::SetSilenced{true}});
  sent = pipeline_commands(0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::get<pc::Silenced>(sent[0]).on);
}

TEST_F(CommandSettings, FriendGainsAndLevelCorrectionsReachEveryNewPipeline) {
  command(VoiceCmd{cmd::SetFriendGain{commands::UserId{7}, 0.5f}});
  auto& link = add_link(7);
  // Stands in for a correction reached while the friend was being heard; stopping the audio later
  // reads it from here.
  link.recv->mix.gain_db = 4.5f;
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  auto sent = pipeline_commands(0);
  std::size_t adds = 0;
  for (const auto& c : sent) {
    if (const auto* add = std::get_if<pc::AddFriend>(&c)) {
      ++adds;
      EXPECT_EQ(add->id, 7u);
      // Nothing has been stopped yet, so there is no earlier correction to start from, whatever
      // the link's current gain_db says.
      EXPECT_FALSE(add->remembered_gain);
      // Compared by address: the pipeline must share the link's own mix object, since a copy would
      // cut the engine off from later changes.
      EXPECT_EQ(add->stats.get(), &link.recv->mix);
    }
  }
  EXPECT_EQ(adds, 1u);
  // The friend's reader gets the new ring, and the send thread a track entry.
  uint64_t seen = 0;
  // The outer optional tells whether the slot changed since `seen`, the inner one whether it now
  // holds a ring. The same `seen` is passed again below, so that look reports only the next
  // change.
  auto taken = link.ring_slot->take_if_new(seen);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->has_value());
  ASSERT_EQ(engine.links.tx_tracks->tracks.size(), 1u);
  EXPECT_EQ(engine.links.tx_tracks->tracks[0].ssrc, 1007u);

  // Stopping keeps the friend's correction; the next pipeline starts the friend from it.
  stop_audio(engine);
  EXPECT_EQ(engine.links.remembered_gains.at(7), 4.5f);
  taken = link.ring_slot->take_if_new(seen);
  ASSERT_TRUE(taken);
  // Stopping counts as a change too: the reader is told that its ring is gone, not left holding
  // the old one.
  EXPECT_FALSE(taken->has_value());
  open_audio(engine, devices("mic", "out"));
  ASSERT_EQ(opened.size(), 2u);
  bool added = false;
  // Index 1 is the second pipeline; the first one's commands stay separate.
  for (const auto& c : pipeline_commands(1))
    if (const auto* add = std::get_if<pc::AddFriend>(&c)) {
      added = true;
      EXPECT_EQ(add->remembered_gain, 4.5f);
    }
  EXPECT_TRUE(added);
  EXPECT_EQ(engine.links.tx_tracks->tracks.size(), 1u);  // not listed twice
}

TEST_F(CommandSettings, DebugSettingsAreKeptAndClipCommandsWithNothingToEndDoNothing) {
  // The capture must exist before the commands run, or their log lines would be missed.
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  command(VoiceCmd{cmd::SetAudioDebug{std::string("/tmp/dbg"), true, false}});
  // The command gives the folder first, while the stored settings give it last, after the on and
  // upload flags.
  EXPECT_EQ(engine.settings.audio_debug, (DebugSettings{true, false, std::string("/tmp/dbg")}));
  EXPECT_TRUE(log.contains("audio debug mode on=true upload=false dir=/tmp/dbg"));

  // Debug mode is on, but no call audio is open, so there is no recording to save and the reason
  // is just logged.
  command(VoiceCmd{cmd::SaveAudioDebug{commands::DebugReason::HeardEcho}});
  EXPECT_TRUE(log.contains("audio debug: nothing recording reason=heard-echo"));

  command(VoiceCmd{cmd::SetRememberedRelayed{{commands::UserId{3}, commands::UserId{1}}}});
  // The ids arrive as 3, 1 and are kept as a set, so order and repeats do not matter.
  EXPECT_EQ(engine.links.remembered_relayed, (std::set<uint64_t>{1, 3}));

  // No call audio, so no recorder starts; nothing records or plays.
  command(VoiceCmd{cmd::VoiceNote{cmd::note::Cancel{}}});
  command(VoiceCmd{cmd::StopVoiceMessage{}});
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace zarnu::voice::engine::testing
