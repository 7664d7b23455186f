// The voice views' reading of the session's stream model: the own stream's LIVE box
// inputs, notices and verdict line, the streams watched, and the LIVE box in the window.
#include <gtest/gtest.h>

#include "ui/shell/inputs.hpp"
#include "ui/shell/layout.hpp"
#include "voice_fixture.hpp"

namespace zarnu::ui::voice {
namespace {

using namespace testing;
namespace sev = app::stream_event;

// Feeds scripted stream events into a session that is in a call with anna and robin, then checks
// what the voice views read back. Data flows one way: events change s_.streams.stream,
// voice_input() reads the session, and scene_of() turns that into a VoiceScene. A scene is a
// snapshot, so tests build a new one after changing the model. A stream must be started before its
// Live event, and the later viewer, route and verdict events act on that running stream. The last
// two tests read the same session through the shell's window content and the settings page inputs.
class SceneOfSession : public ::testing::Test {
 protected:
  SceneOfSession() : s_(make_session()) {
    in_call(s_, {ANNA, ROBIN});
    // The ready message sent by in_call() goes to the voice model alone, so the stream model's
    // flag is set directly.
    s_.streams.stream.supports_streams = true;
  }
  // Takes both steps to a running stream: start() alone leaves the scene in its starting state,
  // and the Live event ends that.
  void go_live() {
    app::StreamStart start;
    start.title = "Elden Ring";
    start.user = ME;
    (void)s_.streams.stream.start(std::move(start));
    (void)s_.streams.stream.on_event({sev::Live{"x264", 1920, 1080, 60, app::sound::Off{}}}, T0);
  }
  // Every event carries the same time T0, so no check here depends on time passing.
  void event(auto e) { (void)s_.streams.stream.on_event({std::move(e)}, T0); }

  app::Session s_;
};

TEST_F(SceneOfSession, NothingStreamedOrWatched) {
  const VoiceScene scene = scene_of(voice_input(s_));
  EXPECT_FALSE(scene.own);
  EXPECT_FALSE(scene.starting);
  EXPECT_TRUE(scene.streams.watching.empty());
}

TEST_F(SceneOfSession, StartingThenLiveWithViewersRoutesAndNotices) {
  app::StreamStart start;
  start.title = "Elden Ring";
  start.user = ME;
  (void)s_.streams.stream.start(std::move(start));
  // Between start() and the Live event the scene reports a stream that is starting and nothing
  // else.
  EXPECT_TRUE(scene_of(voice_input(s_)).starting_only());

  (void)s_.streams.stream.on_event({sev::Live{"x264", 1920, 1080, 60, app::sound::Off{}}}, T0);
  // The viewers are expected back in the order they are added here, anna at index 0 and robin at
  // index 1.
  event(sev::Viewer{ANNA, 1});
  event(sev::Viewer{ROBIN, 1});
  // The last member of the route decides whether the viewer counts as relayed: true for anna,
  // false for robin.
  event(sev::Route{ANNA, {"relay\u2192host", "their network blocks direct links", true}});
  event(sev::Route{ROBIN, {"host\u2192srflx", "", false}});
  // The codec event names robin by id; the box must show the name found in the directory.
  event(sev::Codec{1, {ROBIN}});
  event(sev::Stats{41.6f, 5200});
  event(sev::Starve{app::Starvation{app::StarveVerdict::Upload, 41}});
  (void)s_.streams.stream.voice_share_cmd(0.5f);

  const VoiceScene scene = scene_of(voice_input(s_));
  // Fatal check, because the optional is dereferenced just below.
  ASSERT_TRUE(scene.own);
  EXPECT_FALSE(scene.starting);
  const OwnStream& own = *scene.own;
  EXPECT_EQ(own.title, "Elden Ring");
  EXPECT_EQ(own.started, T0);
  const LiveBoxInput& box = own.box;
  EXPECT_EQ(box.codec, "AV1");
  EXPECT_EQ(box.encoder, "x264");
  EXPECT_EQ(box.held_back, std::vector<std::string>{"robin"});
  ASSERT_EQ(box.viewers.size(), 2u);
  EXPECT_EQ(box.viewers[0].name, "anna");
  EXPECT_TRUE(box.viewers[0].relayed);
  EXPECT_EQ(box.viewers[1].name, "robin");
  EXPECT_EQ(box.viewers[1].route, std::optional<std::string>("host\u2192srflx"));
  EXPECT_FALSE(box.viewers[1].relayed);
  EXPECT_TRUE(std::holds_alternative<game_sound::OffInSettings>(box.game_sound));
  EXPECT_EQ(box.state, 1u);
  // The measured rate keeps its fraction, 41.6, while the verdict line below prints the whole 41
  // carried by the Starve event.
  EXPECT_FLOAT_EQ(box.sending_fps, 41.6f);
  EXPECT_EQ(box.kbps, 5200u);
  EXPECT_EQ(box.height, 1080u);
  EXPECT_EQ(box.fps, 60u);
  EXPECT_EQ(own.voice_first_share, std::optional<float>(0.5f));
  EXPECT_EQ(own.verdict_text,
            std::optional<std::string>(
                "Stream at 41 fps: your upload cannot keep up. Lower the upload per viewer or "
                "the resolution in Settings \u2192 Streaming."));
  EXPECT_FALSE(own.verdict_calm);

  // The LIVE box's texts from these inputs: two watchers, one relayed item.
  const LiveBoxView items = live_box_view(box, 188);
  EXPECT_EQ(items.watchers.label, std::optional<std::string>("2"));
  EXPECT_EQ(items.relayed.size(), 1u);
}

TEST_F(SceneOfSession, VerdictLinesAndTheirCalm) {
  go_live();
  // Only the start of each line is compared, so wording after the prefix can change without
  // breaking the test.
  struct Case {
    app::StarveVerdict verdict;
    std::uint32_t fps;
    const char* starts;
    bool calm;
  };
  const Case cases[] = {
      {app::StarveVerdict::Gpu, 30, "Stream at 30 fps: the game leaves no GPU time.", false},
      {app::StarveVerdict::Steady, 24, "Picture steady, 24 fps:", true},
      {app::StarveVerdict::Still, 0, "Picture not changing:", true},
      {app::StarveVerdict::NoPicture, 0, "No picture from this window yet:", false},
  };
  // All cases run on one live stream, so each Starve event also has to replace the verdict left by
  // the case before it. No Stats event is sent, which shows that the 30 and 24 in the texts come
  // from the verdict itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts);
    event(sev::Starve{app::Starvation{c.verdict, c.fps}});
    const VoiceScene scene = scene_of(voice_input(s_));
    ASSERT_TRUE(scene.own && scene.own->verdict_text);
    EXPECT_TRUE(scene.own->verdict_text->starts_with(c.starts)) << *scene.own->verdict_text;
    EXPECT_EQ(scene.own->verdict_calm, c.calm);
  }
  // An empty Starve removes the verdict text but not the stream: scene.own is still there to be
  // dereferenced.
  event(sev::Starve{std::nullopt});
  EXPECT_FALSE(scene_of(voice_input(s_)).own->verdict_text) << "the verdict cleared";
}

TEST_F(SceneOfSession, WatchedStreamsAndTheLiveBoxInTheWindow) {
  (void)s_.streams.stream.watch({ANNA, "anna"}, "Doom");
  EXPECT_EQ(scene_of(voice_input(s_)).streams.watching, std::set<UserId>{ANNA});

  // The window's panel gains the LIVE box after its controls, with the stop button.
  config::Config settings;
  app::UpdateState update;
  // Lays out a new window on each call, so the click meets the session as it is at that moment,
  // before or after go_live().
  const auto stop_in_window = [&] {
    toolkit::Simulator<AppMsg> sim(
        shell::content(shell::layout_input(s_, update, {}), settings, update, 1280), {1280, 800}, 1,
        theme::theme());
    // content > column > columns row > sidebar slot > sidebar > column > sized area > column
    // > panel box > scrollable > panel > column > LIVE box > column > top row > stop button.
    return click_at(sim, sim.bounds_at({0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 3}));
  };
  // Searches the whole list instead of expecting one message, so the check before going live holds
  // whatever else that click reports.
  const auto has_stop = [](const std::vector<AppMsg>& msgs) {
    for (const AppMsg& m : msgs)
      if (m.holds<AppMsg::StopStreaming>()) return true;
    return false;
  };
  EXPECT_FALSE(has_stop(stop_in_window()));
  go_live();
  EXPECT_TRUE(has_stop(stop_in_window()));
}

// The settings page reads the call's links and the microphone's reports from the session.
TEST_F(SceneOfSession, TheSettingsPageReadsTheCallsLinksAndTheMicrophone) {
  app::UpdateState update;
  // A session that has not joined a call has no link rows.
  EXPECT_TRUE(shell::settings_inputs(make_session(), update).links.empty());
  phase(s_, ANNA, LinkPhase::Connected);
  zarnu::voice::commands::LinkStats stats{
      .why = {}, .route = {"10.0.0.2:5000", 40, 0, 0, "udp"}, .user = ANNA};
  // Six buffered frames are expected back as a depth of 60 ms, so one frame counts as 10 ms.
  stats.set_figure(zarnu::voice::commands::LinkStats::BUFFER_FRAMES, 6);
  stats.set_figure(zarnu::voice::commands::LinkStats::CONCEALED, 3);
  s_.call.voice.apply_event(
      {ev::LinkStatsEvent{std::make_shared<zarnu::voice::commands::LinkStats>(stats)}}, T0);
  // Robin gets a phase but no statistics; the link must still have a row of its own.
  phase(s_, ROBIN, LinkPhase::Connecting);
  s_.call.audio_running = true;
  s_.call.mic_meter = ev::MicMeter{-20.0f, 0.5f, 2.0f};

  const settings::PageInputs in = shell::settings_inputs(s_, update);
  // Fatal check, because both rows are indexed below; anna's comes first.
  ASSERT_EQ(in.links.size(), 2u);
  EXPECT_EQ(in.links[0].user, ANNA);
  EXPECT_EQ(in.links[0].name, "anna");
  EXPECT_EQ(in.links[0].state, settings::LinkRow::State::Connected);
  EXPECT_TRUE(in.links[0].route);
  EXPECT_EQ(in.links[0].depth_ms, 60u);
  EXPECT_EQ(in.links[0].concealed, 3u);
  EXPECT_EQ(in.links[1].user, ROBIN);
  EXPECT_EQ(in.links[1].state, settings::LinkRow::State::Connecting);
  EXPECT_TRUE(in.audio_running);
  // The level is optional, so its presence is checked before its figures are read.
  ASSERT_TRUE(in.mic_level);
  EXPECT_EQ(in.mic_level->dbfs, -20.0f);
  EXPECT_EQ(in.mic_level->auto_gain_db, 2.0f);
}

}  // namespace
}  // namespace zarnu::ui::voice
