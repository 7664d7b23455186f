// Join and leave, the settings commands, the setters and the silenced rule.
#include <cmath>

#include "model_fixture.hpp"

namespace zarnu::voice::model::testing {
namespace {

// The audio opens before the join is sent, and both it and the summary are already open while the
// model is still joining, before a roster has arrived.
TEST(VoiceModelJoin, FirstJoinOpensAudioAndSendsJoin) {
  VoiceModel m;
  EXPECT_EQ(describe(m.join(chan(10), T0)), (Texts{"open", "voice_join(10)"}));
  EXPECT_TRUE(m.call_audio_open());
  EXPECT_TRUE(std::holds_alternative<state::Joining>(m.state()));
  EXPECT_TRUE(m.summary().is_open());
  // The same channel again, while joining or in the call: nothing at all.
  EXPECT_TRUE(m.join(chan(10), at(1)).empty());
  m.apply_server_msg(ready(1), at(1));
  // A roster with nobody but us is enough to be in the call.
  m.apply_server_msg(roster(10, {1}), at(1));
  EXPECT_TRUE(m.in_call());
  EXPECT_TRUE(m.join(chan(10), at(2)).empty());
}

TEST(VoiceModelJoin, AnotherChannelHangsUpAndClosesThePreviousSummary) {
  Call call(2, {1, 2});
  // A mute or deafen set earlier is sent again with the join to the new channel, as the
  // voice_state(0,1) below shows.
  call.model.set_deafened(true);
  const auto out = call.model.join(chan(11), at(30));
  // The audio stays open: no second open action.
  EXPECT_EQ(describe(out), (Texts{"HangUpAll", "voice_join(11)", "voice_state(0,1)"}));
  EXPECT_TRUE(std::holds_alternative<state::Joining>(call.model.state()));
  EXPECT_EQ(call.model.link(uid(1)), nullptr);
  const auto finished = call.model.take_finished_summary();
  ASSERT_TRUE(finished);
  // Runs from the first join at T0 to the join of the other channel at 30 s. Taking the summary
  // also removes it, so the second take finds none.
  EXPECT_EQ(finished->length, std::chrono::seconds(30));
  EXPECT_FALSE(call.model.take_finished_summary());
}

TEST(VoiceModelJoin, MutedJoinSendsVoiceState) {
  VoiceModel m;
  m.set_muted(true);
  // Unlike the plain first join, this one adds a voice_state because there is a mute to report.
  EXPECT_EQ(describe(m.join(chan(10), T0)), (Texts{"open", "voice_join(10)", "voice_state(1,0)"}));
}

TEST(VoiceModelLeave, Paths) {
  VoiceModel idle;
  EXPECT_TRUE(idle.leave(T0).empty());

  VoiceModel joining;
  joining.join(chan(10), T0);
  // Leaving before the roster came yields the same three actions as leaving a running call.
  EXPECT_EQ(describe(joining.leave(at(1))), (Texts{"voice_leave", "HangUpAll", "close"}));
  EXPECT_TRUE(joining.is_idle());
  EXPECT_FALSE(joining.call_audio_open());

  Call call(2, {1, 2});
  // Sets our speaking state and an echo report first, so that the checks after leave() have
  // something to see cleared.
  call.model.apply_event({ev::Speaking{.who = std::nullopt, .speaking = true}}, at(1));
  call.model.apply_server_msg({server::EchoBlamed{uid(1)}}, at(1));
  EXPECT_EQ(describe(call.model.leave(at(5))), (Texts{"voice_leave", "HangUpAll", "close"}));
  EXPECT_FALSE(call.model.we_speak());
  EXPECT_FALSE(call.model.echo_heard_at());
  EXPECT_TRUE(call.model.speech_starts().ring().empty());
  EXPECT_TRUE(call.model.take_finished_summary());
  // The audio closed once; a second join opens it again.
  EXPECT_EQ(describe(call.model.join(chan(10), at(6))), (Texts{"open", "voice_join(10)"}));
}

// Covers the conversions from stored settings to engine values. Friend gains come out sorted by
// id, one command per friend, even though they are built from two separate lists.
TEST(VoiceModelSettings, FullListInOrder) {
  config::AudioValues a;
  a.denoise = false;
  a.compressor = config::CompressorMode::Strong;
  a.leveling = config::LevelingMode::Gentle;
  a.send = SendMode::VoiceActivity;
  a.vad_sensitivity = 0.5f;
  // The engine gets frames of 10 ms, so 250 ms become 25.
  a.vad_hold_ms = 250.0f;
  // Above the upper limit; SetJitter carries 20.
  a.jitter.fixed_frames = 25;
  // Gains are squared before they are sent: 1.5 becomes 2.25.
  a.input_gain = 1.5f;
  a.output_gain = 2.0f;
  // The boost multiplies the squared output gain: 2.0 squared is 4, and 12 dB is a factor of
  // 10^(12/20), about 3.981, which gives 15.92.
  a.boost_db = 12.0f;
  a.sounds = false;
  a.friend_volumes = {{5, 0.5f}, {3, 2.0f}};
  // Friend 4 has no stored volume and still gets a gain of 0. Friend 5 has one of 0.5, but the
  // mute wins.
  a.muted_friends = {4, 5};
  a.friend_leveling = {{7, config::LevelingMode::Firm}};
  VoiceModel m(a);
  EXPECT_EQ(describe(m.settings_commands()),
            (Texts{"SetDenoise(0)", "SetAgc(1)", "SetCompressor(2)", "SetEchoGuard(1)",
                   "SetNormalize(1)", "SetLeveling(1)", "SetTuning", "SetVad(1,0.5,25)",
                   "SetJitter(1,20)", "SetInputGain(2.25)", "SetOutputGain(15.92)",
                   "SetSoundsVolume(0)", "SetDeafened(0)", "SetSilenced(0)", "SetFriendGain(3,4)",
                   "SetFriendGain(4,0)", "SetFriendGain(5,0)", "SetFriendLeveling(7,2)"}));
}

// We are silenced while muted or deafened, so clearing one of them does not lift the silence as
// long as the other holds. SetSilenced is sent with each set call here even when its value stays
// the same.
TEST(VoiceModelSettings, MuteAndDeafen) {
  VoiceModel m;
  // Outside a voice channel: no voice_state.
  EXPECT_EQ(describe(m.set_muted(true)), (Texts{"SetSilenced(1)"}));
  m.set_muted(false);
  m.join(chan(10), T0);
  // Joining is enough for the voice_state to be sent; no roster has arrived yet.
  EXPECT_EQ(describe(m.set_muted(true)), (Texts{"SetSilenced(1)", "voice_state(1,0)"}));
  EXPECT_EQ(describe(m.set_deafened(true)),
            (Texts{"SetDeafened(1)", "SetSilenced(1)", "voice_state(1,1)"}));
  // Toggling mute while deafened does nothing; set_muted(false) keeps the silence.
  EXPECT_TRUE(m.toggle_mute().empty());
  EXPECT_EQ(describe(m.set_muted(false)), (Texts{"SetSilenced(1)", "voice_state(0,1)"}));
  EXPECT_EQ(describe(m.set_deafened(false)),
            (Texts{"SetDeafened(0)", "SetSilenced(0)", "voice_state(0,0)"}));
  EXPECT_EQ(describe(m.toggle_mute()), (Texts{"SetSilenced(1)", "voice_state(1,0)"}));
}

// Push to talk is silent unless the key is held, push to mute is silent while it is held. The key
// yields an action only when the resulting silence changes.
TEST(VoiceModelSettings, SendModesAndThePushKey) {
  VoiceModel m;
  EXPECT_TRUE(m.push_hook_live());  // the key starts ready
  EXPECT_EQ(describe(m.set_send_mode(SendMode::PushToTalk)),
            (Texts{"SetVad(0,0,0)", "SetSilenced(1)"}));
  EXPECT_EQ(describe(m.set_push_held(true)), (Texts{"SetSilenced(0)"}));
  EXPECT_TRUE(m.set_push_held(true).empty());
  EXPECT_EQ(describe(m.set_push_held(false)), (Texts{"SetSilenced(1)"}));
  EXPECT_EQ(describe(m.set_send_mode(SendMode::PushToMute)),
            (Texts{"SetVad(1,0.6,30)", "SetSilenced(0)"}));
  EXPECT_EQ(describe(m.set_push_held(true)), (Texts{"SetSilenced(1)"}));
  // The hook stops: the key can no longer silence, and a held key is forgotten.
  EXPECT_EQ(describe(m.set_push_ready(false)), (Texts{"SetSilenced(0)"}));
  EXPECT_FALSE(m.push_held());
  // A press while the hook is down is not remembered either, or push to mute would go silent when
  // the hook returns on the next line.
  EXPECT_TRUE(m.set_push_held(true).empty());
  EXPECT_TRUE(m.set_push_ready(true).empty());  // held forgotten: push to mute stays open
  // Muted: the key changes nothing and the mode change yields only SetVad.
  m.set_muted(true);
  EXPECT_TRUE(m.set_push_held(true).empty());
  EXPECT_EQ(describe(m.set_send_mode(SendMode::PushToTalk)), (Texts{"SetVad(0,0,0)"}));
  // SetVad goes out on each mode change, even with the same values as before. SetSilenced is
  // absent because the mute keeps us silent in either mode.
  EXPECT_EQ(describe(m.set_send_mode(SendMode::Always)), (Texts{"SetVad(0,0,0)"}));
}

// The hold is limited to 0 to 1000 ms and rounded to frames of 10 ms: 4 ms gives 0, 5 ms gives 1,
// and 5000 ms gives 100. Sensitivity stays within 0.1 and 0.95. NaN falls back to 0.6 and 30
// frames, since comparing against limits cannot catch it.
TEST(VoiceModelSettings, VadHoldFrames) {
  struct Case {
    float sensitivity, hold_ms;
    std::string expected;
  };
  const Case cases[] = {{0.5f, 1000.0f, "SetVad(1,0.5,100)"}, {0.5f, 4.0f, "SetVad(1,0.5,0)"},
                        {0.5f, 5.0f, "SetVad(1,0.5,1)"},      {0.01f, 5000.0f, "SetVad(1,0.1,100)"},
                        {2.0f, -3.0f, "SetVad(1,0.95,0)"},    {NAN, NAN, "SetVad(1,0.6,30)"}};
  VoiceModel m;
  // Needed first, as SetVad carries only zeros in a mode that does not use voice activity.
  m.set_send_mode(SendMode::VoiceActivity);
  for (const auto& c : cases)
    EXPECT_EQ(describe(m.set_vad(c.sensitivity, c.hold_ms)), (Texts{c.expected}))
        << c.sensitivity << " " << c.hold_ms;
}

TEST(VoiceModelSettings, ClampedValues) {
  VoiceModel m;
  EXPECT_EQ(describe(m.set_jitter(true, 0)), (Texts{"SetJitter(1,1)"}));
  EXPECT_EQ(describe(m.set_jitter(true, 25)), (Texts{"SetJitter(1,20)"}));
  // Without a fixed buffer the frame count has no meaning, and 0 is sent in place of the 7.
  EXPECT_EQ(describe(m.set_jitter(false, 7)), (Texts{"SetJitter(0,0)"}));
  EXPECT_EQ(describe(m.set_input_gain(3.0f)), (Texts{"SetInputGain(4)"}));
  // The limited slider value is stored, not its square: 3 becomes 2, and the engine gets 4.
  EXPECT_EQ(m.audio().input_gain, 2.0f);
  m.set_boost(6.0f);
  EXPECT_EQ(describe(m.set_output_gain(1.0f)), (Texts{"SetOutputGain(1.995)"}));
  // Limited to 12 dB, a factor of about 3.981; a full 20 dB would have given 10.
  EXPECT_EQ(describe(m.set_boost(20.0f)), (Texts{"SetOutputGain(3.981)"}));
  EXPECT_EQ(describe(m.set_sounds_volume(NAN)), (Texts{"SetSoundsVolume(1)"}));
  EXPECT_EQ(describe(m.set_sounds_volume(0.25f)), (Texts{"SetSoundsVolume(0.25)"}));
  EXPECT_EQ(describe(m.set_sounds(false)), (Texts{"SetSoundsVolume(0)"}));
  // A volume set while sounds are off is stored but sent as 0, and comes into force when they are
  // switched on again. This volume is sent as it is, not squared.
  EXPECT_EQ(describe(m.set_sounds_volume(0.5f)), (Texts{"SetSoundsVolume(0)"}));
  EXPECT_EQ(describe(m.set_sounds(true)), (Texts{"SetSoundsVolume(0.5)"}));

  config::Tuning t;
  t.target_dbfs = NAN;
  t.speak_hold_ms = 5000.0f;
  const auto out = m.set_tuning(t);
  ASSERT_EQ(out.size(), 1u);
  const auto& sent = std::get<c::SetTuning>(std::get<action::Cmd>(out[0].value).cmd.value);
  EXPECT_EQ(sent.tuning.target_dbfs, -20.0f);
  EXPECT_EQ(sent.tuning.speak_hold_ms, 1000.0f);
  // The model keeps the corrected values, the same ones it sent. A NaN left in either would make
  // this comparison fail, since NaN is not equal to itself.
  EXPECT_EQ(m.audio().tuning, sent.tuning);
}

TEST(VoiceModelSettings, FriendVolumesMutesAndLeveling) {
  VoiceModel m;
  EXPECT_EQ(describe(m.set_friend_volume(uid(3), 0.5f)), (Texts{"SetFriendGain(3,0.25)"}));
  EXPECT_EQ(m.friend_volume(uid(3)), 0.5f);
  EXPECT_EQ(describe(m.set_friend_volume(uid(3), 1.0f)), (Texts{"SetFriendGain(3,1)"}));
  // A volume of 1 is the default, so its entry is removed rather than stored.
  EXPECT_FALSE(m.audio().friend_volumes.contains(3));
  EXPECT_EQ(describe(m.set_friend_volume(uid(3), 5.0f)), (Texts{"SetFriendGain(3,4)"}));
  EXPECT_EQ(describe(m.set_friend_muted(uid(3), true)), (Texts{"SetFriendGain(3,0)"}));
  // While the friend is muted the new volume is only stored. Lifting the mute two lines down sends
  // its square, 2.25.
  EXPECT_EQ(describe(m.set_friend_volume(uid(3), 1.5f)), (Texts{"SetFriendGain(3,0)"}));
  EXPECT_TRUE(m.is_muted_for_me(uid(3)));
  EXPECT_EQ(describe(m.set_friend_muted(uid(3), false)), (Texts{"SetFriendGain(3,2.25)"}));

  EXPECT_EQ(describe(m.set_friend_leveling(uid(4), 2)), (Texts{"SetFriendLeveling(4,2)"}));
  EXPECT_EQ(m.leveling_for(uid(4)), config::LevelingMode::Firm);
  // Not a known mode, so the call is ignored and the earlier choice stays.
  EXPECT_TRUE(m.set_friend_leveling(uid(4), 9).empty());
  EXPECT_EQ(m.leveling_for(uid(4)), config::LevelingMode::Firm);
  m.set_leveling(config::LevelingMode::Gentle);
  // 255 drops the friend's own choice, and the general leveling mode applies again.
  EXPECT_EQ(describe(m.set_friend_leveling(uid(4), 255)), (Texts{"SetFriendLeveling(4,255)"}));
  EXPECT_EQ(m.leveling_for(uid(4)), config::LevelingMode::Gentle);
}

// A wrapped command keeps its own number as the action's tag, while sends and the audio actions
// use numbers from 40 up. Anything that shifts these numbers fails here.
TEST(VoiceModelActions, TagsShareTheCommandSpace) {
  EXPECT_EQ(cmd(c::Call{uid(1)}).tag(), 9);
  EXPECT_EQ(cmd(c::HangUpAll{}).tag(), 15);
  EXPECT_EQ(cmd(c::SetJitter{}).tag(), 30);
  EXPECT_EQ(cmd(c::SetSoundsVolume{}).tag(), 35);
  EXPECT_EQ(send({net::proto::client::VoiceLeave{}}).tag(), 40);
  EXPECT_EQ(VoiceAction{action::OpenCallAudio{}}.tag(), 42);
  EXPECT_EQ(VoiceAction{action::CloseCallAudio{}}.tag(), 43);
}

}  // namespace
}  // namespace zarnu::voice::model::testing
