// One settings change applied: every kind's stored value, whether it is written at once and
// what else it touches; the clamps, the shortcut assignment, the section resets and their
// merge; and the main window carrying the effects out against the settings file.
#include "app/settings/effects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <platform/fake_credentials.hpp>
#include <platform/video.hpp>

#include "app/app.hpp"
#include "config/session_token.hpp"
#include "logring/pending_reports.hpp"
#include "logring/reports.hpp"
#include "support/app_fixture.hpp"
#include "support/app_tasks.hpp"

namespace zarnu::app {
namespace {
namespace settings_apply_test {

using config::Config;
using settings::push_to_engine;
using settings::reset_section;
using settings::SettingEffects;
using SC = SettingChange;
using voice::model::cmd;
using voice::model::VoiceActions;
using voice::model::VoiceModel;
namespace c = voice::commands::cmd;

constexpr UserId ANNA{2};
constexpr config::KeyBinding F8{config::KeyBinding::Key{0x77}};

// One change and what must follow from it: a check on the stored settings, whether the file is
// written at once, and a check on the other effects.
struct Row {
  SettingChange change;
  std::function<bool(const Config&)> stored;
  bool save;
  // Accepts everything by default, so a row without a fourth entry checks just the stored value
  // and the save flag.
  std::function<bool(const SettingEffects&)> effects = [](const SettingEffects&) { return true; };
};

// Changes the config and the model in place. The returned effects are what is left for the caller
// to carry out, such as engine commands, writing the file or reopening the audio.
SettingEffects applied(Config& config, VoiceModel& model, const SettingChange& change) {
  return push_to_engine(config, model, change);
}

// Each row starts from default settings, so no row depends on another. Switches and pickers ask
// for a save at once; values that a slider drags through mostly do not.
TEST(PushToEngine, EveryKindStoresItsValueAndSavesAsItsControlAsks) {
  const config::Shortcut ctrl_m{config::KeyBinding::Key{'M'}, true, false, false};
  // Some rows show a conversion. An input gain of 1.5 is stored as it is but sent to the engine as
  // its square, 2.25. A jitter depth of 45 ms is stored as 5, one step for 10 ms with the half
  // rounded up. A limit of 1.4 Mbps is raised to 2000 kbps, 45 fps becomes 60, and a viewer volume
  // of 250 percent stops at 2.0. A friend's volume of exactly 1.0 leaves no entry and is saved at
  // once, unlike 0.73.
  const std::vector<Row> rows = {
      {{SC::InputDevice{"USB mic"}}, [](auto& c) { return c.audio.input == "USB mic"; }, true,
       [](auto& e) { return e.engine_values && e.reopen_audio; }},
      {{SC::OutputDevice{std::nullopt}}, [](auto& c) { return !c.audio.output; }, true,
       [](auto& e) { return e.engine_values && e.reopen_audio; }},
      {{SC::Denoise{false}}, [](auto& c) { return !c.audio.denoise; }, true,
       [](auto& e) { return e.commands == VoiceActions{cmd(c::SetDenoise{false})}; }},
      {{SC::Agc{false}}, [](auto& c) { return !c.audio.agc; }, true},
      {{SC::Compressor{2}},
       [](auto& c) { return c.audio.compressor == config::CompressorMode::Strong; }, true},
      {{SC::EchoGuard{false}}, [](auto& c) { return !c.audio.echo_guard; }, true},
      {{SC::DebugMode{true}}, [](auto& c) { return c.audio.debug_mode; }, true,
       [](auto& e) { return e.debug_mode == true; }},
      {{SC::SendMode{1}},
       [](auto& c) { return c.audio.send == config::SendMode::VoiceActivity; }, true,
       [](auto& e) { return e.commands == VoiceActions{cmd(c::SetVad{1, 0.6f, 30})}; }},
      {{SC::PushToTalkKey{F8}}, [](auto& c) { return c.audio.ptt_key == F8; }, true},
      {{SC::Shortcut{0, ctrl_m}}, [&](auto& c) { return c.shortcuts.mute == ctrl_m; }, true},
      {{SC::VadSensitivity{0.99f}}, [](auto& c) { return c.audio.vad_sensitivity == 0.95f; },
       false},
      {{SC::VadHold{2000}}, [](auto& c) { return c.audio.vad_hold_ms == 1000.0f; }, false},
      {{SC::InputGain{1.5f}}, [](auto& c) { return c.audio.input_gain == 1.5f; }, false,
       [](auto& e) { return e.commands == VoiceActions{cmd(c::SetInputGain{2.25f})}; }},
      {{SC::Normalize{false}}, [](auto& c) { return !c.audio.normalize; }, true},
      {{SC::Leveling{1}}, [](auto& c) { return c.audio.leveling == config::LevelingMode::Gentle; },
       true},
      {{SC::TuningTarget{-30}}, [](auto& c) { return c.audio.tuning.target_dbfs == -26.0f; },
       true},
      {{SC::TuningMaxCorrection{5}},
       [](auto& c) { return c.audio.tuning.max_correction_db == 5.0f; }, false},
      {{SC::TuningSlew{3}}, [](auto& c) { return c.audio.tuning.slew_db_per_s == 3.0f; }, false},
      {{SC::BoostDb{20}}, [](auto& c) { return c.audio.boost_db == 12.0f; }, true},
      {{SC::TuningCeiling{-2}},
       [](auto& c) { return c.audio.tuning.limiter_ceiling_dbfs == -2.0f; }, false},
      {{SC::TuningSpeakThreshold{-40}},
       [](auto& c) { return c.audio.tuning.speak_threshold_dbfs == -40.0f; }, false},
      {{SC::TuningSpeakHold{500}}, [](auto& c) { return c.audio.tuning.speak_hold_ms == 500.0f; },
       false},
      {{SC::OutputGain{0.5f}}, [](auto& c) { return c.audio.output_gain == 0.5f; }, false},
      {{SC::FriendVolume{ANNA, 0.73f}},
       [](auto& c) { return c.audio.volumes.at(ANNA.value) == 0.73f; }, false},
      {{SC::FriendVolume{ANNA, 1.0f}}, [](auto& c) { return c.audio.volumes.empty(); }, true},
      {{SC::FriendMuted{ANNA, true}},
       [](auto& c) { return c.audio.muted_friends == std::vector<config::UserId>{ANNA.value}; },
       true, [](auto& e) { return e.commands == VoiceActions{cmd(c::SetFriendGain{ANNA, 0.0f})}; }},
      {{SC::FriendLeveling{ANNA, 2}},
       [](auto& c) { return c.audio.own_leveling.at(ANNA.value) == config::LevelingMode::Firm; },
       true},
      {{SC::Sounds{false}}, [](auto& c) { return !c.audio.sounds; }, true,
       [](auto& e) { return e.commands == VoiceActions{cmd(c::SetSoundsVolume{0.0f})}; }},
      {{SC::SoundsVolume{40}}, [](auto& c) { return c.audio.sounds_volume == 0.4f; }, false},
      {{SC::Cue{8, false}}, [](auto& c) { return !c.audio.cue_switches.links; }, true},
      {{SC::JitterMode{1}},
       [](auto& c) { return c.audio.jitter_mode == config::JitterSetting::Fixed; }, true,
       [](auto& e) { return e.engine_values && !e.reopen_audio; }},
      {{SC::JitterDepthMs{45}}, [](auto& c) { return c.audio.jitter == 5; }, false,
       [](auto& e) { return e.engine_values; }},
      {{SC::Stun{" stun:a:1 , ,stun:b:2,"}},
       [](auto& c) { return c.ice.stun == std::vector<std::string>{"stun:a:1", "stun:b:2"}; }, true,
       [](auto& e) { return e.ice_changed; }},
      {{SC::TurnUrl{"  "}}, [](auto& c) { return !c.ice.turn_url; }, true,
       [](auto& e) { return e.ice_changed; }},
      {{SC::TurnUsername{" bob "}}, [](auto& c) { return c.ice.turn_username == "bob"; }, true},
      {{SC::TurnCredential{platform::Secret(" pw ")}},
       [](auto& c) { return c.ice.turn_credential && c.ice.turn_credential->secret.expose() == "pw"; },
       true},
      {{SC::ForceRelay{true}}, [](auto& c) { return c.ice.force_relay; }, true},
      {{SC::StreamResolution{3}},
       [](auto& c) { return c.stream.resolution == config::ResolutionCap::P720; }, true,
       [](auto& e) { return e.quality && e.quality->resolution == config::ResolutionCap::P720; }},
      {{SC::StreamFps{45}}, [](auto& c) { return c.stream.fps == 60; }, true,
       [](auto& e) { return e.quality.has_value(); }},
      {{SC::StreamMaxMbps{1.4f}},
       [](auto& c) { return c.stream.max_kbps_per_viewer == 2000 && c.stream.cap_set.value; },
       false},
      {{SC::ViewerFullscreen{true}}, [](auto& c) { return c.stream.viewer.fullscreen; }, true},
      {{SC::ViewerRememberWindow{false}}, [](auto& c) { return !c.stream.viewer.remember_window; },
       true},
      {{SC::ViewerShowStats{false}}, [](auto& c) { return !c.stream.viewer.show_stats; }, true},
      {{SC::ViewerDelayMs{900}}, [](auto& c) { return c.stream.viewer.delay_ms == 500; }, false},
      {{SC::ViewerDelayAuto{false}}, [](auto& c) { return c.stream.viewer.delay_auto == false; },
       true},
      {{SC::GameAudio{false}}, [](auto& c) { return !c.stream.game_audio; }, true,
       [](auto& e) { return e.game_audio == false; }},
      {{SC::StreamCodec{2}}, [](auto& c) { return c.stream.codec == config::CodecChoice::Av1; },
       true, [](auto& e) { return e.codec == config::CodecChoice::Av1; }},
      {{SC::StreamBoost{false}}, [](auto& c) { return !c.stream.boost; }, true,
       [](auto& e) { return e.boost == false; }},
      {{SC::ViewerVolumePct{250}}, [](auto& c) { return c.stream.viewer.volume == 2.0f; }, false},
      {{SC::CloseToTray{false}}, [](auto& c) { return !c.close_to_tray; }, true,
       [](auto& e) { return e.close_to_tray == false; }},
      {{SC::NativeFrame{true}}, [](auto& c) { return c.native_frame; }, true},
      {{SC::FlashTaskbar{false}}, [](auto& c) { return !c.flash_taskbar; }, true},
      {{SC::KeepAwakeInCall{true}}, [](auto& c) { return c.keep_awake_in_call; }, true},
      {{SC::ShareActivity{false}}, [](auto& c) { return !c.share_activity; }, true,
       [](auto& e) { return e.share_activity == false; }},
      {{SC::ErrorReports{false}}, [](auto& c) { return !c.error_reports; }, true,
       [](auto& e) { return e.error_reports == false; }},
      {{SC::ShowActivity{false}}, [](auto& c) { return !c.show_activity; }, true},
      {{SC::UiScale{1.234f}}, [](auto& c) { return c.ui_scale == 1.25f; }, false,
       [](auto& e) { return e.scale_changed && e.scale == 1.25f; }},
      {{SC::Rows{0}}, [](auto& c) { return c.rows == config::RowSize::Compact; }, true},
      {{SC::Sidebar{1}}, [](auto& c) { return c.sidebar == config::Sidebar::Rail; }, true},
  };
  // A set, because FriendVolume has two rows: kinds are counted, not rows.
  std::set<std::size_t> kinds;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "kind " << row.change.number());
    Config config;
    // The model starts from the same values as the config. Otherwise the mirror check below would
    // report differences that the change did not cause.
    VoiceModel model(config.audio.clamped_engine_values());
    const SettingEffects fx = applied(config, model, row.change);
    EXPECT_TRUE(row.stored(config));
    EXPECT_EQ(fx.save, row.save);
    EXPECT_TRUE(row.effects(fx));
    // The settings file mirrors what the engine was told.
    Config mirrored = config;
    // Writing the model's values over a copy must change nothing. If a change reached only the
    // config or only the model, the two would differ here.
    mirrored.audio.store_engine_values(model.audio());
    EXPECT_EQ(mirrored.audio, config.audio);
    kinds.insert(row.change.number());
  }
  // A kind added without a row of its own makes the set too small and fails here.
  EXPECT_EQ(kinds.size(), SettingChange::KIND_COUNT - 2);  // the two resets below
}

TEST(PushToEngine, ClampsAndRoundsAsTheControlsShowThem) {
  struct Case {
    SettingChange change;
    std::function<bool(const Config&)> stored;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Finite values outside a range stop at its nearest end: a scale of 0.5 becomes 0.8 and 3.0
  // becomes 1.5, and a bitrate of 31 Mbps becomes 30000 kbps while -3 becomes 2000. Values that
  // are not finite go back to the default instead: an infinite scale gives 1.0, not 1.5, and a
  // gain that is not a number gives 1.0. A delay of 149.6 ms is rounded to 150.
  const std::vector<Case> cases = {
      {{SC::JitterDepthMs{10}}, [](auto& c) { return c.audio.jitter == 1; }},
      {{SC::JitterDepthMs{200}}, [](auto& c) { return c.audio.jitter == 20; }},
      {{SC::JitterDepthMs{0}}, [](auto& c) { return c.audio.jitter == 1; }},
      {{SC::JitterDepthMs{-40}}, [](auto& c) { return c.audio.jitter == 1; }},
      {{SC::StreamMaxMbps{31}}, [](auto& c) { return c.stream.max_kbps_per_viewer == 30000; }},
      {{SC::StreamMaxMbps{-3}}, [](auto& c) { return c.stream.max_kbps_per_viewer == 2000; }},
      {{SC::StreamFps{30}}, [](auto& c) { return c.stream.fps == 30; }},
      {{SC::UiScale{0.5f}}, [](auto& c) { return c.ui_scale == 0.8f; }},
      {{SC::UiScale{inf}}, [](auto& c) { return c.ui_scale == 1.0f; }},
      {{SC::UiScale{3.0f}}, [](auto& c) { return c.ui_scale == 1.5f; }},
      {{SC::ViewerDelayMs{-5}}, [](auto& c) { return c.stream.viewer.delay_ms == 0; }},
      {{SC::ViewerDelayMs{149.6f}}, [](auto& c) { return c.stream.viewer.delay_ms == 150; }},
      {{SC::InputGain{std::nanf("")}}, [](auto& c) { return c.audio.input_gain == 1.0f; }},
      // A friend's own mode: 255 removes it, other values past the last mode change nothing.
      {{SC::FriendLeveling{ANNA, 9}}, [](auto& c) { return c.audio.own_leveling.empty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.change.number());
    Config config;
    VoiceModel model(config.audio.clamped_engine_values());
    applied(config, model, c.change);
    EXPECT_TRUE(c.stored(config));
  }

  // Removing a friend's mode needs one to remove, so this runs as a sequence on one config: 1
  // stores an entry, 255 takes it away.
  Config config;
  VoiceModel model;
  applied(config, model, {SC::FriendLeveling{ANNA, 1}});
  const SettingEffects removed = applied(config, model, {SC::FriendLeveling{ANNA, 255}});
  EXPECT_TRUE(config.audio.own_leveling.empty());
  // The 255 is passed on to the engine as well, so that it drops the friend's own mode together
  // with the settings.
  EXPECT_EQ(removed.commands, (VoiceActions{cmd(c::SetFriendLeveling{ANNA, 255})}));
}

TEST(PushToEngine, ShortcutsMoveBetweenSlotsAndNeverTakeThePushToTalkKey) {
  Config config;
  VoiceModel model;
  // The key has to be set first, since the refusal further down compares a shortcut with it.
  applied(config, model, {SC::PushToTalkKey{F8}});
  const config::Shortcut ctrl_m{config::KeyBinding::Key{'M'}, true, false, false};
  applied(config, model, {SC::Shortcut{0, ctrl_m}});

  // A combination belongs to one action at a time. Giving it to slot 1 empties slot 0, and the
  // notice tells the user about the move.
  const SettingEffects moved = applied(config, model, {SC::Shortcut{1, ctrl_m}});
  EXPECT_FALSE(config.shortcuts.mute);
  EXPECT_EQ(config.shortcuts.deafen, ctrl_m);
  // Only the end of the text is compared, as the notice begins with the name of the keys.
  EXPECT_THAT(moved.notice, ::testing::Optional(::testing::EndsWith(
                                " moved from Mute / unmute to Deafen / undeafen.")));
  EXPECT_TRUE(moved.save);

  const config::Shortcut bare_f8{F8};
  // F8 without a modifier is the push-to-talk key itself. The change is refused as a whole: the
  // slot stays empty, nothing is saved, and the notice gives the reason.
  const SettingEffects refused = applied(config, model, {SC::Shortcut{2, bare_f8}});
  EXPECT_FALSE(config.shortcuts.leave);
  EXPECT_FALSE(refused.save);
  EXPECT_THAT(refused.notice, ::testing::Optional(::testing::EndsWith(
                                  " is your push-to-talk key; pick another key or add Ctrl, "
                                  "Shift or Alt.")));

  const config::Shortcut shift_f8{F8, false, true, false};
  // With Shift added it is a different combination from the bare key, so it is accepted without a
  // notice.
  const SettingEffects taken = applied(config, model, {SC::Shortcut{2, shift_f8}});
  EXPECT_EQ(config.shortcuts.leave, shift_f8);
  EXPECT_FALSE(taken.notice);

  // An empty value clears the slot.
  applied(config, model, {SC::Shortcut{2, std::nullopt}});
  EXPECT_FALSE(config.shortcuts.leave);
}

TEST(ResetSection, EachSectionGoesBackToItsDefaultsAndKeepsWhatItDoesNotOwn) {
  Config config;
  VoiceModel model;
  // Puts values other than the defaults into all five sections, including some that a reset must
  // leave alone, so that both halves of the rule can be seen.
  for (const SettingChange& c : std::vector<SettingChange>{
           {SC::InputDevice{"USB mic"}}, {SC::Denoise{false}}, {SC::SendMode{2}},
           {SC::DebugMode{true}}, {SC::FriendVolume{ANNA, 0.5f}}, {SC::FriendMuted{ANNA, true}},
           {SC::FriendLeveling{ANNA, 2}}, {SC::Cue{0, false}}, {SC::JitterMode{1}},
           {SC::JitterDepthMs{100}}, {SC::Stun{"stun:a:1"}}, {SC::StreamBoost{false}},
           {SC::GameAudio{false}}, {SC::StreamCodec{1}}, {SC::UiScale{1.4f}},
           {SC::ShareActivity{false}}, {SC::CloseToTray{false}}})
    applied(config, model, c);

  // Section 0 covers the microphone. The input device goes back to none chosen, which is why the
  // audio has to be reopened.
  const SettingEffects mic = applied(config, model, {SC::ResetSection{0}});
  EXPECT_FALSE(config.audio.input);
  EXPECT_TRUE(config.audio.denoise);
  EXPECT_EQ(config.audio.send, config::SendMode::Always);
  EXPECT_TRUE(config.audio.debug_mode);  // kept
  EXPECT_TRUE(mic.engine_values && mic.reopen_audio && mic.save);

  // Section 1 clears the friends' volumes and mutes and the cue switches, but leaves the leveling
  // chosen for a friend.
  applied(config, model, {SC::ResetSection{1}});
  EXPECT_TRUE(config.audio.volumes.empty());
  EXPECT_TRUE(config.audio.muted_friends.empty());
  EXPECT_TRUE(config.audio.cue_switches.my_joins);
  EXPECT_FALSE(config.audio.own_leveling.empty());  // kept

  // Section 2 takes back both the jitter settings and the server entries, so it reports a change
  // for the engine and one for the connection setup.
  const SettingEffects network = applied(config, model, {SC::ResetSection{2}});
  EXPECT_EQ(config.audio.jitter, 4u);
  EXPECT_EQ(config.audio.jitter_mode, config::JitterSetting::Auto);
  EXPECT_TRUE(config.ice.stun.empty());
  EXPECT_TRUE(network.ice_changed && network.engine_values);

  // Section 3 returns the default quality and codec among its effects, not just in the config, so
  // that a running stream can take them over.
  const SettingEffects streaming = applied(config, model, {SC::ResetSection{3}});
  EXPECT_FALSE(config.stream.boost);  // the user's choice stays
  EXPECT_TRUE(config.stream.game_audio);
  EXPECT_EQ(streaming.quality, (config::EncoderTarget{60, 16'000'000, config::ResolutionCap::P1440}));
  EXPECT_EQ(streaming.codec, config::CodecChoice::Auto);

  // Section 4 resets the scale and the tray switch and reports both, because the window has to act
  // on them. Activity sharing is left as the user set it.
  const SettingEffects app = applied(config, model, {SC::ResetSection{4}});
  EXPECT_EQ(config.ui_scale, 1.0f);
  EXPECT_TRUE(config.close_to_tray);
  EXPECT_FALSE(config.share_activity);  // kept
  EXPECT_TRUE(app.scale_changed);
  EXPECT_EQ(app.close_to_tray, true);

  // There are five sections, 0 to 4. A number past the last one asks for no save.
  EXPECT_FALSE(applied(config, model, {SC::ResetSection{5}}).save);
}

TEST(ResetSection, ResetAllMergesTheSectionsAndTellsARunningStreamEverything) {
  Config config;
  VoiceModel model;
  applied(config, model, {SC::OutputDevice{"speakers"}});
  applied(config, model, {SC::GameAudio{false}});
  applied(config, model, {SC::StreamCodec{2}});
  applied(config, model, {SC::StreamBoost{false}});
  // One call has to carry the effects of every section. A merge that let a later section overwrite
  // an earlier one would lose some of the flags checked below.
  const SettingEffects all = applied(config, model, {SC::ResetAll{}});
  EXPECT_TRUE(all.save && all.engine_values && all.reopen_audio && all.ice_changed);
  EXPECT_TRUE(all.scale_changed);
  EXPECT_EQ(all.close_to_tray, true);
  EXPECT_TRUE(all.quality.has_value());
  EXPECT_EQ(all.game_audio, true);
  EXPECT_EQ(all.codec, config::CodecChoice::Auto);
  EXPECT_FALSE(all.boost);
  EXPECT_FALSE(config.stream.boost);
  // Comparing whole configs also catches a field that no line above names. Boost is the one
  // expected difference: the other values that a section reset keeps, such as debug mode or
  // activity sharing, were not changed in this test.
  Config defaults;
  defaults.stream.boost = false;
  EXPECT_EQ(config, defaults);
}

// ---- the main window ----

class SettingsAppliedBase : public test_app::AppFixture {
 protected:
  // The task that the update returns is dropped, so these tests see only what the window does
  // during the update itself.
  void change(SettingChange c) { app_->update_with(AppMsg::SettingChanged{std::move(c)}); }
};

// Adds nothing to its base; it gives these tests a suite name of their own, as PagesTest does
// further down.
class SettingsApplied : public SettingsAppliedBase {};

TEST_F(SettingsApplied, SwitchesAreWrittenAtOnceAndSlidersOnRelease) {
  change({SC::Denoise{false}});
  EXPECT_FALSE(stored().audio.denoise);
  change({SC::InputGain{1.5f}});
  EXPECT_EQ(stored().audio.input_gain, 1.0f);  // not until the slider is let go
  // The live settings follow the slider at once, and only the file waits.
  EXPECT_EQ(app_->config.audio.input_gain, 1.5f);
  // The message that stands for letting go of the slider: it writes whatever the live settings
  // hold by then.
  app_->update_with(AppMsg::SaveSettings{});
  EXPECT_EQ(stored().audio.input_gain, 1.5f);
  // The whole file each time: it reads back as the live settings.
  EXPECT_EQ(stored(), app_->config);
}

TEST_F(SettingsApplied, TheTurnCredentialGoesToTheCredentialStoreOnly) {
  change({SC::TurnCredential{platform::Secret("s3cret-pass")}});
  // The raw text of the settings file must not contain the credential. That stored() still returns
  // it below shows that it was kept somewhere other than in that file.
  EXPECT_THAT(file_text(), ::testing::Not(::testing::HasSubstr("s3cret-pass")));
  ASSERT_TRUE(stored().ice.turn_credential);
  EXPECT_EQ(stored().ice.turn_credential->secret.expose(), "s3cret-pass");
}

TEST_F(SettingsApplied, PushModesWithoutAKeyStartCapturingIt) {
  const Session& s = *app_->session();
  // Modes 2 and 3 are the push modes. Without a key they could not be used, so choosing one starts
  // waiting for a key press.
  change({SC::SendMode{2}});
  EXPECT_EQ(s.settings.key_capture, CAPTURE_PUSH_TO_TALK);
  // Going back to voice activity needs no key and must also end the capture already running.
  change({SC::SendMode{1}});
  EXPECT_EQ(s.settings.key_capture, CAPTURE_NONE);
  // With a key in place, choosing a push mode has nothing to ask for. This has to come before mode
  // 3 below.
  change({SC::PushToTalkKey{F8}});
  change({SC::SendMode{3}});
  EXPECT_EQ(s.settings.key_capture, CAPTURE_NONE);
}

TEST_F(SettingsApplied, IceEntriesApplyOutsideACallAndEmptyOnesKeepTheServers) {
  const Session& s = *app_->session();
  change({SC::Stun{"stun:one.example:3478"}});
  EXPECT_EQ(s.call.ice_config.stun, std::vector<std::string>{"stun:one.example:3478"});
  // Outside a call the new entry is in use straight away, so nothing is left waiting for later.
  EXPECT_FALSE(s.call.ice_refresh_pending);
  // An emptied field does not empty the list in use: the previous entry stays. The relay switch
  // changed next must get through without disturbing it.
  change({SC::Stun{""}});
  change({SC::ForceRelay{true}});
  EXPECT_EQ(s.call.ice_config.stun, std::vector<std::string>{"stun:one.example:3478"});
  EXPECT_TRUE(s.call.ice_config.force_relay);
}

TEST_F(SettingsApplied, ReportsSwitchedOffDeleteThePendingOnesAndOnDeletesNothing) {
  const auto folder = dir_ / "reports";
  std::filesystem::create_directories(folder);
  // The process's reports folder is registered once; later tests reuse the first.
  logring::register_reports_dir(folder);
  // The folder in use is asked for, as it may be one registered before this test ran.
  const auto reports = *logring::reports_dir();
  // A folder registered by an earlier test of this process may be gone with its fixture.
  std::filesystem::create_directories(reports);
  // An empty object is enough here: the listing counts the file without needing a complete report
  // in it.
  std::ofstream(reports / "1700000000000.json") << "{}";
  // Switching on is tried first, while there is a file to lose. After the switch-off below there
  // would be nothing left to show the difference.
  change({SC::ErrorReports{true}});
  EXPECT_EQ(logring::list_pending_reports(reports).size(), 1u);
  change({SC::ErrorReports{false}});
  EXPECT_TRUE(logring::list_pending_reports(reports).empty());
  EXPECT_FALSE(stored().error_reports);
}

TEST_F(SettingsApplied, TheShortcutNoticeFollowsTheLastAssignment) {
  const Session& s = *app_->session();
  const config::Shortcut ctrl_m{config::KeyBinding::Key{'M'}, true, false, false};
  change({SC::Shortcut{0, ctrl_m}});
  change({SC::Shortcut{1, ctrl_m}});
  EXPECT_TRUE(s.settings.shortcut_notice.has_value());
  // Ctrl+L was free, so this assignment has nothing to report and must clear the notice that the
  // move before it left.
  change({SC::Shortcut{2, config::Shortcut{config::KeyBinding::Key{'L'}, true, false, false}}});
  EXPECT_FALSE(s.settings.shortcut_notice.has_value());
}

}  // namespace settings_apply_test
}  // namespace
}  // namespace zarnu::app

namespace zarnu::app {
namespace {
namespace settings_apply_test {

class PagesTest : public SettingsAppliedBase {};

TEST_F(PagesTest, TheEncoderProbeNamesTheCpuEncoderWithoutAGpu) {
  // With a GPU the probe could name a hardware encoder, and the expected text would depend on the
  // machine.
  if (!platform::video::render_nodes().empty()) GTEST_SKIP() << "a GPU is present";
  Session& s = *app_->session();
  bool probed = false;
  for (AppMsg& m : test_tasks::run_jobs(app_->update_with(AppMsg::OpenSettingsAt{3}))) {
    // Opening the settings starts other work too, such as listing the audio devices. Those answers
    // are passed over, and only the probe's result goes back to the window.
    if (!m.holds<AppMsg::EncodersProbed>()) continue;
    probed = true;
    app_->update_with(std::move(m));
  }
  // Without this check a probe that sent no answer would show up only as missing information on
  // the next line.
  ASSERT_TRUE(probed);
  ASSERT_TRUE(s.settings.encoder_info.has_value());
  EXPECT_EQ(s.settings.encoder_info->first, "openh264, software (CPU)");
  EXPECT_FALSE(s.settings.encoder_info->second.has_value());
}

// The share picker's listing probes too: its answer is what both the picker and the
// settings page show, and a listing without texts does not blank an earlier answer.
TEST_F(PagesTest, TheSharePickersListingNamesTheCpuEncoderWithoutAGpu) {
  if (!platform::video::render_nodes().empty()) GTEST_SKIP() << "a GPU is present";
  Session& s = *app_->session();
  // Here the answer arrives with the list of sources instead of in a message of its own, yet it
  // ends up in the same field that the settings page reads.
  for (AppMsg& m : test_tasks::run_jobs(app_->update_with(AppMsg::OpenSharePicker{}))) {
    ASSERT_TRUE(m.holds<AppMsg::SourcesListed>());
    app_->update_with(std::move(m));
  }
  ASSERT_TRUE(s.settings.encoder_info.has_value());
  EXPECT_EQ(s.settings.encoder_info->first, "openh264, software (CPU)");
  EXPECT_FALSE(s.settings.encoder_info->second.has_value());

  // An empty encoder text in a listing means that it has nothing to tell, so the earlier answer
  // has to survive it.
  app_->update_with(AppMsg::SourcesListed{{}, "", std::nullopt});
  ASSERT_TRUE(s.settings.encoder_info.has_value());
  EXPECT_EQ(s.settings.encoder_info->first, "openh264, software (CPU)");
  // The settings page has its answer: no probe to wait for.
  app_->update_with(AppMsg::OpenSettingsAt{3});
  EXPECT_FALSE(s.settings.encoders_probing);
}

TEST_F(PagesTest, SettingsOpenOnTheirSectionProbeOnceAndLeavingStopsTheMonitor) {
  Session& s = *app_->session();
  // The returned tasks are dropped throughout this test, so the probe and the device listing stay
  // open until their answers are sent by hand below.
  app_->update_with(AppMsg::OpenSettingsAt{3});
  EXPECT_EQ(s.page, Page::Settings);
  EXPECT_TRUE(s.settings.encoders_probing);
  EXPECT_TRUE(s.settings.devices_listing);
  EXPECT_FALSE(s.call.monitor_on);
  // A second open before the answers starts neither again.
  app_->update_with(AppMsg::OpenSettingsAt{3});
  // From the probe itself even an empty text counts as an answer. It ends the wait, and coming
  // back to the tab does not start a new probe.
  app_->update_with(AppMsg::EncodersProbed{"", std::nullopt});
  EXPECT_TRUE(s.settings.encoder_info.has_value());
  app_->update_with(AppMsg::SettingsTabSelected{3});
  EXPECT_FALSE(s.settings.encoders_probing);

  // A failed listing still leaves lists behind, only empty ones, so the page can tell "failed"
  // from "not asked yet".
  app_->update_with(AppMsg::DevicesListed{std::unexpected(std::string("no backend"))});
  ASSERT_TRUE(s.settings.device_lists.has_value());
  EXPECT_TRUE(s.settings.device_lists->inputs.empty());

  // Section 0 holds the microphone settings, and the monitor runs while it is shown. Section 3
  // above left it off.
  app_->update_with(AppMsg::SettingsTabSelected{0});
  EXPECT_TRUE(s.call.monitor_on);
  app_->update_with(AppMsg::CaptureShortcut{2});
  EXPECT_EQ(s.settings.key_capture, 2);
  // 255 cancels a capture, while 2 above named the slot waiting for its keys.
  app_->update_with(AppMsg::CaptureShortcut{255});
  EXPECT_EQ(s.settings.key_capture, CAPTURE_NONE);
  // Starts a capture just before leaving: closing the page must end it along with the monitor, or
  // a later key press could still be taken as the new key.
  app_->update_with(AppMsg::CapturePttKey{true});
  app_->update_with(AppMsg::SettingsClosed{});
  EXPECT_EQ(s.page, Page::Chat);
  EXPECT_FALSE(s.call.monitor_on);
  EXPECT_EQ(s.settings.key_capture, CAPTURE_NONE);
}

TEST_F(PagesTest, FoldersOpenThroughTheSystemHandler) {
  app_->update_with(AppMsg::OpenLogsFolder{});
  app_->update_with(AppMsg::OpenConfigFolder{});
  // The fixture records what would have been opened, so no file manager starts during the test.
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], (dir_ / "zarnu" / "logs").string());
  // The logs folder has to exist by the time it is opened, even if nothing has been logged yet.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "zarnu" / "logs"));
  EXPECT_EQ(opened_[1], (dir_ / "zarnu").string());
}

TEST_F(PagesTest, LaterHidesTheOfferedVersionUntilANewerOne) {
  update::Manifest offer;
  offer.version = "0.109.0";
  app_->update_with(AppMsg::UpdateChecked{std::optional<update::Manifest>(offer)});
  ASSERT_TRUE(std::holds_alternative<UpdateState::Available>(app_->update.value));
  app_->update_with(AppMsg::UpdateDismissed{});
  EXPECT_TRUE(std::holds_alternative<UpdateState::Dismissed>(app_->update.value));
  // The same version offered again stays hidden, so a repeated check does not bring back what the
  // user put off.
  app_->update_with(AppMsg::UpdateChecked{std::optional<update::Manifest>(offer)});
  EXPECT_TRUE(std::holds_alternative<UpdateState::Dismissed>(app_->update.value));
  // A newer version is a new offer and shows again, although the earlier one was dismissed.
  offer.version = "0.110.0";
  app_->update_with(AppMsg::UpdateChecked{std::optional<update::Manifest>(offer)});
  EXPECT_TRUE(std::holds_alternative<UpdateState::Available>(app_->update.value));
  // Nothing to dismiss while idle.
  app_->update.value = UpdateState::Idle{};
  // With no offer on the table the message must change nothing; in particular it must not leave a
  // dismissed state behind.
  app_->update_with(AppMsg::UpdateDismissed{});
  EXPECT_TRUE(std::holds_alternative<UpdateState::Idle>(app_->update.value));
}

}  // namespace settings_apply_test
}  // namespace
}  // namespace zarnu::app

namespace zarnu::app {
namespace {
namespace settings_apply_test {

TEST(FeedbackForm, TitleAndDescriptionLimitsCountCharactersAfterTrimming) {
  struct Case {
    std::string title;
    std::string body;
    std::optional<std::string> error;
  };
  // The limits are inclusive: 120 characters of title and 4000 of description pass, and one more
  // of either fails with the actual count in the message. The title "  ab  " is six characters
  // long but has two after trimming, so it is too short.
  const std::vector<Case> cases = {
      {"abc", "", std::nullopt},
      {"  ab  ", "", "Give it a title (at least 3 characters)."},
      {"ééé", "", std::nullopt},  // three characters, six bytes
      {std::string(121, 'x'), "", "Title is too long (121 characters, max 120)."},
      {std::string(120, 'x'), std::string(4000, 'y'), std::nullopt},
      {"fine", std::string(4001, 'y'), "Description is too long (4001 characters, max 4000)."},
  };
  for (const Case& c : cases) {
    // Shortened to ten bytes, so that the titles of 120 characters do not flood a failure message.
    SCOPED_TRACE(c.title.substr(0, 10));
    EXPECT_EQ(feedback_form_error(c.title, c.body), c.error);
  }
}

}  // namespace settings_apply_test
}  // namespace
}  // namespace zarnu::app
