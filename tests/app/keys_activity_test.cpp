// The global keys' reports, the shared game activity and its 9.5 s spacing, audio debug
// requests, the repaint nudge of the window style, and a new avatar from the profile page.
#include <gtest/gtest.h>

#include "app/activity_reporter.hpp"
#include "app/scripted_engine.hpp"
#include "net/ws.hpp"
#include "support/app_fixture.hpp"
#include "support/app_tasks.hpp"
#include "support/log_capture.hpp"

namespace zarnu::app {
namespace {
namespace keys_activity_test {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using test_support::LogCapture;
namespace client = net::proto::client;
namespace server = net::proto::server;

constexpr config::KeyBinding F8{config::KeyBinding::Key{0x77}};

// A frame without a name says that the game has ended, while no frame at all says that nothing was
// sent. Both would come back as nullopt, so the EXPECT fails the test when the frame itself is
// missing.
std::optional<std::string> frame_name(const std::optional<net::proto::ClientMsg>& frame) {
  EXPECT_TRUE(frame.has_value());
  if (!frame) return std::nullopt;
  return std::get<client::Activity>(frame->value).name;
}

// ---- the reporter on its own ----

TEST(ActivityReporterRule, ChangesAreSpacedAndNotKept) {
  // Frames flow once sharing is on and the server's ready has shown that it handles activities.
  ActivityReporter r;
  r.sharing = true;
  r.on_ready(true);
  const Clock::time_point t0{seconds(100)};
  EXPECT_EQ(frame_name(r.decide("Chess", t0)), "Chess");
  // The spacing has long passed at 20 s, so it is the unchanged name that holds this back.
  EXPECT_FALSE(r.decide("Chess", t0 + seconds(20)));  // unchanged
  // A different game 5 s later waits; the same detection just short of 9.5 s still does.
  EXPECT_FALSE(r.decide("Go", t0 + seconds(5)));
  // The 9.5 s run from the last frame sent, at t0; the refused attempt at 5 s does not start them
  // again. A refused change is not queued either, so "Go" goes out at 9500 ms because it is
  // detected once more.
  EXPECT_FALSE(r.decide("Go", t0 + milliseconds(9499)));
  EXPECT_EQ(frame_name(r.decide("Go", t0 + milliseconds(9500))), "Go");
  // No game any more: a frame with no name.
  EXPECT_EQ(frame_name(r.decide(std::nullopt, t0 + seconds(30))), std::nullopt);
  // The end of the game was already reported, and repeating it is no change.
  EXPECT_FALSE(r.decide(std::nullopt, t0 + seconds(60)));
}

TEST(ActivityReporterRule, SwitchingOffClearsOnlyWhatWasShared) {
  const Clock::time_point t0{seconds(100)};
  ActivityReporter r;
  r.sharing = true;
  r.on_ready(true);
  // There is no shared name for the server to forget, so no frame is needed.
  EXPECT_FALSE(r.set_sharing(false, t0));  // nothing shared yet
  r.set_sharing(true, t0);
  r.decide("Chess", t0);
  // The clearing frame goes out one second after "Chess": switching off does not wait for the
  // spacing, so the name is not left standing.
  EXPECT_EQ(frame_name(r.set_sharing(false, t0 + seconds(1))), std::nullopt);
  EXPECT_FALSE(r.decide("Chess", t0 + seconds(60)));  // off: nothing more

  // A "ready" without activities, a refusal and a lost link each stop the frames.
  struct Case {
    const char* name;
    std::function<void(ActivityReporter&)> act;
  };
  const Case cases[] = {
      {"ready without activities", [](ActivityReporter& a) { a.on_ready(false); }},
      {"refused", [](ActivityReporter& a) { a.refused(); }},
      {"link lost", [](ActivityReporter& a) { a.link_lost(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reporter for each case, brought to the active state first, so that the case's own
    // step is what stops it.
    ActivityReporter a;
    a.sharing = true;
    a.on_ready(true);
    c.act(a);
    EXPECT_FALSE(a.active());
    EXPECT_FALSE(a.decide("Chess", t0));
  }
}

// ---- the main window ----

class KeysAndActivity : public test_app::AppFixture {
 protected:
  // The base class goes first because session() is used right after it. The link and voice senders
  // are then put in by hand, so the tests can read outgoing frames from queue_ and voice commands
  // from engine_ without a real connection.
  void SetUp() override {
    AppFixture::SetUp();
    queue_ = std::make_shared<net::ws::OutgoingQueue>(16);
    session().link_sender.emplace(queue_);
    session().install_voice_sender(engine_.sender);
  }
  Task send(AppMsg msg) { return app_->update_with(std::move(msg)); }
  template <class E>
  Task hotkey(E e) {
    return send(AppMsg::Hotkey{HotkeyEvent{std::move(e)}});
  }
  void change_mode(config::SendMode mode) {
    send(AppMsg::SettingChanged{SettingChange{SettingChange::SendMode{std::uint8_t(mode)}}});
  }
  void change_share(bool on) {
    send(AppMsg::SettingChanged{SettingChange{SettingChange::ShareActivity{on}}});
  }
  // Empties the queue, so a call returns just the frames sent since the one before.
  std::vector<net::proto::ClientMsg> sent() {
    std::vector<net::proto::ClientMsg> out;
    while (auto m = queue_->try_receive()) out.push_back(std::move(*m));
    return out;
  }
  void ready(bool activities) {
    server::Ready r;
    r.me = {UserId{1}, "me"};
    // An empty list is enough: its presence is what tells the reporter that the server handles
    // activities.
    if (activities) r.activities.emplace();
    send(AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Server{net::proto::ServerMsg{r}}}});
  }

  std::shared_ptr<net::ws::OutgoingQueue> queue_;
  test_voice::ScriptedEngine engine_;
  // The SetSilenced values sent since the last call.
  std::vector<bool> silenced_sent() {
    std::vector<bool> out;
    for (const auto& c :
         test_voice::of_kind<voice::commands::cmd::SetSilenced>(engine_.sender->take()))
      out.push_back(c.on);
    return out;
  }
};

TEST_F(KeysAndActivity, TheHookStateSilencesOnlyInThePushModes) {
  change_mode(config::SendMode::PushToTalk);
  // Throws away what the mode change itself sent, so the checks below see only the commands caused
  // by the hook.
  silenced_sent();

  // Push to talk silences until the key is held.
  hotkey(HotkeyEvent::Installed{});
  EXPECT_TRUE(session().call.voice.silenced());
  EXPECT_FALSE(session().settings.key_hook_text);
  hotkey(HotkeyEvent::PushToTalk{true});
  EXPECT_FALSE(session().call.voice.silenced());
  hotkey(HotkeyEvent::PushToTalk{false});
  EXPECT_TRUE(session().call.voice.silenced());
  // Pressing sent false and releasing sent true. The Installed report before them added no command
  // of its own.
  EXPECT_EQ(silenced_sent(), (std::vector<bool>{false, true}));

  // Unavailable: the microphone opens, the reason is kept and capturing stops.
  session().settings.key_capture = CAPTURE_PUSH_TO_TALK;
  hotkey(HotkeyEvent::Unavailable{"no X input extension"});
  // Without the hook a key press would not be noticed, so staying silenced would leave the user
  // unable to speak.
  EXPECT_FALSE(session().call.voice.silenced());
  EXPECT_EQ(session().settings.key_hook_text, "no X input extension");
  EXPECT_EQ(session().settings.key_capture, CAPTURE_NONE);
  EXPECT_EQ(silenced_sent(), (std::vector<bool>{false}));
  // Installed again: silenced again, the reason gone.
  hotkey(HotkeyEvent::Installed{});
  EXPECT_TRUE(session().call.voice.silenced());
  EXPECT_FALSE(session().settings.key_hook_text);
  EXPECT_EQ(silenced_sent(), (std::vector<bool>{true}));

  // Muted, the hook's changes send nothing.
  session().apply_voice_outputs(session().call.voice.set_muted(true));
  // Drops the command that came from muting itself.
  silenced_sent();
  hotkey(HotkeyEvent::Unavailable{"gone"});
  hotkey(HotkeyEvent::Installed{});
  hotkey(HotkeyEvent::PushToTalk{true});
  // Muting already silences the microphone, so what the hook reports makes no difference to the
  // engine until it is lifted.
  EXPECT_TRUE(silenced_sent().empty());
}

TEST_F(KeysAndActivity, CapturedKeysAndShortcutsOnlyWhileCapturing) {
  LogCapture log;
  // The first of the three modifier flags is Ctrl, as the log line below shows.
  const hotkey::Shortcut ctrl_m{config::KeyBinding{config::KeyBinding::Key{'M'}}, {true, false, false}};
  // Not capturing: ignored.
  hotkey(HotkeyEvent::Captured{F8});
  hotkey(HotkeyEvent::CapturedShortcut{ctrl_m});
  EXPECT_FALSE(app_->config.audio.ptt_key);
  EXPECT_FALSE(app_->config.shortcuts.mute);

  session().settings.key_capture = CAPTURE_PUSH_TO_TALK;
  hotkey(HotkeyEvent::Captured{F8});
  // One key ends the capture, so the next key press is not taken as a new choice.
  EXPECT_EQ(session().settings.key_capture, CAPTURE_NONE);
  EXPECT_EQ(stored().audio.ptt_key, F8);
  EXPECT_TRUE(log.contains("push-to-talk key set key=F8"));

  // The value selects the shortcut to be set and turns up again as the action in the log line.
  session().settings.key_capture = 0;  // the mute slot
  hotkey(HotkeyEvent::CapturedShortcut{ctrl_m});
  EXPECT_EQ(session().settings.key_capture, CAPTURE_NONE);
  EXPECT_EQ(stored().shortcuts.mute, hotkey::to_config(ctrl_m));
  EXPECT_TRUE(log.contains("shortcut set shortcut=Ctrl+M action=0"));
}

TEST_F(KeysAndActivity, ShortcutsMuteAndDeafen) {
  hotkey(HotkeyEvent::ShortcutPressed{config::ShortcutAction::ToggleMute});
  EXPECT_TRUE(session().call.voice.audio().muted);
  hotkey(HotkeyEvent::ShortcutPressed{config::ShortcutAction::ToggleDeafen});
  EXPECT_TRUE(session().call.voice.audio().deafened);
  // Deafened, mute does not flip.
  hotkey(HotkeyEvent::ShortcutPressed{config::ShortcutAction::ToggleMute});
  EXPECT_TRUE(session().call.voice.audio().muted);
  hotkey(HotkeyEvent::ShortcutPressed{config::ShortcutAction::ToggleDeafen});
  EXPECT_FALSE(session().call.voice.audio().deafened);
  // Undeafening brings back the state from before, and the mute from the first press is still in
  // force.
  EXPECT_TRUE(session().call.voice.silenced());
}

TEST_F(KeysAndActivity, SharingFollowsReadyTheSettingAndTheScans) {
  change_share(true);
  // Not ready yet: no scan, no frame.
  EXPECT_EQ(test_tasks::blocking_jobs(send(AppMsg::ActivityTick{})), 0u);
  ready(true);
  EXPECT_TRUE(session().profile.activity.active());
  send(AppMsg::ActivityDetected{ActivityDetection{"Chess"}});
  now_ += seconds(5);
  // Five seconds after "Chess" is too soon, so "Go" is dropped and one frame is in the queue.
  send(AppMsg::ActivityDetected{ActivityDetection{"Go"}});
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<client::Activity>(frames[0].value).name, "Chess");
  // The tick scans; until the desktop scan exists it finds no game.
  now_ += seconds(5);
  // Ten seconds after "Chess" the spacing is over. The scan's empty result must be run and fed
  // back to the app, which settle does, before the frame without a name appears.
  test_tasks::settle(*app_, send(AppMsg::ActivityTick{}));
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<client::Activity>(frames[0].value).name, std::nullopt);

  // This comes at the same instant as the frame before it and is held back; the second detection,
  // 10 s later, is the one that gets through.
  send(AppMsg::ActivityDetected{ActivityDetection{"Chess"}});
  now_ += seconds(10);
  send(AppMsg::ActivityDetected{ActivityDetection{"Chess"}});
  ASSERT_EQ(sent().size(), 1u);
  // Switching the setting off sends the clearing frame at once, at the same instant as "Chess".
  change_share(false);
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<client::Activity>(frames[0].value).name, std::nullopt);

  // A server that lists no activities gets none.
  change_share(true);
  ready(false);
  // A wait this long rules out the spacing, so the missing frame comes from the ready without an
  // activity list.
  now_ += seconds(30);
  send(AppMsg::ActivityDetected{ActivityDetection{"Chess"}});
  EXPECT_TRUE(sent().empty());
}

TEST_F(KeysAndActivity, DebugAudioRequestsCountOnlyFromOurVoiceRoom) {
  LogCapture log;
  app_->config.audio.debug_mode = true;
  const auto request = [&](UserId by) {
    send(AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Server{
        net::proto::ServerMsg{server::DebugAudioRequest{by}}}}});
  };
  const std::string cut = "a friend hears echo; cutting our debug recording";
  // The same user is accepted at the end of the test, so it is the missing call that counts here.
  request(UserId{7});  // not in a call
  ready(false);        // the call model learns our id
  session().call.voice.join(ChannelId{4}, now_);
  // The roster puts us and user 7 in room 4, and with that the call is up.
  session().call.voice.apply_server_msg(
      net::proto::ServerMsg{server::VoiceRoster{ChannelId{4}, {UserId{1}, UserId{7}}, {}, {}}},
      now_);
  ASSERT_TRUE(session().call.voice.in_call());
  request(UserId{8});  // someone outside the room
  request(session().directory.me.id);
  EXPECT_EQ(log.count(cut), 0u);
  // The three are user 7 before the call, user 8 from outside the room, and our own id, which is
  // refused even though we are in the room.
  EXPECT_EQ(log.count("debug audio request from outside our voice room; ignored"), 3u);
  request(UserId{7});
  EXPECT_EQ(log.count(cut), 1u);
}

TEST_F(KeysAndActivity, OddRepaintsNudgeTheBackground) {
  const float red = app_->theme.palette().background.r;
  EXPECT_EQ(app_->app_style().background.r, red);
  send(AppMsg::Redraw{});
  const float nudged = app_->app_style().background.r;
  // The shift goes towards the middle of the range, up for a dark background and down for a light
  // one, so the red value cannot leave 0 to 1.
  EXPECT_NEAR(nudged - red, red < 0.5f ? 0.0001f : -0.0001f, 1e-6f);
  send(AppMsg::Redraw{});
  // An exact comparison: the second redraw returns to the theme's own value, so the shifts do not
  // add up over many repaints.
  EXPECT_EQ(app_->app_style().background.r, red);
  EXPECT_EQ(app_->app_style().text, app_->theme.palette().text);
}

TEST_F(KeysAndActivity, APictureOnTheOwnProfilePageBecomesTheAvatar) {
  session().page = Page::Profile;
  // With our own profile on screen, a picked picture is meant as the avatar and not as an
  // attachment to a message.
  session().profile.profile_user = session().directory.me.id;
  // Only error items: nothing to use.
  send(AppMsg::FilesPicked{{PickedItem{std::string("unreadable")}}});
  EXPECT_EQ(session().profile.profile_notice, "No picture on the clipboard.");

  // Not a picture at all: the avatar step reports it.
  const Task paste = send(AppMsg::FilesPicked{
      {PickedItem{std::string("x")},
       PickedItem{attachments::PickedImage{"a.png", {1, 2, 3}, "image/png", std::nullopt}}}});
  // Saving is shown from the moment the picture is taken. The error item in front of the picture
  // was skipped and did not stop it.
  EXPECT_TRUE(session().profile.profile_saving);
  EXPECT_FALSE(session().profile.profile_notice);
  EXPECT_TRUE(session().pictures.attachments.items.empty());
  // The jobs are run by hand, so the state before the answer, checked above, and the state after
  // it can be told apart.
  const auto answers = test_tasks::run_jobs(paste);
  ASSERT_EQ(answers.size(), 1u);
  const auto* prepared = answers[0].get_if<AppMsg::AvatarPrepared>();
  ASSERT_NE(prepared, nullptr);
  // The three bytes are no picture, so the answer carries an error in place of the PNG.
  EXPECT_FALSE(prepared->png);
  app_->update_with(answers[0]);
  // The failure must end the saving state too, or the page would go on showing it.
  EXPECT_FALSE(session().profile.profile_saving);
  EXPECT_TRUE(session().profile.profile_notice);
}

}  // namespace keys_activity_test
}  // namespace
}  // namespace zarnu::app
