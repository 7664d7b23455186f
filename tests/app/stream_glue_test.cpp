// The stream glue of the main window against a scripted stream engine and scripted
// viewers: the share picker drawn in the window and driven by clicks, going live through
// the engine's hand-over, refused commands, the stream shortcut, watching with the
// viewer's hello and lines, a viewer that cannot start, the engine's events and reports,
// and what leaving voice, losing the link and the settings do to a stream.
#include <gtest/gtest.h>

#include <cstdlib>

#include <toolkit/simulator.hpp>

#include "app/scripted_engine.hpp"
#include "net/ws.hpp"
#include "support/app_fixture.hpp"
#include "support/app_tasks.hpp"
#include "support/log_capture.hpp"

namespace zarnu::app {
namespace {
namespace stream_glue_test {

using test_support::LogCapture;
namespace client = net::proto::client;
namespace server = net::proto::server;
namespace from = viewer::host::from_viewer;
namespace to = viewer::host::to_viewer;
namespace ev = stream_event;

constexpr UserId ME{1};
constexpr UserId BO{3};
constexpr UserId CY{4};
constexpr ChannelId LOUNGE{10};
constexpr ChannelId DEN{11};

// The engine's end: every command it was offered, or a refusal.
class RecordingStreamSender final : public StreamCmdSender {
 public:
  std::expected<void, StreamSendError> try_send(StreamCmd command) override {
    commands.push_back(std::move(command));
    return {};
  }
  std::vector<std::string> take_names() {
    std::vector<std::string> out;
    for (const StreamCmd& c : std::exchange(commands, {})) out.emplace_back(c.name());
    return out;
  }
  std::vector<StreamCmd> commands;
};

// Viewers that start (or fail to), record their hello and every line, and count reaps.
struct ScriptedViewers {
  struct Started {
    to::Hello hello;
    bool no_av1 = false;
  };
  struct State {
    std::vector<Started> started;
    std::map<UserId, std::vector<std::string>> lines;  // tags
    int reaped = 0;
    std::optional<std::string> fail;
  };
  struct Pipe final : viewer::host::ViewerPipe {
    std::shared_ptr<State> state;
    UserId streamer;
    void send(const viewer::host::ToViewer& m) override {
      state->lines[streamer].emplace_back(m.tag());
    }
  };
  struct Child final : viewer::host::ViewerChild {
    std::shared_ptr<State> state;
    void reap() override { ++state->reaped; }
  };

  ViewerSpawner spawner() const {
    return
        [state = state](const User& streamer, const std::string& title,
                        const viewer::host::IceWire& ice, const viewer::host::ViewerLaunch& launch)
            -> std::expected<viewer::host::ViewerProcess, std::string> {
          if (state->fail) return std::unexpected(*state->fail);
          state->started.push_back(
              {viewer::host::hello_of(streamer, title, ice, launch), launch.no_av1});
          auto pipe = std::make_shared<Pipe>();
          pipe->state = state;
          pipe->streamer = streamer.id;
          auto child = std::make_unique<Child>();
          child->state = state;
          return viewer::host::ViewerProcess(std::move(pipe), std::move(child));
        };
  }
  std::shared_ptr<State> state = std::make_shared<State>();
};

CaptureSource window_source(std::string title, std::optional<std::string> exe, bool game = false) {
  return {.title = std::move(title),
          .width = 1920,
          .height = 1080,
          .game = game,
          .exe = std::move(exe)};
}

class StreamGlue : public test_app::AppFixture {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    AppFixture::SetUp();
    queue_ = std::make_shared<net::ws::OutgoingQueue>(64);
    session().streams.spawn_viewer = viewers_.spawner();
  }
  Task send(AppMsg msg) { return app_->update_with(std::move(msg)); }
  Task server_msg(net::proto::ServerMsg msg) {
    return send(AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Server{std::move(msg)}}});
  }
  // Connected; "ready" with BO live in the lounge and CY in the den.
  void online() {
    send(AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Connected{net::ws::Sender(queue_)}}});
    server::Ready r;
    r.me = {ME, "me"};
    r.channels = {{LOUNGE, "lounge", ChannelKind::Voice, 0}, {DEN, "den", ChannelKind::Voice, 1}};
    r.online = {{ME, "me"}, {BO, "bo"}, {CY, "cy"}};
    r.streams =
        std::vector<net::proto::LiveStream>{{BO, LOUNGE, "Doom", {}}, {CY, DEN, "Quake", {}}};
    server_msg({r});
    frames();
  }
  void in_lounge() {
    online();
    send(AppMsg::JoinVoice{LOUNGE});
    server_msg({server::VoiceRoster{LOUNGE, {BO, ME}, {}, {}}});
    ASSERT_TRUE(session().call.voice.in_call());
    frames();
  }
  void hand_over() { send(AppMsg::Stream{StreamCommandSender{engine_}}); }
  Task engine_event(auto e) { return send(AppMsg::Stream{StreamEvent{std::move(e)}}); }
  Task viewer_line(UserId streamer, auto line) {
    return send(AppMsg::Viewer{streamer, FromViewer{std::move(line)}});
  }
  // Picker open with these sources.
  void picker_with(std::vector<CaptureSource> sources) {
    send(AppMsg::OpenSharePicker{});
    send(AppMsg::SourcesListed{std::move(sources), "x264", std::nullopt});
  }
  // Live with the first source of a one-source picker.
  void live() {
    picker_with({window_source("Chess - game", "chess.exe")});
    send(AppMsg::GoLive{});
    engine_event(ev::Live{"x264", 1920, 1080, 60, sound::On{}});
    engine_->commands.clear();
    frames();
  }
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    while (auto m = queue_->try_receive())
      out.emplace_back(net::proto::ClientMsg::TAGS[m->value.index()]);
    return out;
  }

  // The window as drawn now, 1000 × 700.
  toolkit::Simulator<AppMsg> window() {
    return toolkit::Simulator<AppMsg>(app_->view(), {1000, 700}, 1, app_->theme);
  }
  // The first point, scanning the window from the bottom right, whose click publishes a T;
  // the messages it published.
  template <class T>
  std::optional<AppMsg> press_first(toolkit::Simulator<AppMsg>& sim, bool bottom_up = true) {
    for (int row = 0; row < 700 / 8; ++row) {
      const float y = bottom_up ? 699 - row * 8.0f : 40 + row * 8.0f;
      for (float x = 990; x > 240; x -= 16) {
        sim.click({x, y});
        for (AppMsg& m : sim.take_messages())
          if (m.template holds<T>()) return m;
      }
    }
    return std::nullopt;
  }

  std::shared_ptr<net::ws::OutgoingQueue> queue_;
  std::shared_ptr<RecordingStreamSender> engine_ = std::make_shared<RecordingStreamSender>();
  ScriptedViewers viewers_;
};

TEST_F(StreamGlue, ThePickerInTheWindowGoesLiveWithThePickedSource) {
  in_lounge();
  // The listing finds no source yet: the page says so and offers no Go live.
  const Task listing = send(AppMsg::OpenSharePicker{});
  EXPECT_EQ(session().page, Page::SharePicker);
  const auto listed = test_tasks::run_jobs(listing);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].holds<AppMsg::SourcesListed>());
  EXPECT_TRUE(listed[0].get<AppMsg::SourcesListed>().sources.empty());
  send(listed[0]);
  {
    auto sim = window();
    EXPECT_FALSE(press_first<AppMsg::GoLive>(sim)) << "nothing to share";
  }

  app_->config.stream.last_source =
      config::Remembered{config::RememberedWindow{"CHESS.EXE", "old title"}};
  picker_with({window_source("Editor", "code"), window_source("Chess - game", "chess.exe")});
  ASSERT_TRUE(session().streams.share_picker);
  EXPECT_EQ(session().streams.share_picker->selected, 1u) << "the remembered program";
  EXPECT_EQ(session().settings.encoder_info->first, "x264");

  auto sim = window();
  // The first row is "Editor": the top-down scan meets it first.
  auto picked = press_first<AppMsg::SourcePicked>(sim, false);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->get<AppMsg::SourcePicked>().index, 0u);
  send(*picked);
  EXPECT_EQ(session().streams.share_picker->selected, 0u);
  send(AppMsg::SourcePicked{7});
  EXPECT_EQ(session().streams.share_picker->selected, 0u) << "beyond the list";

  sim.rebuild(app_->view());
  auto go = press_first<AppMsg::GoLive>(sim);
  ASSERT_TRUE(go);
  send(*go);
  EXPECT_EQ(session().page, Page::Chat);
  EXPECT_FALSE(session().streams.share_picker);
  EXPECT_EQ(stored().stream.last_source,
            (config::Remembered{config::RememberedWindow{"code", "Editor"}}));
  ASSERT_EQ(session().streams.stream_cmd_queue.size(), 1u) << "waits for the engine";

  hand_over();
  ASSERT_EQ(engine_->commands.size(), 1u);
  const auto& start = std::get<stream_cmd::Start>(engine_->commands[0].value);
  EXPECT_EQ(start.source.title, "Editor");
  EXPECT_EQ(start.user, ME);
  EXPECT_EQ(start.target, app_->config.stream.encoder_target());
  EXPECT_TRUE(session().streams.stream_cmd_queue.empty());

  engine_event(ev::Live{"x264", 1920, 1080, 60, sound::On{}});
  EXPECT_EQ(frames(), std::vector<std::string>{"stream_start"});
  EXPECT_EQ(session().streams.stream.mine()->title, "Editor");
}

TEST_F(StreamGlue, PickerMessagesOutsideTheRoomOrAfterItClosed) {
  online();
  picker_with({window_source("Chess", std::nullopt)});
  send(AppMsg::GoLive{});
  EXPECT_EQ(session().chat.composer_notice, "Join a voice room first.");
  EXPECT_EQ(session().page, Page::Chat);
  EXPECT_FALSE(session().streams.stream.live_or_starting());

  // A listing that arrives after the picker closed keeps only the encoder texts.
  send(AppMsg::OpenSharePicker{});
  send(AppMsg::SharePickerClosed{});
  send(AppMsg::SourcesListed{{window_source("Chess", std::nullopt)}, "nvenc", "av1 nvenc"});
  EXPECT_FALSE(session().streams.share_picker);
  EXPECT_EQ(session().settings.encoder_info,
            (std::pair<std::string, std::optional<std::string>>{"nvenc", "av1 nvenc"}));
}

TEST_F(StreamGlue, TheStreamShortcut) {
  in_lounge();
  LogCapture log("info");
  app_->hidden_to_tray = true;
  send(AppMsg::StreamShortcut{});
  EXPECT_TRUE(send(AppMsg::SourcesListed{{window_source("Editor", "code")}, "", std::nullopt})
                  .items()
                  .empty());
  EXPECT_TRUE(log.contains("stream shortcut: no game and no remembered source; the picker opens"));
  EXPECT_TRUE(log.contains("listed=1"));
  EXPECT_FALSE(app_->hidden_to_tray);
  EXPECT_EQ(session().page, Page::SharePicker);

  // With a detected game it goes live at once.
  send(AppMsg::StreamShortcut{});
  const Task next = send(AppMsg::SourcesListed{
      {window_source("Editor", "code"), window_source("Doom", "doom.exe", true)},
      "",
      std::nullopt});
  EXPECT_TRUE(log.contains("stream shortcut: going live"));
  EXPECT_TRUE(log.contains("detected=true"));
  const auto go = test_tasks::run_jobs(next);
  ASSERT_EQ(go.size(), 1u);
  send(go[0]);
  ASSERT_EQ(session().streams.stream_cmd_queue.size(), 1u);
  EXPECT_EQ(std::get<stream_cmd::Start>(session().streams.stream_cmd_queue[0].value).source.title,
            "Doom");
}

TEST_F(StreamGlue, CommandsBeyondTheQueueAreDroppedWithTheNotice) {
  auto queue = std::make_shared<StreamCmdQueue>();
  session().send_stream_cmd({stream_cmd::Boost{true}});
  send(AppMsg::Stream{StreamCommandSender{queue}});
  for (std::size_t i = 1; i < StreamCmdQueue::CAPACITY; ++i)
    session().send_stream_cmd({stream_cmd::GameAudio{true}});
  EXPECT_FALSE(session().chat.composer_notice);
  LogCapture log("info");
  session().send_stream_cmd({stream_cmd::Codec{config::CodecChoice::Av1}});
  EXPECT_EQ(log.count("stream engine command dropped"), 1u);
  EXPECT_TRUE(log.contains("command=Codec"));
  EXPECT_TRUE(log.contains("error=queue full"));
  EXPECT_EQ(session().chat.composer_notice, "The stream engine is not responding.");

  // The pending one came first; once the engine took one, the next goes through.
  EXPECT_EQ(queue->try_receive()->name(), "Boost");
  session().send_stream_cmd({stream_cmd::Stop{}});
  EXPECT_EQ(log.count("stream engine command dropped"), 1u);
  queue->close();
  session().send_stream_cmd({stream_cmd::Stop{}});
  EXPECT_TRUE(log.contains("error=queue closed"));
}

TEST_F(StreamGlue, WatchingOpensAViewerAndCarriesItsLines) {
  online();
  send(AppMsg::Watch{BO});
  EXPECT_EQ(session().chat.composer_notice, "Join their voice room to watch.");
  EXPECT_TRUE(viewers_.state->started.empty());
  send(AppMsg::JoinVoice{LOUNGE});
  server_msg({server::VoiceRoster{LOUNGE, {BO, ME}, {}, {}}});
  frames();
  send(AppMsg::Watch{CY});
  EXPECT_TRUE(viewers_.state->started.empty()) << "cy streams in the den";
  send(AppMsg::Watch{UserId{77}});  // not live: nothing

  app_->config.stream.viewer.remember_window = false;
  session().streams.viewer_prefs_sent.remember_window = false;
  session().streams.viewer_rect = config::WindowRect{10, 20, 800, 450};
  send(AppMsg::Watch{BO});
  ASSERT_EQ(viewers_.state->started.size(), 1u);
  const to::Hello& hello = viewers_.state->started[0].hello;
  EXPECT_EQ(hello.streamer, (User{BO, "bo"}));
  EXPECT_EQ(hello.title, "Doom");
  EXPECT_FALSE(hello.window) << "remember_window is off";
  EXPECT_EQ(hello.delay_ms, 150u);
  EXPECT_TRUE(hello.delay_auto) << "150 ms and never chosen";
  EXPECT_FALSE(hello.ice.stun.empty());
  EXPECT_EQ(frames(), std::vector<std::string>{"stream_watch"});

  server_msg({server::StreamOffer{BO, "v=0"}});
  server_msg({server::StreamIce{BO, BO, "{}"}});
  EXPECT_EQ(viewers_.state->lines[BO], (std::vector<std::string>{"offer", "ice"}));
  viewer_line(BO, from::Answer{"v=0 answer"});
  viewer_line(BO, from::Ice{"{}"});
  EXPECT_EQ(frames(), (std::vector<std::string>{"stream_answer", "stream_ice"}));

  // The viewer's volume: clamped and saved; the same value saves nothing.
  viewer_line(BO, from::Volume{-1});
  EXPECT_EQ(app_->config.stream.viewer.volume, 0.0f);
  EXPECT_EQ(stored().stream.viewer.volume, 0.0f);
  std::filesystem::remove(dir_ / "zarnu" / "config.json");
  viewer_line(BO, from::Volume{0});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zarnu" / "config.json"));
  // A window place is kept only while the setting says so.
  viewer_line(BO, from::Window{{1, 2, 3, 4}});
  EXPECT_FALSE(app_->config.stream.viewer_window);

  // A settings change reaches the open viewer as "prefs".
  send(AppMsg::SettingChanged{SettingChange{SettingChange::ViewerShowStats{false}}});
  EXPECT_EQ(viewers_.state->lines[BO].back(), "prefs");

  // no_av1: the viewer is reopened with AV1 off.
  viewer_line(BO, from::Closed{"no_av1"});
  send(AppMsg::Viewer{BO, ViewerEnded{}});
  ASSERT_EQ(viewers_.state->started.size(), 2u);
  EXPECT_TRUE(viewers_.state->started[1].no_av1);
  EXPECT_EQ(frames(), (std::vector<std::string>{"stream_leave", "stream_watch"}));
  EXPECT_EQ(viewers_.state->reaped, 1);

  // Stop watching: "stop", one "stream_leave", the viewer reaped; its end adds nothing.
  send(AppMsg::StopWatching{BO});
  EXPECT_EQ(viewers_.state->lines[BO].back(), "stop");
  EXPECT_EQ(frames(), std::vector<std::string>{"stream_leave"});
  EXPECT_EQ(viewers_.state->reaped, 2);
  EXPECT_TRUE(session().streams.viewers.empty());
  // The viewer let go of reports no end: the watch is over at once.
  EXPECT_FALSE(session().streams.stream.is_watching(BO));
  send(AppMsg::Viewer{BO, ViewerEnded{}});
  EXPECT_TRUE(frames().empty());
  // And Watch opens a viewer for the stream again.
  send(AppMsg::Watch{BO});
  EXPECT_EQ(viewers_.state->started.size(), 3u);
  EXPECT_EQ(frames(), std::vector<std::string>{"stream_watch"});
}

TEST_F(StreamGlue, AViewerThatDoesNotStartIsLeftAtOnce) {
  viewers_.state->fail = "could not start /opt/zarnu: No such file or directory";
  in_lounge();
  LogCapture log("info");
  send(AppMsg::Watch{BO});
  EXPECT_TRUE(log.contains("viewer did not start"));
  EXPECT_EQ(session().chat.composer_notice,
            "Could not open the viewer: could not start /opt/zarnu: No such file or directory");
  EXPECT_EQ(frames(), (std::vector<std::string>{"stream_watch", "stream_leave"}));
  EXPECT_FALSE(session().streams.stream.is_watching(BO));
  EXPECT_TRUE(session().streams.viewers.empty());
  // A viewer that opens later ends the notice: it is no longer true.
  viewers_.state->fail.reset();
  send(AppMsg::Watch{BO});
  EXPECT_EQ(session().chat.composer_notice, std::nullopt);
  EXPECT_EQ(session().streams.viewers.size(), 1u);
}

TEST_F(StreamGlue, EngineEventsAndReports) {
  in_lounge();
  hand_over();
  live();
  // A watch request of a room member reaches the engine; its offer goes to the server.
  server_msg({server::StreamWatch{BO}});
  server_msg({server::StreamWatch{CY}});  // in the den
  EXPECT_EQ(engine_->take_names(), std::vector<std::string>{"Watch"});
  engine_event(ev::Signal{{client::StreamOffer{BO, "v=0"}}});
  EXPECT_EQ(frames(), std::vector<std::string>{"stream_offer"});

  // The call model hears that we stream; the voice-first share reaches the engine.
  send(test_voice::ScriptedEngine::event(voice::commands::event::VoiceFirstShare{0.5f}));
  EXPECT_EQ(engine_->take_names(), std::vector<std::string>{"VoiceShare"});

  // Settings reach the running stream.
  send(AppMsg::SettingChanged{SettingChange{SettingChange::GameAudio{false}}});
  EXPECT_EQ(engine_->take_names(), std::vector<std::string>{"GameAudio"});

  // A drop report is one summary report, counted against the day's three.
  const std::uint32_t before = app_->config.stream_reports_today.count;
  EXPECT_EQ(test_tasks::blocking_jobs(engine_event(ev::DropReport{"drops\nfps 30"})), 1u);
  EXPECT_EQ(app_->config.stream_reports_today.count, before + 1);

  engine_event(ev::Ended{"capture lost"});
  EXPECT_EQ(frames(), std::vector<std::string>{"stream_stop"});
  EXPECT_EQ(session().chat.composer_notice, "Stream ended: capture lost");

  // A failed start is an error report of its own.
  picker_with({window_source("Chess", std::nullopt)});
  send(AppMsg::GoLive{});
  const Task failed = engine_event(ev::Failed{"no encoder"});
  EXPECT_EQ(test_tasks::blocking_jobs(failed), 1u);
  EXPECT_EQ(session().chat.composer_notice, "Could not go live: no encoder");
}

TEST_F(StreamGlue, LeavingVoiceOrLosingTheLinkStopsTheStream) {
  in_lounge();
  hand_over();
  live();
  send(AppMsg::StopStreaming{});
  EXPECT_EQ(engine_->take_names(), std::vector<std::string>{"Stop"});
  EXPECT_EQ(frames(), std::vector<std::string>{"stream_stop"});

  // Leaving the room while live and watching: the server hears the stream's end and the
  // watch's before the room's, so a server that takes them in order drops both.
  live();
  send(AppMsg::Watch{BO});
  frames();
  send(AppMsg::LeaveVoice{});
  EXPECT_EQ(engine_->take_names(), std::vector<std::string>{"Stop"});
  EXPECT_EQ(frames(), (std::vector<std::string>{"stream_stop", "stream_leave", "voice_leave"}));
  EXPECT_FALSE(session().streams.stream.live_or_starting());
  EXPECT_EQ(session().streams.stream.live.size(), 2u);
  EXPECT_EQ(viewers_.state->lines[BO].back(), "ended");
  send(AppMsg::Viewer{BO, FromViewer{from::Closed{"ended"}}});
  send(AppMsg::Viewer{BO, ViewerEnded{}});
  EXPECT_TRUE(frames().empty()) << "no late stream_leave";

  // Switching rooms while live is a way out of the room too.
  send(AppMsg::JoinVoice{LOUNGE});
  server_msg({server::VoiceRoster{LOUNGE, {BO, ME}, {}, {}}});
  live();
  send(AppMsg::JoinVoice{DEN});
  EXPECT_EQ(engine_->take_names(), std::vector<std::string>{"Stop"});
  EXPECT_EQ(frames(), (std::vector<std::string>{"stream_stop", "voice_join"}));
  server_msg({server::VoiceRoster{DEN, {CY, ME}, {}, {}}});

  // Losing the link while live: nothing can be told then; the next session's "ready" that
  // still lists the stream has it stopped, and going live works again.
  live();
  send(AppMsg::Link{
      net::ws::LinkEvent{net::ws::LinkEvent::Disconnected{"reset", std::chrono::seconds(1)}}});
  EXPECT_EQ(engine_->take_names(), std::vector<std::string>{"Stop"});
  EXPECT_TRUE(session().streams.stream.live.empty());
  EXPECT_FALSE(session().streams.stream.live_or_starting());
  queue_ = std::make_shared<net::ws::OutgoingQueue>(64);  // the old link closed its queue
  send(AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Connected{net::ws::Sender(queue_)}}});
  server::Ready r;
  r.me = {ME, "me"};
  r.channels = {{LOUNGE, "lounge", ChannelKind::Voice, 0}, {DEN, "den", ChannelKind::Voice, 1}};
  r.online = {{ME, "me"}, {BO, "bo"}, {CY, "cy"}};
  r.streams = std::vector<net::proto::LiveStream>{{ME, LOUNGE, "Chess", {}}};
  server_msg({r});
  const std::vector<std::string> sent = frames();
  EXPECT_EQ(std::ranges::count(sent, "stream_stop"), 1) << ::testing::PrintToString(sent);
  EXPECT_EQ(session().streams.stream.live_stream_of(ME), nullptr);
}

// Friends going live in our room play the cue; streams of strangers do not, however many
// the server announces.
TEST_F(StreamGlue, TheWentLiveCueIsForTheRoomsFriendsOnly) {
  test_voice::ScriptedEngine voice;
  send(voice.ready());
  in_lounge();
  voice.sender->take();
  const auto cues = [&] {
    return test_voice::of_kind<voice::commands::cmd::PlayCue>(voice.sender->take()).size();
  };
  for (std::int64_t i = 0; i < 50; ++i)
    server_msg({server::StreamState{UserId{1'000 + i}, DEN, true, "spam"}});
  server_msg({server::StreamState{CY, DEN, true, "Quake II"}});
  EXPECT_EQ(cues(), 0u);
  server_msg({server::StreamState{BO, LOUNGE, false, std::nullopt}});
  EXPECT_EQ(cues(), 0u);
  server_msg({server::StreamState{BO, LOUNGE, true, "Doom II"}});
  EXPECT_EQ(cues(), 1u);
}

}  // namespace stream_glue_test
}  // namespace
}  // namespace zarnu::app
