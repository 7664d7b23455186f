// The call glue of the main window against a scripted engine: the engine's hand-over and
// the pending commands, refused commands, a failed engine, join and leave with the mesh,
// signalling both ways, link notes, the call summary, and the settings the events write.
#include <gtest/gtest.h>

#include "app/scripted_engine.hpp"
#include "net/ws.hpp"
#include "support/app_fixture.hpp"
#include "support/app_tasks.hpp"
#include "support/log_capture.hpp"

namespace zarnu::app {
namespace {
namespace voice_glue_test {

using std::chrono::seconds;
using test_support::LogCapture;
using test_voice::names;
using test_voice::of_kind;
using test_voice::ScriptedEngine;
namespace c = voice::commands::cmd;
namespace e = voice::commands::event;
namespace client = net::proto::client;
namespace server = net::proto::server;

constexpr UserId ME{1};
constexpr UserId BO{3};
constexpr UserId CY{4};
// Appears in no roster or online list of these tests, so it serves as the user outside the room.
constexpr UserId EVE{9};
constexpr ChannelId LOUNGE{10};

// Feeds the window messages and reads what leaves it on two sides: frames for the server from
// queue_, and commands for the engine from engine_.sender. Reading either side empties it, so a
// check sees just what was issued since the last read, and a result needed twice has to be kept in
// a variable.
class VoiceGlue : public test_app::AppFixture {
 protected:
  // The queue is made here but reaches the window only through online(), so a test starts offline.
  void SetUp() override {
    AppFixture::SetUp();
    queue_ = std::make_shared<net::ws::OutgoingQueue>(64);
  }
  Task send(AppMsg msg) { return app_->update_with(std::move(msg)); }
  template <class E>
  Task link(E event) {
    return send(AppMsg::Link{net::ws::LinkEvent{std::move(event)}});
  }
  Task server_msg(net::proto::ServerMsg msg) {
    return link(net::ws::LinkEvent::Server{std::move(msg)});
  }
  // Connected and "ready" with a voice room.
  void online(bool debug_audio = false, std::vector<net::proto::IceServer> ice = {},
              bool drain = true) {
    // The link has to be up before "ready" arrives, since "ready" may make the window send frames
    // at once.
    link(net::ws::LinkEvent::Connected{net::ws::Sender(queue_)});
    server::Ready r;
    r.ice = std::move(ice);
    r.me = {ME, "me"};
    r.channels = {{LOUNGE, "lounge", ChannelKind::Voice, 0}};
    r.online = {{ME, "me"}, {BO, "bo"}, {CY, "cy"}};
    r.debug_audio = debug_audio;
    server_msg({r});
    // Drops whatever "ready" set off, so that later checks start from an empty queue. A test about
    // those very frames passes drain as false.
    if (drain) frames();
  }
  // The order of the members matters: we call those listed before us, and those after us call us.
  void roster(std::vector<UserId> members) {
    server_msg({server::VoiceRoster{LOUNGE, std::move(members), {}, {}}});
  }
  // In the lounge after `members`, the engine handed over.
  void in_call(std::vector<UserId> before_us) {
    online();
    send(engine_.ready());
    send(AppMsg::JoinVoice{LOUNGE});
    // Putting us last makes us the caller of everyone in before_us: for {BO} the roster is {BO,
    // ME}.
    before_us.push_back(ME);
    roster(before_us);
    // A failed ASSERT returns from this helper alone; the calling test goes on, with neither side
    // drained.
    ASSERT_TRUE(session().call.voice.in_call());
    frames();
    engine_.sender->take();
  }
  // Takes what is queued now without waiting for more.
  std::vector<net::proto::ClientMsg> frames() {
    std::vector<net::proto::ClientMsg> out;
    while (auto m = queue_->try_receive()) out.push_back(std::move(*m));
    return out;
  }
  // Empties the whole queue and discards frames of other kinds, so a second call for another type
  // right after it finds nothing. Use frames() when two kinds matter.
  template <class T>
  std::vector<T> frames_of() {
    std::vector<T> out;
    for (auto& f : frames())
      if (auto* v = std::get_if<T>(&f.value)) out.push_back(*v);
    return out;
  }

  std::shared_ptr<net::ws::OutgoingQueue> queue_;
  ScriptedEngine engine_;
};

TEST_F(VoiceGlue, CommandsIssuedBeforeTheHandOverArriveFirstThenTheEngineSettings) {
  // The ids are deliberately unsorted: they must reach the engine in the stored order, 7 before 3.
  app_->config.relayed_friends = {7, 3};
  send(AppMsg::MuteSet{true});
  send(AppMsg::MicTestSound{});
  EXPECT_EQ(session().call.pending_cmds.size(), 2u);

  send(engine_.ready());
  const auto got = engine_.sender->take();
  // Guards the indexing below: two pending commands, two set-up commands and at least one setting.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0].name(), "SetSilenced");
  EXPECT_EQ(got[1].name(), "TestTone");
  EXPECT_EQ(got[2], (voice::commands::VoiceCmd{c::SetAudioDebug{std::nullopt, false, true}}));
  EXPECT_EQ(got[3], (voice::commands::VoiceCmd{c::SetRememberedRelayed{{UserId{7}, BO}}}));
  // Then every setting, the model's own list.
  std::vector<voice::commands::VoiceCmd> settings;
  // The model returns actions of several kinds; only those that carry an engine command are
  // compared.
  for (auto& a : session().call.voice.settings_commands())
    if (auto* cmd = std::get_if<voice::model::action::Cmd>(&a.value)) settings.push_back(cmd->cmd);
  EXPECT_EQ(std::vector(got.begin() + 4, got.end()), settings);
  EXPECT_TRUE(session().call.pending_cmds.empty());

  // Later commands go straight on; a second hand-over replaces the sender.
  ScriptedEngine second;
  send(second.ready());
  send(AppMsg::MicTestSound{});
  EXPECT_TRUE(engine_.sender->take().empty());
  // The new sender first receives its own set-up commands, so the tone is looked for at the end.
  EXPECT_EQ(names(second.sender->take()).back(), "TestTone");
}

TEST_F(VoiceGlue, RefusedCommandsAreDroppedWithOneLineAndTheNotice) {
  LogCapture log;
  // Without an engine the list holds 1,024 commands; the next one is dropped.
  for (std::size_t i = 0; i < voice::commands::PendingCommands::LIMIT; ++i)
    session().send_voice_cmd(c::TestTone{});
  EXPECT_EQ(log.count("voice engine command dropped"), 0u);
  // This is command 1,025. The ones already waiting stay, and the newest is the one lost.
  session().send_voice_cmd(c::TestTone{});
  EXPECT_EQ(log.count("voice engine command dropped"), 1u);
  EXPECT_TRUE(log.contains("error=pending list full"));
  EXPECT_EQ(session().call.voice.voice_notice(), "Voice engine is not responding.");

  const struct {
    voice::commands::SendError error;
    const char* text;
  } cases[] = {{voice::commands::SendError::Full, "queue full"},
               {voice::commands::SendError::Closed, "queue closed"}};
  send(engine_.ready());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    // Cleared for each case, or the notice left by the previous refusal would satisfy the check
    // below.
    session().call.voice.set_voice_notice(std::nullopt);
    engine_.sender->refuse(k.error);
    // The capture keeps adding up over the whole test, so each case compares against its own
    // starting count.
    const std::size_t before = log.count("voice engine command dropped");
    send(AppMsg::MicTestSound{});
    EXPECT_EQ(log.count("voice engine command dropped") - before, 1u);
    EXPECT_TRUE(log.contains(std::string("error=") + k.text));
    EXPECT_EQ(session().call.voice.voice_notice(), "Voice engine is not responding.");
  }
  // Taken again once the queue has room; nothing was kept.
  engine_.sender->refuse(std::nullopt);
  // Clears away what the hand-over delivered. If a refused tone had been kept for later, it would
  // then show up as a second entry in the final check.
  engine_.sender->take();
  send(AppMsg::MicTestSound{});
  EXPECT_EQ(names(engine_.sender->take()), (std::vector<std::string_view>{"TestTone"}));
}

TEST_F(VoiceGlue, AFailedEngineShowsItsReasonAndFilesOneVoiceReport) {
  LogCapture log;
  // Leaves one command waiting, to show at the end that a failed engine does not clear the list.
  send(AppMsg::MuteSet{true});
  // The task is kept because the report is a job inside it, which is counted after the notice has
  // been checked.
  const Task first = send(ScriptedEngine::failed("force_relay needs a TURN server"));
  EXPECT_EQ(session().call.voice.voice_notice(),
            "Voice engine failed: force_relay needs a TURN server");
  EXPECT_EQ(test_tasks::blocking_jobs(first), 1u);
  EXPECT_TRUE(log.contains("error report context=voice"));
  // The same failure again passes no gate; the commands keep waiting.
  EXPECT_EQ(
      test_tasks::blocking_jobs(send(ScriptedEngine::failed("force_relay needs a TURN server"))),
      0u);
  EXPECT_EQ(session().call.pending_cmds.size(), 1u);
}

TEST_F(VoiceGlue, JoiningNeedsTheLinkAndTheLaterMemberCalls) {
  // The engine is ready first, so the refusal that follows can only come from the missing link.
  send(engine_.ready());
  engine_.sender->take();
  send(AppMsg::JoinVoice{LOUNGE});
  EXPECT_EQ(session().chat.composer_notice, "Offline: cannot join voice.");
  EXPECT_TRUE(session().call.voice.is_idle());

  online();
  send(AppMsg::JoinVoice{LOUNGE});
  const auto joins = frames_of<client::VoiceJoin>();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].channel_id, LOUNGE);
  // The room: bo first, then us, then cy. We call bo; cy calls us.
  roster({BO, ME, CY});
  // Taken once into a variable, because the calls and the audio opening are both checked from the
  // same batch.
  const auto got = engine_.sender->take();
  EXPECT_EQ(of_kind<c::Call>(got), (std::vector<c::Call>{{BO}}));
  EXPECT_EQ(of_kind<c::OpenCallAudio>(got).size(), 1u) << "with the session's devices";
  EXPECT_EQ(of_kind<c::OpenCallAudio>(got)[0].devices, session().call.device_choice);
  ASSERT_NE(session().call.voice.link(CY), nullptr);
  EXPECT_TRUE(session().call.voice.link(CY)->they_call);
}

TEST_F(VoiceGlue, SignallingGoesBothWaysAndOffersFromOutsideTheRoomGetNoAnswer) {
  in_call({BO});
  LogCapture log;
  // Ours to the server.
  send(ScriptedEngine::event(e::Signal{{client::RtcOffer{BO, "v=0 ours"}}}));
  // The engine wraps a ready-made client frame in its event, and the window passes it on
  // unchanged.
  EXPECT_EQ(frames_of<client::RtcOffer>(), (std::vector<client::RtcOffer>{{BO, "v=0 ours"}}));
  // Theirs to the engine: an answer from bo, an offer from someone outside the room.
  server_msg({server::RtcAnswer{BO, "v=0 theirs"}});
  server_msg({server::RtcOffer{EVE, "v=0 eve"}});
  // Both messages came from the server, but just the one from a member of the room reaches the
  // engine.
  const auto got = engine_.sender->take();
  EXPECT_EQ(of_kind<c::RemoteAnswer>(got).size(), 1u);
  EXPECT_TRUE(of_kind<c::RemoteOffer>(got).empty());
  EXPECT_TRUE(log.contains("offer from outside the room; ignored from=9"));
  EXPECT_TRUE(frames().empty());

  // Offline, our frame is dropped and the model still sees the event.
  link(net::ws::LinkEvent::Disconnected{"gone", seconds(1)});
  // The frame has nowhere to go once the link is down, and it is logged and dropped, not queued
  // for the next connection.
  send(ScriptedEngine::event(e::Signal{{client::RtcIce{BO, "{}"}}}));
  EXPECT_TRUE(log.contains("offline; voice frame dropped"));
}

TEST_F(VoiceGlue, AMuteReachesTheEngineAndTheRoom) {
  in_call({BO});
  // One press has two effects: the engine stops sending our voice, and the room is told of the new
  // state.
  send(AppMsg::MuteSet{true});
  EXPECT_EQ(of_kind<c::SetSilenced>(engine_.sender->take()), (std::vector<c::SetSilenced>{{true}}));
  EXPECT_EQ(frames_of<client::VoiceState>(), (std::vector<client::VoiceState>{{true, false}}));
}

TEST_F(VoiceGlue, LinkNotesAreLoggedAndLeavingLogsTheCallSummary) {
  in_call({BO});
  LogCapture log;
  send(ScriptedEngine::event(e::LinkState{BO, voice::commands::LinkPhase::Connected}));
  auto stats = std::make_shared<voice::commands::LinkStats>();
  stats->user = BO;
  // The summary takes its figures from the last statistics the engine sent: 100 pushed and none
  // lost gives "received 100, lost 0 (0.0 %)".
  stats->counters[voice::commands::LinkStats::PUSHED] = 100;
  send(ScriptedEngine::event(e::LinkStatsEvent{stats}));
  // The clock moves by hand, and the logged times follow from it: the link drops after 5 s, is
  // back 2 s later ("2.0 s"), and the call ends 3 s after that, 10 s in total.
  now_ += seconds(5);
  send(ScriptedEngine::event(e::LinkState{BO, voice::commands::LinkPhase::Dropped}));
  EXPECT_EQ(log.count("voice link lost: "), 1u);
  EXPECT_TRUE(log.contains("user=3"));
  now_ += seconds(2);
  send(ScriptedEngine::event(e::LinkState{BO, voice::commands::LinkPhase::Connected}));
  EXPECT_EQ(log.count("voice link back after 2.0 s"), 1u);

  now_ += seconds(3);
  send(AppMsg::LeaveVoice{});
  EXPECT_EQ(frames_of<client::VoiceLeave>().size(), 1u);
  // The presence of both commands is checked, not their order.
  const auto got = names(engine_.sender->take());
  EXPECT_NE(std::ranges::find(got, "HangUpAll"), got.end());
  EXPECT_NE(std::ranges::find(got, "CloseCallAudio"), got.end());
  EXPECT_TRUE(session().call.voice.is_idle());
  // A ten-second call is never filed.
  EXPECT_EQ(log.count("call summary:"), 1u);
  EXPECT_TRUE(log.contains("call 10 s, 1 friend"));
  EXPECT_TRUE(log.contains("  bo: received 100, lost 0 (0.0 %)"));
  EXPECT_TRUE(log.contains("file=false"));
  // A later tick finds no summary left to log.
  send(AppMsg::TrayTick{});
  EXPECT_EQ(log.count("call summary:"), 1u) << "taken once";
}

TEST_F(VoiceGlue, RememberedRelayedIsSavedOnlyWhenItChanges) {
  send(engine_.ready());
  LogCapture log;
  // The cases build on each other, as each list is compared with the one saved before it. Order
  // counts, so {CY, BO} after {BO, CY} is a change, and an empty list is saved too.
  const struct {
    std::vector<UserId> friends;
    bool saved;
  } cases[] = {{{BO, CY}, true}, {{BO, CY}, false}, {{CY, BO}, true}, {{}, true}};
  for (const auto& k : cases) {
    const std::size_t before = log.count("friends remembered as relayed");
    send(ScriptedEngine::event(e::RememberedRelayed{k.friends}));
    EXPECT_EQ(log.count("friends remembered as relayed") - before, k.saved ? 1u : 0u);
    std::vector<std::int64_t> ids;
    for (UserId u : k.friends) ids.push_back(u.value);
    // Checked for the unsaved case as well: the stored list must still match the engine's.
    EXPECT_EQ(stored().relayed_friends, ids);
  }
}

TEST_F(VoiceGlue, AudioDebugRecordingsNeedTheServerAndTheDailyQuota) {
  LogCapture log;
  auto recording = std::make_shared<voice::commands::DebugRecording>();
  recording->wav = std::vector<std::uint8_t>(44, 0);
  recording->sidecar = {'{', '}'};
  recording->reason = voice::commands::DebugReason::HeardEcho;
  // Sends the same recording each time; the quota counts recordings sent, not different ones.
  const auto written = [&] { return send(ScriptedEngine::event(e::AudioDebugWritten{recording})); };

  online(false);
  // A recording kept back for this reason uses up none of the quota: five still go out below.
  EXPECT_EQ(test_tasks::blocking_jobs(written()), 0u);
  EXPECT_TRUE(log.contains("audio debug recording kept back: this server does not take them"));

  online(true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(test_tasks::blocking_jobs(written()), 1u) << i;
  EXPECT_EQ(log.count("sending an audio debug recording reason=heard-echo"), 5u);
  // No upload has answered at this point, yet the count is already stored, so a restart in between
  // cannot win extra uploads.
  EXPECT_EQ(stored().debug_uploads_today.count, 5u) << "counted before the upload";
  EXPECT_EQ(test_tasks::blocking_jobs(written()), 0u);
  EXPECT_TRUE(log.contains("audio debug recording not sent: today's are used up"));
}

TEST_F(VoiceGlue, AudioEventsKeepTheDeviceStateAndReportAFailure) {
  send(engine_.ready());
  send(ScriptedEngine::event(e::MicMeter{-20.0f, 0.7f, 3.0f}));
  ASSERT_TRUE(session().call.mic_meter);
  // A failure both stops the audio and keeps its reason; the next start has to clear that reason,
  // or an old error would stand beside running audio.
  send(ScriptedEngine::event(e::AudioFailed{"no such device"}));
  EXPECT_FALSE(session().call.audio_running);
  EXPECT_EQ(session().call.audio_error, "no such device");
  send(ScriptedEngine::event(e::AudioStarted{{"pulse"}}));
  EXPECT_TRUE(session().call.audio_running);
  EXPECT_FALSE(session().call.audio_error);
  send(ScriptedEngine::event(e::AudioStopped{}));
  EXPECT_FALSE(session().call.audio_running);
  // The reading goes with the audio, so no old level is left standing.
  EXPECT_FALSE(session().call.mic_meter);
}

TEST_F(VoiceGlue, IHearEchoOnlyInACall) {
  app_->config.audio.debug_mode = true;
  send(engine_.ready());
  engine_.sender->take();
  // Outside a call there is nothing to save, and the press passes without a notice even with debug
  // mode on.
  send(AppMsg::IHearEcho{});
  EXPECT_FALSE(session().chat.composer_notice);
  in_call({BO});
  engine_.sender->take();
  send(AppMsg::IHearEcho{});
  EXPECT_EQ(of_kind<c::SaveAudioDebug>(engine_.sender->take()),
            (std::vector<c::SaveAudioDebug>{{voice::commands::DebugReason::HeardEcho}}));
  EXPECT_EQ(session().chat.composer_notice,
            "Thanks: friends who have audio debug mode on send what their microphone heard.");
}

TEST_F(VoiceGlue, IHearEchoThatCannotReachTheServerSaysSoInsteadOfThanking) {
  send(engine_.ready());
  in_call({BO});
  // Set after in_call, whose "ready" says that the server takes no debug audio.
  session().server_debug_audio = true;
  send(AppMsg::IHearEcho{});
  EXPECT_EQ(frames_of<net::proto::client::EchoHeard>().size(), 1u);
  // The window still believes it is connected, so the failure comes from the send itself and its
  // text ends up in the notice.
  queue_->close_receiving();
  send(AppMsg::IHearEcho{});
  EXPECT_EQ(session().chat.composer_notice, "Could not send: send failed because receiver is gone");
}

// With relay forced and no TURN server of the user's own, the engine would only fail before
// "ready" brings the server's: it starts once the list is there.
TEST_F(VoiceGlue, ForcedRelayStartsTheEngineOnlyWithTheServersList) {
  // Builds the subscription afresh on each call, so it reflects the state at that moment. The
  // engine is recognised by the start of its source's key.
  const auto engine_subscribed = [&] {
    return std::ranges::any_of(app_->subscription().sources(), [](const auto& source) {
      return source->key().data.starts_with("voice ");
    });
  };
  EXPECT_TRUE(engine_subscribed());
  // The flag is held both in the settings and in the configuration in use, and the two are kept in
  // step here.
  session().call.ice_settings.force_relay = true;
  session().call.ice_config.force_relay = true;
  EXPECT_FALSE(engine_subscribed());
  online(false, {{{"turn:turn.example.test:3478"}, "u", "p"}});
  ASSERT_TRUE(session().call.ice_config.turn);
  EXPECT_TRUE(engine_subscribed());
  // A server that offers no TURN server lets the engine start and say why it cannot.
  session().call.ice_config.turn.reset();
  // Relay is forced and TURN is missing, exactly as when the engine was held back above. The
  // difference is that "ready" has now arrived, so waiting longer would bring nothing.
  EXPECT_TRUE(engine_subscribed());
}

TEST_F(VoiceGlue, TheServersIceServersStartAnEngineOfTheirOwn) {
  LogCapture log;
  send(engine_.ready());
  // The first engine was started without this list, so a new one has to take its place.
  online(false, {{{"stun:stun.example.test:3478"}, std::nullopt, std::nullopt}});
  EXPECT_EQ(log.count("using the server's ICE servers"), 1u);
  EXPECT_EQ(session().call.ice_config.stun.front(), "stun:stun.example.test:3478");
  // The old engine's sender is gone; commands wait for the new one.
  EXPECT_FALSE(session().call.voice_sender);
  // Removes what the first engine got at its hand-over, so that the next check would catch a
  // command still sent to it.
  engine_.sender->take();
  send(AppMsg::MicTestSound{});
  EXPECT_TRUE(engine_.sender->take().empty());
  EXPECT_EQ(session().call.pending_cmds.size(), 1u);
  // The same list again changes nothing.
  ScriptedEngine second;
  send(second.ready());
  // This is what a reconnect looks like: the link comes up and "ready" repeats its list.
  // Restarting the engine then would cut it off for no gain, so the sender must survive.
  online(false, {{{"stun:stun.example.test:3478"}, std::nullopt, std::nullopt}});
  EXPECT_EQ(log.count("using the server's ICE servers"), 1u);
  EXPECT_TRUE(session().call.voice_sender);
}

TEST_F(VoiceGlue, ARejoinNoteJoinsAtTheFirstReadyWithItsMute) {
  // The note names the same user as the "ready" that follows, and its channel is the room in that
  // list.
  app_->rejoin_note = update::RejoinNote{ME, LOUNGE, true, false};
  send(engine_.ready());
  // The frames sent at "ready" are what this test is about, so they are not drained.
  online(false, {}, false);
  EXPECT_TRUE(session().call.voice.audio().muted);
  EXPECT_EQ(session().call.voice.channel(), LOUNGE);
  EXPECT_FALSE(app_->rejoin_note) << "taken by the first ready";
  const auto sent = frames();
  // Exactly two frames, with the join ahead of the mute, because the state describes us in the
  // room being joined.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (net::proto::ClientMsg{client::VoiceJoin{LOUNGE, false}}));
  EXPECT_EQ(sent[1], (net::proto::ClientMsg{client::VoiceState{true, false}}));
}

TEST_F(VoiceGlue, ALinkLostWithTheServerIsOurSide) {
  in_call({BO});
  LogCapture log;
  send(ScriptedEngine::event(e::LinkState{BO, voice::commands::LinkPhase::Connected}));
  // The server's link goes one second before bo's. Two links lost so close together point to our
  // own connection, so the loss is not put down to bo.
  link(net::ws::LinkEvent::Disconnected{"connection reset", seconds(1)});
  now_ += seconds(1);
  send(ScriptedEngine::event(e::LinkState{BO, voice::commands::LinkPhase::Dropped}));
  EXPECT_TRUE(log.contains("why=our_side"));
}

}  // namespace voice_glue_test
}  // namespace
}  // namespace zarnu::app
