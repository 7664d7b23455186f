// Voice messages through the main window against a scripted engine: recording, the too
// short and failed results, the upload's answer sent to the channel the recording began
// in, playing a fetched message with its shared bytes, its waveform, and the engine's
// level and end reports.
#include <gtest/gtest.h>

#include "app/scripted_engine.hpp"
#include "net/ws.hpp"
#include "support/app_fixture.hpp"
#include "support/app_tasks.hpp"

namespace zarnu::app {
namespace {
namespace voice_note_glue_test {

using std::chrono::milliseconds;
using test_tasks::blocking_jobs;
using test_tasks::run_jobs;
using test_voice::names;
using test_voice::of_kind;
using test_voice::ScriptedEngine;
namespace c = voice::commands::cmd;
namespace e = voice::commands::event;
namespace client = net::proto::client;
namespace server = net::proto::server;
namespace vn = voice_note;

constexpr UserId ME{1};
constexpr ChannelId GENERAL{10};
constexpr ChannelId OTHER{11};

// Each test pushes messages into the app and reads two outputs: voice commands through
// engine_.sender->take() and outgoing server messages through frames(). Both drains hand over what
// has gathered since the last call, so a count in a test covers only the steps after the previous
// drain.
class VoiceNoteGlue : public test_app::AppFixture {
 protected:
  // The engine's ready report makes the app usable for voice, and the take() after it throws away
  // whatever commands that report caused. Without it the tests that count commands could start
  // with extra ones.
  void SetUp() override {
    AppFixture::SetUp();
    queue_ = std::make_shared<net::ws::OutgoingQueue>(64);
    send(engine_.ready());
    engine_.sender->take();
  }
  Task send(AppMsg msg) { return app_->update_with(std::move(msg)); }
  // Connected gives the app a sender over queue_, which is how its messages become visible to
  // frames(). Ready then supplies the user, both channels and the accepted upload types. The last
  // frames() discards anything sent while connecting, so later checks for exactly one message or
  // none hold.
  void online() {
    send(AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Connected{net::ws::Sender(queue_)}}});
    server::Ready r;
    r.me = {ME, "me"};
    r.channels = {{GENERAL, "general", ChannelKind::Text, 0},
                  {OTHER, "other", ChannelKind::Text, 1}};
    r.upload_types = {"image/png", "audio/ogg"};
    send(AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Server{{r}}}});
    frames();
  }
  std::vector<net::proto::ClientMsg> frames() {
    std::vector<net::proto::ClientMsg> out;
    while (auto m = queue_->try_receive()) out.push_back(std::move(*m));
    return out;
  }
  // The levels {9, 99} are looked up again after the upload. The length decides the outcome: 499
  // is refused as too short, 500 is uploaded.
  static AppMsg done(std::uint32_t ms) {
    return ScriptedEngine::event(
        e::VoiceNoteDone{voice::commands::VoiceNoteRecording{{'O', 'g', 'g'}, {9, 99}, ms}});
  }
  // Recording started in `channel`, then Send pressed.
  void record_in(ChannelId channel) {
    // The recorder is left waiting for the engine's result, so the caller has to send done() or a
    // failed result next.
    send(AppMsg::ChannelSelected{channel});
    send(AppMsg::RecordStart{});
    send(AppMsg::RecordSend{});
  }
  vn::VoiceNotes& notes() { return session().voice_note.voice_notes; }

  std::shared_ptr<net::ws::OutgoingQueue> queue_;
  ScriptedEngine engine_;
};

TEST_F(VoiceNoteGlue, RecordingCommandsCarryTheDevicesAndTheLevelCountsOnlyWhileRecording) {
  session().call.device_choice.input_device = "usb mic";
  // Nothing is being recorded yet, so this report must leave the level unset. The same report
  // after RecordStart is kept.
  send(ScriptedEngine::event(e::VoiceNoteLevel{-12}));
  EXPECT_FALSE(notes().level.has_value());
  send(AppMsg::RecordStart{});
  send(ScriptedEngine::event(e::VoiceNoteLevel{-12}));
  EXPECT_EQ(notes().meter_db(), -12);
  send(AppMsg::RecordCancel{});
  // Taken once after both steps, so the commands stand in order: Start at index 0, Cancel at index
  // 1.
  const auto got = engine_.sender->take();
  const auto notes_sent = of_kind<c::VoiceNote>(got);
  ASSERT_EQ(notes_sent.size(), 2u);
  EXPECT_EQ(std::get<c::note::Start>(notes_sent[0].note).devices, session().call.device_choice);
  EXPECT_TRUE(std::holds_alternative<c::note::Cancel>(notes_sent[1].note));
  // A result after the cancel is dropped.
  EXPECT_EQ(blocking_jobs(send(done(5000))), 0u);
  EXPECT_TRUE(std::holds_alternative<vn::recorder::Idle>(notes().recorder));
}

// While recording, Escape throws the recording away, Enter sends it, and typing does not
// reach the composer.
TEST_F(VoiceNoteGlue, EscapeAndEnterEndARecording) {
  online();
  send(AppMsg::ChannelSelected{GENERAL});
  // A named key such as Escape is sent with empty text. A character key carries the same text in
  // all three fields, as a plain key press without modifiers would.
  const auto key = [&](toolkit::Key k, std::string text = {}) {
    toolkit::KeyPressed p;
    p.key = k;
    p.character = text;
    p.text = text;
    p.unmodified = text;
    send(AppMsg::Key{toolkit::Event{p}});
  };
  struct Case {
    toolkit::Key key;
    bool finished;
  } cases[] = {{toolkit::Key::Escape, false}, {toolkit::Key::Enter, true}};
  // Escape comes first because its pass ends back at Idle, where the second pass can start
  // recording. After Enter the result leaves the recorder uploading, with no answer in this test.
  for (const auto& c : cases) {
    engine_.sender->take();
    send(AppMsg::RecordStart{});
    key(toolkit::Key::Character, "h");
    EXPECT_EQ(session().chat.composer, "");
    key(c.key);
    const auto notes_sent = of_kind<c::VoiceNote>(engine_.sender->take());
    ASSERT_EQ(notes_sent.size(), 2u);
    EXPECT_EQ(std::holds_alternative<c::note::Finish>(notes_sent[1].note), c.finished);
    EXPECT_EQ(std::holds_alternative<c::note::Cancel>(notes_sent[1].note), !c.finished);
    // After Escape this result is dropped; after Enter it is accepted and uploaded. Neither counts
    // as recording any more.
    send(done(5000));
    EXPECT_FALSE(notes().recording());
  }
}

TEST_F(VoiceNoteGlue, ShortAndFailedRecordingsSendNothing) {
  online();
  record_in(GENERAL);
  EXPECT_EQ(blocking_jobs(send(done(499))), 0u);
  EXPECT_EQ(notes().notice, "Too short to send.");
  // Starting again clears the notice of the recording before, so the old "Too short" text cannot
  // be mistaken for the new result.
  record_in(GENERAL);
  EXPECT_FALSE(notes().notice.has_value());
  // The engine's text is put between a fixed opening and a full stop, so it is given here without
  // its own full stop.
  send(ScriptedEngine::event(e::VoiceNoteDone{std::string("the microphone is gone")}));
  EXPECT_EQ(notes().notice, "Voice message not recorded: the microphone is gone.");
  EXPECT_TRUE(frames().empty());
}

TEST_F(VoiceNoteGlue, TheUploadGoesToTheChannelWhereTheRecordingStarted) {
  online();
  record_in(OTHER);
  // The channel is switched after Send is pressed but before the result arrives. An app that read
  // the current channel when the upload ends would send to GENERAL instead of OTHER.
  send(AppMsg::ChannelSelected{GENERAL});
  // 500 ms is uploaded; the unreachable server's answer becomes the notice.
  const Task upload = send(done(500));
  ASSERT_EQ(blocking_jobs(upload), 1u);
  EXPECT_TRUE(std::holds_alternative<vn::recorder::Uploading>(notes().recorder));
  // run_jobs runs the upload and returns its answer without feeding it to the app. The recorder
  // therefore still waits in Uploading, and the test can deliver a successful answer of its own
  // below.
  const auto answers = run_jobs(upload);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].holds<AppMsg::VoiceMessageUploaded>());
  EXPECT_FALSE(answers[0].get<AppMsg::VoiceMessageUploaded>().result.has_value());

  net::proto::Attachment att;
  att.id.value = "up1";
  att.name = "voice-message.ogg";
  att.mime = "audio/ogg";
  send(AppMsg::VoiceMessageUploaded{att});
  const auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  // The message has an empty text and only the attachment's id; the channel is the one from
  // record_in(OTHER).
  EXPECT_EQ(sent[0], (net::proto::ClientMsg{client::MsgSend{OTHER, "", {att.id}}}));
  ASSERT_NE(notes().waveform_of(att.id), nullptr);
  // These are the levels from done(), kept during the upload and stored under the id that the
  // server gave. The sender needs no fetch to draw its own message.
  EXPECT_EQ(*notes().waveform_of(att.id), (std::vector<std::uint8_t>{9, 99}));

  record_in(GENERAL);
  send(done(800));
  // The upload's error text is shown as it is, without the opening words that a failed recording
  // gets.
  send(AppMsg::VoiceMessageUploaded{std::unexpected(std::string("The file is too large."))});
  EXPECT_EQ(notes().notice, "The file is too large.");
  EXPECT_TRUE(frames().empty());
}

// Two ways of having nowhere to send: no channel was open when recording began, which stays
// silent, and the link was lost before the upload's answer, which tells the user.
TEST_F(VoiceNoteGlue, WithoutTheLinkTheUploadedMessageIsNotSent) {
  record_in(GENERAL);  // no channel list: nothing is open
  send(done(900));
  net::proto::Attachment att;
  att.id.value = "up2";
  send(AppMsg::VoiceMessageUploaded{att});
  EXPECT_FALSE(notes().notice.has_value());  // no channel to send to

  online();
  record_in(GENERAL);
  send(done(900));
  // The link drops while the recorder is in Uploading. The answer still arrives, since it is
  // delivered as a message of its own and not over the link.
  send(AppMsg::Link{
      net::ws::LinkEvent{net::ws::LinkEvent::Disconnected{"gone", std::chrono::seconds(5)}}});
  send(AppMsg::VoiceMessageUploaded{att});
  EXPECT_EQ(notes().notice, "Offline: voice message not sent.");
}

TEST_F(VoiceNoteGlue, AFetchedMessagePlaysWithItsSharedBytesAndGetsItsWaveform) {
  const AttachmentId id{"m1"};
  // The clip is not cached, so Play only starts a fetch. The engine gets no command until the
  // bytes are there.
  const Task fetch = send(AppMsg::VoiceMessagePlay{id, 3000});
  EXPECT_EQ(blocking_jobs(fetch), 1u);
  EXPECT_TRUE(notes().state_of(id, now_)->loading);
  EXPECT_TRUE(engine_.sender->take().empty());

  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2});
  // The arriving bytes cause two things at once: the play command to the engine and a background
  // job that decodes the waveform.
  const Task decode = send(AppMsg::VoiceMessageFetched{id, bytes});
  const auto plays = of_kind<c::PlayVoiceMessage>(engine_.sender->take());
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].clip, bytes);  // the same buffer, not a copy
  EXPECT_EQ(plays[0].message, id);
  EXPECT_EQ(plays[0].start_ms, 0u);
  EXPECT_FALSE(notes().state_of(id, now_)->loading);
  // 1500 ms after the start of a 3000 ms message is half of it.
  EXPECT_FLOAT_EQ(notes().state_of(id, now_ + milliseconds(1500))->progress, 0.5f);
  EXPECT_TRUE(session().voice_note.voice_clips.contains(id));

  // The decode job reads the bytes, which are not Ogg Opus.
  const auto decoded = run_jobs(decode);
  ASSERT_EQ(decoded.size(), 1u);
  const auto& d = decoded[0].get<AppMsg::VoiceMessageDecoded>();
  ASSERT_FALSE(d.levels.has_value());
  // rfind with position 0 can only match at the beginning, so this checks the prefix and leaves
  // the decoder's own reason open.
  EXPECT_EQ(d.levels.error().rfind("cannot read: ", 0), 0u) << d.levels.error();
  // The failed answer above was not passed to the app. A good one is delivered instead, to show
  // that levels end the lack of a waveform.
  send(AppMsg::VoiceMessageDecoded{id, std::vector<std::uint8_t>{5, 6}});
  EXPECT_FALSE(notes().lacks_waveform(id));

  // Played again from the cache, seeking to the middle: no fetch, no decode.
  send(ScriptedEngine::event(e::VoiceMessageEnded{"m1", std::nullopt}));
  EXPECT_FALSE(notes().state_of(id, now_).has_value());
  // Only the move carries the position; press and release pass 0. 79.5 of the waveform's 159 units
  // is one half, so playback of 3000 ms starts at 1500.
  send(AppMsg::VoiceMessageSeek{id, vn::SEEK_MOVE, 79.5f, 3000});
  send(AppMsg::VoiceMessageSeek{id, vn::SEEK_PRESS, 0, 3000});
  EXPECT_EQ(blocking_jobs(send(AppMsg::VoiceMessageSeek{id, vn::SEEK_RELEASE, 0, 3000})), 0u);
  const auto again = of_kind<c::PlayVoiceMessage>(engine_.sender->take());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].start_ms, 1500u);

  // Play pressed while it plays stops it.
  send(AppMsg::VoiceMessagePlay{id, 3000});
  EXPECT_EQ(names(engine_.sender->take()), (std::vector<std::string_view>{"StopVoiceMessage"}));
  // The end report of a message already stopped by the user is ignored, even when it carries an
  // error.
  send(ScriptedEngine::event(e::VoiceMessageEnded{"m1", std::string("late")}));
  EXPECT_FALSE(notes().notice.has_value());
}

TEST_F(VoiceNoteGlue, AFailedFetchShowsItsText) {
  const AttachmentId id{"m2"};
  send(AppMsg::VoiceMessagePlay{id, 0});
  // After a failed fetch there is nothing to play, so the engine must stay without commands.
  send(AppMsg::VoiceMessageFetched{id, std::unexpected(std::string("404 Not Found (http_error)"))});
  EXPECT_EQ(notes().notice, "Could not load the voice message: 404 Not Found (http_error).");
  EXPECT_TRUE(engine_.sender->take().empty());
}

TEST_F(VoiceNoteGlue, TheOpenChannelsVoiceMessagesAreFetchedForTheirWaveforms) {
  online();
  net::proto::Message m;
  m.id = MessageId{5};
  m.channel_id = GENERAL;
  m.author_id = ME;
  net::proto::Attachment att;
  att.id.value = "w1";
  att.mime = "audio/ogg";
  m.attachments = {att};
  net::api::HistoryResponse page;
  page.messages = {m};
  // Loading a history page starts the fetch by itself, without Play being pressed, because the
  // waveform can only be drawn from the bytes.
  const Task fetched = send(AppMsg::HistoryLoaded{GENERAL, std::nullopt, page});
  // The voice message's fetch (the picture path takes no audio).
  EXPECT_EQ(blocking_jobs(fetched), 1u);
  EXPECT_TRUE(notes().asked.contains(att.id));
  // The first fetch has not been answered, yet the same page asks for nothing: an id in `asked` is
  // not requested again.
  EXPECT_EQ(blocking_jobs(send(AppMsg::HistoryLoaded{GENERAL, std::nullopt, page})), 0u);
}

}  // namespace voice_note_glue_test
}  // namespace
}  // namespace zarnu::app
