// The viewer window's update in virtual time: notices and their closing, the close step,
// the answer and candidates, the status and window lines, fullscreen and volume.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "viewer/app/state.hpp"
#include "viewer/app/view.hpp"
#include "viewer_app/fakes.hpp"

namespace zarnu::viewer::app {
namespace {

using namespace testing;
using host::from_viewer::Closed;
using host::from_viewer::Status;

// Each test gets a Harness of its own, so virtual time, the lines sent and the app's state start
// afresh. The tests that walk a table build one Harness per case instead, since a closed viewer or
// a notice would carry over into the next case.
class ViewerUpdate : public ::testing::Test {
 protected:
  // The reasons keep the order in which the lines went out, so comparing with a one-element vector
  // checks the reason and also that the viewer closed just once.
  std::vector<std::string> closed_reasons() const {
    std::vector<std::string> out;
    for (const auto& c : h.out->all<Closed>()) out.push_back(c.reason);
    return out;
  }
  Harness h;
};

// Neither a Hello nor an offer is sent here, so the status line may depend on neither. Three
// seconds give exactly three lines, all with zero figures and an empty codec.
TEST_F(ViewerUpdate, StatusGoesOutEverySecondBeforeTheHello) {
  h.run_for(3s);
  const auto statuses = h.out->all<Status>();
  ASSERT_EQ(statuses.size(), 3u);
  for (const auto& s : statuses) EXPECT_EQ(s, (Status{"Connecting", 0, 0, 0, 0, 0, 0, 0, ""}));
}

// Each limit is checked from both sides, 100 ms before it and at it. In the first case there is no
// notice at 14.9 s and one at 15 s, then no Closed line at 19.9 s and one at 20 s.
TEST_F(ViewerUpdate, NoticesCloseTheViewerAfterTheirWait) {
  struct Case {
    const char* name;
    bool answer;
    Clock::duration notice_at;  // after the start
    std::string notice;
    std::string reason;
    // Counted from the notice, not from the start: the second case closes at 8 s + 2 s = 10 s.
    Clock::duration wait;
  };
  const Case cases[] = {
      {"no connection", false, 15s, std::string(NOTICE_COULD_NOT_CONNECT), "ended", 5s},
      {"no packet after the answer", true, 8s, std::string(NOTICE_NO_PICTURE), "no_packets", 2s},
  };
  for (const Case& c : cases) {
    Harness run;
    test_support::LogCapture logs("warn");
    if (c.answer) run.answer_offer();
    run.run_for(c.notice_at - 100ms);
    EXPECT_FALSE(run.app->phase.notice()) << c.name;
    run.run_for(100ms);
    ASSERT_TRUE(run.app->phase.notice()) << c.name;
    EXPECT_EQ(run.app->phase.notice()->text, c.notice) << c.name;
    // The warning belongs to the wait for packets only. A viewer that never got an answer must not
    // log it, though it closes with a notice too.
    EXPECT_EQ(logs.count("no packet since the answer"), c.answer ? 1u : 0u) << c.name;
    run.run_for(c.wait - 100ms);
    EXPECT_TRUE(run.out->all<Closed>().empty()) << c.name;
    run.run_for(100ms);
    EXPECT_EQ(run.out->all<Closed>(), std::vector<Closed>{Closed{c.reason}}) << c.name;
    EXPECT_TRUE(run.exits()) << c.name;
  }
}

// Once a notice is up, neither its text nor its start may change. The close is timed from `since`,
// so a renewed start would put the close off with every further event. The link's state is still
// recorded behind the notice, as the last check shows.
TEST_F(ViewerUpdate, TheFirstNoticeStaysWhateverFollows) {
  h.answer_offer();
  h.run_for(1s);
  h.line(host::to_viewer::Ended{});
  // The time is copied out here, so the later comparison is with the value from before the second
  // Ended line.
  const Instant since = h.app->phase.notice()->since;
  h.run_for(1s);
  h.line(host::to_viewer::Ended{});
  h.event(ConnEvent::State{LinkState::Failed});
  h.picture(1);
  h.note(decode::DecoderNote::Picture{false, 1280, 720});
  ASSERT_TRUE(h.app->phase.notice());
  EXPECT_EQ(h.app->phase.notice()->text, NOTICE_STREAM_ENDED);
  EXPECT_EQ(h.app->phase.notice()->since, since);
  EXPECT_EQ(h.app->link, LinkState::Failed);
}

// How the stream's end and the link's death show, from a playing picture: the notice, when
// it comes up, and the LIVE clock stopped at it until the viewer closes 5 s later.
TEST_F(ViewerUpdate, TheEndOfTheStreamShowsAtOnceAndStopsTheClock) {
  using Act = std::function<void(Harness&)>;
  // Makes a step that reports a link state. The state is captured by value because the step runs
  // long after this call has returned.
  const auto state = [](LinkState s) { return [s](Harness& r) { r.event(ConnEvent::State{s}); }; };
  const Act ended = [](Harness& r) { r.line(host::to_viewer::Ended{}); };
  struct Case {
    const char* name;
    std::vector<std::pair<Clock::duration, Act>> steps;  // each after the time before it
    std::optional<std::string> notice;                   // none: no notice
    Clock::duration notice_at;                           // after the first step
  };
  const std::string ENDED(NOTICE_STREAM_ENDED), LOST(NOTICE_CONNECTION_LOST);
  // A closed or failed link shows its notice at once, while a silent one is given 3 s: Connected
  // after 2900 ms still prevents the notice. The main client's line does not wait for that limit,
  // so silence at 0 s and Ended at 1 s give the stream's end at 1 s, not a lost connection at 3 s.
  const Case cases[] = {
      {"the main client says it ended", {{0s, ended}}, ENDED, 0s},
      {"the streamer closed the link", {{0s, state(LinkState::Closed)}}, ENDED, 0s},
      {"closed, then the main client's line",
       {{0s, state(LinkState::Closed)}, {1s, ended}},
       ENDED,
       0s},
      {"ended, then the link goes", {{0s, ended}, {1s, state(LinkState::Failed)}}, ENDED, 0s},
      {"ended, then the link is silent",
       {{0s, ended}, {1s, state(LinkState::Disconnected)}},
       ENDED,
       0s},
      {"the link failed", {{0s, state(LinkState::Failed)}}, LOST, 0s},
      // The streamer killed: the link is silent (Disconnected after 2 s) and stays so.
      {"the link stays silent", {{0s, state(LinkState::Disconnected)}}, LOST, 3s},
      {"silent, then the main client's line",
       {{0s, state(LinkState::Disconnected)}, {1s, ended}},
       ENDED,
       1s},
      {"silent for a moment",
       {{0s, state(LinkState::Disconnected)}, {2900ms, state(LinkState::Connected)}},
       std::nullopt,
       0s},
  };
  for (const Case& c : cases) {
    Harness run;
    run.answer_offer();
    run.event(ConnEvent::State{LinkState::Connected});
    run.picture(1);
    run.note(decode::DecoderNote::Picture{false, 1280, 720});
    // Some playing time first moves the LIVE clock on, so that a clock reset by the notice would
    // differ from one stopped at it.
    run.run_for(10s);
    const Instant start = run.clock.now;
    for (const auto& [after, act] : c.steps) {
      run.run_for(after);
      act(run);
    }
    // The steps may have taken longer than notice_at. With Closed at 0 s and Ended at 1 s the
    // difference is 0 s - 1 s = -1 s, which the max turns into no wait at all.
    run.run_for(std::max(c.notice_at - (run.clock.now - start), Clock::duration{}));
    if (!c.notice) {
      // Far longer than the 3 s of silence and the 5 s before a close together, so a timer left
      // running after the link came back would show up here.
      run.run_for(30s);
      EXPECT_FALSE(run.app->phase.notice()) << c.name;
      EXPECT_TRUE(run.out->all<Closed>().empty()) << c.name;
      continue;
    }
    const auto* notice = run.app->phase.notice();
    ASSERT_TRUE(notice) << c.name;
    EXPECT_EQ(notice->text, *c.notice) << c.name;
    // The start must be that of the event that raised the notice, even when a later step has run
    // since: for "closed, then the main client's line" this is checked at 1 s, and `since` must
    // still be 0 s.
    EXPECT_EQ(notice->since, start + c.notice_at) << c.name;
    const auto clock = live_clock(*run.app);
    EXPECT_EQ(clock, std::chrono::duration_cast<std::chrono::seconds>(start + c.notice_at -
                                                                      run.app->started))
        << c.name;
    // Runs to 4.9 s after the notice began, whatever time has passed already. Where a step came 1
    // s after the notice, only 3.9 s are left to run.
    run.run_for(4900ms - (run.clock.now - notice->since));
    EXPECT_EQ(live_clock(*run.app), clock) << c.name;
    EXPECT_EQ(run.app->phase.notice()->text, *c.notice) << c.name;
    EXPECT_TRUE(run.out->all<Closed>().empty()) << c.name;
    run.run_for(100ms);
    EXPECT_EQ(run.out->all<Closed>(), std::vector<Closed>{Closed{"ended"}}) << c.name;
  }
}

// No time passes between the click and the check, so it is the click that closes the viewer and
// not the 5 s wait. The reason stays the one the wait would have given.
TEST_F(ViewerUpdate, ClickingDuringANoticeEndsAtOnce) {
  h.event(ConnEvent::State{LinkState::Closed});
  h.send_msg(msg::PictureClicked{});
  EXPECT_EQ(closed_reasons(), std::vector<std::string>{"ended"});
}

// The first request decides the reason. The window's close and the closed input would give "user"
// and "eof" by themselves, so a second pass through the close step would show as a further reason,
// watcher or connection close.
TEST_F(ViewerUpdate, ClosesOnceWhateverAsksAgain) {
  h.answer_offer();
  h.line(host::to_viewer::Stop{});
  h.line(host::to_viewer::Stop{});
  h.send_msg(msg::WindowEvent{toolkit::WindowCloseRequested{}, {}});
  h.send_msg(msg::InputClosed{});
  h.run_for(10s);
  EXPECT_EQ(closed_reasons(), std::vector<std::string>{"stop"});
  EXPECT_EQ(h.exit_watchers, 1);
  EXPECT_EQ(h.connection().closes, 1);
  // The app must also let go of its connection. The close count above can still be read because
  // the harness keeps the connection as well.
  EXPECT_FALSE(h.app->connection);
  EXPECT_TRUE(h.exits());
}

// Time stands still in each case, so the close has to follow from the message itself and not from
// a later tick.
TEST_F(ViewerUpdate, EachWayOfEndingGivesItsReason) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> act;
    const char* reason;
  };
  const Case cases[] = {
      {"input closed", [](Harness& r) { r.send_msg(msg::InputClosed{}); }, "eof"},
      {"stop watching", [](Harness& r) { r.send_msg(msg::StopWatching{}); }, "user"},
      {"window closed",
       [](Harness& r) {
         r.send_msg(msg::WindowEvent{toolkit::WindowCloseRequested{}, {}});
       },
       "user"},
      {"AV1 unusable", [](Harness& r) { r.note(decode::DecoderNote::Av1Unusable{}); }, "no_av1"},
      {"answer failed",
       [](Harness& r) {
         // Set before the offer goes in, because the answer is attempted within answer_offer().
         r.answer_error = "no DTLS";
         r.answer_offer();
       },
       "failed"},
  };
  for (const Case& c : cases) {
    Harness run;
    test_support::LogCapture logs("error");
    c.act(run);
    EXPECT_EQ(run.out->all<Closed>(), std::vector<Closed>{Closed{c.reason}}) << c.name;
    // Only the failed answer is an error worth logging. The other endings are ordinary ones and
    // must leave the error log empty.
    EXPECT_EQ(logs.count("could not answer the stream offer"),
              std::string(c.reason) == "failed" ? 1u : 0u)
        << c.name;
  }
}

// Candidates may come before there is a connection to take them. They wait in pending_candidates,
// go to the connection after the answer in the order they came, and one that is refused must not
// stop those behind it.
TEST_F(ViewerUpdate, CandidatesBeforeTheAnswerAreAddedAfterItInOrder) {
  test_support::LogCapture logs("debug");
  const auto candidate = [](std::string text) {
    return net::proto::RTCIceCandidateInit{std::move(text), "0", 0, std::nullopt, std::nullopt}
        .serialize();
  };
  h.line(host::to_viewer::Ice{candidate("a")});
  h.line(host::to_viewer::Ice{"{not json"});
  h.line(host::to_viewer::Ice{candidate("refuse")});
  h.line(host::to_viewer::Ice{candidate("b")});
  // Nothing is judged while waiting: the malformed text and the candidate to be refused are queued
  // like the others, which makes four.
  EXPECT_EQ(h.app->pending_candidates.size(), 4u);
  // Marks where the answer's tasks begin, so that the count below leaves out those of the lines
  // before it.
  const auto answered_at = h.tasks.size();
  h.answer_offer();
  EXPECT_EQ(h.connection().candidates, (std::vector<std::string>{"a", "b"}));
  // One refusal for the text that is no JSON and one for the candidate "refuse". The other two of
  // the four reach the connection.
  EXPECT_EQ(logs.count("ice candidate refused"), 2u);
  EXPECT_TRUE(h.app->pending_candidates.empty());
  // The answer's own task list holds one job for all of them.
  std::size_t jobs = 0;
  // Each item that is a blocking job adds 1, others add 0. One job per candidate would give 1 + 4
  // = 5 and could let them overtake each other, as separate jobs have no fixed order.
  for (std::size_t i = answered_at; i < h.tasks.size(); ++i)
    for (const auto& item : h.tasks[i].items())
      jobs += std::holds_alternative<std::shared_ptr<toolkit::core::BlockingJob>>(item);
  EXPECT_EQ(jobs, 2u);  // the offer's connection task, then the candidates
  // With a connection in place a candidate is passed on directly, behind the ones that had waited.
  h.line(host::to_viewer::Ice{candidate("c")});
  EXPECT_EQ(h.connection().candidates, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(h.out->all<host::from_viewer::Answer>(),
            std::vector<host::from_viewer::Answer>{{"answer for offer"}});
}

// A new answer replaces the connection: the old one is closed exactly once and the new one stays
// open.
TEST_F(ViewerUpdate, ASecondAnswerClosesTheFirstConnection) {
  h.answer_offer();
  h.answer_offer();
  ASSERT_EQ(h.connections.size(), 2u);
  EXPECT_EQ(h.connections[0]->closes, 1);
  EXPECT_EQ(h.connections[1]->closes, 0);
  EXPECT_EQ(h.app->connection, h.connections[1]);
  // The keyframe clock has to change together with the connection. If the first one's were kept,
  // requests would go to a connection that is already closed.
  EXPECT_EQ(h.app->keyframes, h.connections[1]->keyframes());
}

// Without a line writer or a bus: the close step's line comes back first, then the exit
// watcher's start, each once.
TEST(ViewerUpdateEffects, TheCloseReturnsItsLineAndTheExitWatcherOnce) {
  auto [app, task] = boot(ViewerShared{}, ViewerSeams{});
  const ViewerStep stop = update(app, {msg::Inbox{{host::to_viewer::Stop{}}}});
  EXPECT_EQ(stop.effects.lines, std::vector<host::FromViewer>{{host::from_viewer::Closed{"stop"}}});
  EXPECT_TRUE(stop.effects.start_exit_watcher);
  EXPECT_FALSE(stop.effects.keep_awake);
  // StopWatching would close with a line of its own on an open viewer. After the stop it must give
  // neither a second line nor a second watcher.
  const ViewerStep again = update(app, {msg::StopWatching{}});
  EXPECT_TRUE(again.effects.lines.empty());
  EXPECT_FALSE(again.effects.start_exit_watcher);
}

// The offer's job can finish after the viewer has closed. The connection it brings must then be
// closed at once, because the close step ran without it, and no answer may go to the main client.
TEST_F(ViewerUpdate, AnAnswerAfterTheCloseIsLetGo) {
  // Calls update() directly and keeps the task unrun, so the offer's job is still outstanding when
  // the stop arrives.
  const ViewerTask offer = update(*h.app, {msg::Inbox{{host::to_viewer::Offer{"offer"}}}}).task;
  h.line(host::to_viewer::Stop{});
  // The job runs only now, and its replies reach an app that has already closed.
  for (auto& reply : Harness::run_jobs(offer)) h.send(std::move(reply));
  EXPECT_EQ(h.connection().closes, 1);
  EXPECT_TRUE(h.out->all<host::from_viewer::Answer>().empty());
}

// The limit itself does not count: clicks 399 ms apart toggle, clicks 400 ms apart are two single
// clicks.
TEST_F(ViewerUpdate, TwoClicksUnder400MillisecondsToggleFullscreen) {
  struct Case {
    Clock::duration gap;
    bool fullscreen;
  };
  for (const Case c : {Case{399ms, true}, Case{400ms, false}}) {
    Harness run;
    // Without a known window there would be nothing to address an operation to, and the check of
    // the task would find none in either case.
    run.send_msg(msg::WindowKnown{toolkit::WindowId{7}});
    run.send_msg(msg::PictureClicked{});
    run.clock.advance(c.gap);
    const ViewerTask task = run.send_msg(msg::PictureClicked{});
    EXPECT_EQ(run.app->fullscreen, c.fullscreen) << c.gap.count();
    EXPECT_EQ(window_ops(task).size(), c.fullscreen ? 1u : 0u);
  }
}

// A fullscreen size must not be remembered as the window's place. The move and resize from before
// are held back while fullscreen lasts and go out once, after leaving it.
TEST_F(ViewerUpdate, NoWindowLineWhileFullscreen) {
  h.send_msg(msg::WindowKnown{toolkit::WindowId{1}});
  // Fractions are dropped toward zero, so 10.5 and -20.9 become 10 and -20 in the line, and the
  // width 800.7 below becomes 800.
  h.send_msg(msg::WindowEvent{toolkit::WindowMoved{{10.5f, -20.9f}}, {1}});
  h.send_msg(msg::WindowEvent{toolkit::WindowResized{{800.7f, 600}}, {1}});
  h.send_msg(msg::ToggleFullscreen{});
  h.run_for(3s);
  EXPECT_TRUE(h.out->all<host::from_viewer::Window>().empty());
  const ViewerTask leave = h.send_msg(msg::LeaveFullscreen{});
  ASSERT_EQ(window_ops(leave).size(), 1u);
  EXPECT_EQ(window_ops(leave)[0].mode, toolkit::WindowMode::Windowed);
  h.run_for(1s);
  const std::vector<host::from_viewer::Window> expected{{{10, -20, 800, 600}}};
  EXPECT_EQ(h.out->all<host::from_viewer::Window>(), expected);
  // Two more seconds without a move or resize add no line: a place is sent when it has changed,
  // not every second.
  h.run_for(2s);
  EXPECT_EQ(h.out->all<host::from_viewer::Window>().size(), 1u);
  // Escape outside fullscreen does nothing.
  EXPECT_TRUE(window_ops(h.send_msg(msg::LeaveFullscreen{})).empty());
}

// The slider speaks in percent and the playback in a factor, so 150 becomes 1.5. The playback
// follows each slider message at once, but the main client hears of it only on release.
TEST_F(ViewerUpdate, VolumeFromTheSliderAndTheMainClient) {
  h.send_msg(msg::Volume{150});
  EXPECT_FLOAT_EQ(h.shared.playback->volume.load(), 1.5f);
  h.send_msg(msg::VolumeReleased{});
  EXPECT_EQ(h.out->all<host::from_viewer::Volume>(),
            std::vector<host::from_viewer::Volume>{{1.5f}});
  // The last figure is the volume. 7.0 is cut to 2.0, the top of the slider's range of 200 %.
  h.line(host::to_viewer::Prefs{150, false, true, 7.0f});
  EXPECT_FLOAT_EQ(h.shared.playback->volume.load(), 2.0f);
  h.send_msg(msg::ToggleMute{});
  EXPECT_TRUE(h.shared.playback->muted.load());
  // Still the one line from the release. Volumes that come from the main client are not sent back
  // to it, and the mute sends none.
  EXPECT_TRUE(h.out->all<host::from_viewer::Volume>().size() == 1);
}

// Hello sets the starting delay even in automatic mode. After that the decode thread owns the
// value as long as the mode is automatic, and Prefs may overwrite it only when switching automatic
// off.
TEST_F(ViewerUpdate, HelloAndPrefsSetTheDelay) {
  host::to_viewer::Hello hello;
  hello.streamer = {net::proto::UserId{5}, "ana"};
  hello.delay_ms = 150;
  hello.delay_auto = true;
  h.line(hello);
  EXPECT_TRUE(h.shared.delay->automatic.load());
  EXPECT_EQ(h.shared.delay->delay_ms.load(), 150u);
  h.shared.delay->delay_ms.store(42);  // the decode thread's automatic value
  h.line(host::to_viewer::Prefs{300, true, false, 0.8f});
  // The 300 of the Prefs line is ignored while automatic is on, or it would undo the 42 stored
  // above. The next line, with automatic off, does apply it.
  EXPECT_EQ(h.shared.delay->delay_ms.load(), 42u);
  h.line(host::to_viewer::Prefs{300, false, false, 0.8f});
  EXPECT_FALSE(h.shared.delay->automatic.load());
  EXPECT_EQ(h.shared.delay->delay_ms.load(), 300u);
}

// What counts is a point somewhat inside the window, not its corner. A corner at -48, -48 lies off
// the monitor and is accepted, while one at x = 1900 lies on it but is only 20 px from the edge at
// 1920 and is refused. The last case sits at the end of the int32 range, where adding an offset in
// 32 bits would overflow.
TEST_F(ViewerUpdate, TheRememberedPlaceIsUsedOnlyOnAMonitor) {
  struct Case {
    const char* name;
    host::WindowRect place;
    bool moved;
  };
  const Case cases[] = {
      {"inside", {100, 50, 200, 100}, true},
      {"probe point just inside", {-48, -48, 900, 700}, true},
      {"corner on the monitor, probe point off it", {1900, 10, 900, 700}, false},
      {"far away", {INT32_MAX, INT32_MAX, 900, 700}, false},
  };
  for (const Case& c : cases) {
    Harness run;
    test_support::LogCapture logs("info");
    run.monitors = {{0, 0, 1920, 1080}};
    host::to_viewer::Hello hello;
    hello.window = c.place;
    // Fullscreen makes a SetMode follow in every case, after the move and resize if there are any.
    // A refused place therefore drops the place alone and not the mode.
    hello.fullscreen = true;
    EXPECT_TRUE(window_ops(run.line(hello)).empty()) << c.name;  // no window yet
    const auto ops = window_ops(run.send_msg(msg::WindowKnown{toolkit::WindowId{3}}));
    const std::size_t moves = c.moved ? 2 : 0;
    ASSERT_EQ(ops.size(), moves + 1) << c.name;
    if (c.moved) {
      EXPECT_EQ(ops[0].kind, toolkit::core::WindowOp::Kind::Move) << c.name;
      EXPECT_EQ(ops[0].position.x, static_cast<float>(c.place.x)) << c.name;
      EXPECT_EQ(ops[1].kind, toolkit::core::WindowOp::Kind::Resize) << c.name;
      // A remembered size is raised to at least 320 x 180: the first case's 200 x 100 is opened at
      // 320 x 180.
      EXPECT_EQ(ops[1].size.width, std::max(320.0f, static_cast<float>(c.place.w))) << c.name;
      EXPECT_EQ(ops[1].size.height, std::max(180.0f, static_cast<float>(c.place.h))) << c.name;
    }
    EXPECT_EQ(ops.back().kind, toolkit::core::WindowOp::Kind::SetMode) << c.name;
    EXPECT_EQ(logs.count("the remembered viewer place is on no monitor"), c.moved ? 0u : 1u)
        << c.name;
    // The place is used up by the first WindowKnown. A repeated one must not pull the window back
    // to where it was opened.
    EXPECT_TRUE(window_ops(run.send_msg(msg::WindowKnown{toolkit::WindowId{3}})).empty()) << c.name;
  }
}

// The size is cut first, then the position is moved. On 1280 x 720 the height left is 720 - 32 - 8
// = 680. Off the bottom, y becomes 1040 - 8 - 700 = 332, and off the right, x becomes 3200 - 4 -
// 1120 = 2076. The minimum of 480 x 300 wins over the area, even if the window then hangs out of
// it.
TEST(ViewerWindowFit, TheWindowAndItsFrameFitTheWorkArea) {
  struct Case {
    const char* name;
    // Holds edges (left, top, right, bottom), unlike the x, y, width and height of WindowRect: the
    // second monitor spans x from 1920 to 3200.
    platform::desktop::Rect work;
    host::WindowRect wanted, fitted;
  };
  // The frame allowance: 4 left and right, 32 above, 8 below.
  const Case cases[] = {
      {"fits as it is", {0, 0, 1920, 1040}, {100, 100, 1120, 700}, {100, 100, 1120, 700}},
      {"the default size on a 720 px monitor",
       {0, 0, 1280, 720},
       {0, 0, 1120, 700},
       {4, 32, 1120, 680}},
      {"off the bottom: moved up",
       {0, 0, 1920, 1040},
       {300, 400, 1120, 700},
       {300, 332, 1120, 700}},
      {"off the right on a second monitor",
       {1920, 0, 3200, 1024},
       {2500, 100, 1120, 700},
       {2076, 100, 1120, 700}},
      {"off the left and the top", {0, 24, 1920, 1080}, {-200, 0, 800, 600}, {4, 56, 800, 600}},
      {"larger than the area", {0, 0, 1024, 600}, {50, 50, 1600, 900}, {4, 32, 1016, 560}},
      {"an area below the minimum keeps the minimum",
       {0, 0, 400, 240},
       {0, 0, 1120, 700},
       {4, 32, 480, 300}},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_window(c.work, c.wanted), c.fitted) << c.name;
}

// Checks that fitting is applied on opening and that only needed operations are sent: a default
// size that fits gives none, one that is too tall gives a resize without a move.
TEST_F(ViewerUpdate, TheWindowOpensWithinItsMonitorsWorkArea) {
  struct Case {
    const char* name;
    std::vector<MonitorArea> areas;
    std::optional<host::WindowRect> remembered;
    std::vector<toolkit::core::WindowOp::Kind> ops;
    toolkit::Point at;
    toolkit::Size size;
  };
  using K = toolkit::core::WindowOp::Kind;
  const MonitorArea small{{0, 0, 1280, 720}, {0, 0, 1280, 720}, true};
  // The work area ends 40 px above the monitor's bottom, so the window at y = 500 is moved up to
  // 1040 - 8 - 700 = 332 and not to 372.
  const MonitorArea large{{1280, 0, 3200, 1080}, {1280, 0, 3200, 1040}, false};
  const Case cases[] = {
      {"the default size fits", {large}, std::nullopt, {}, {}, {}},
      {"the default size is too tall", {small, large}, std::nullopt, {K::Resize}, {}, {1120, 680}},
      {"a remembered place hanging off the bottom",
       {small, large},
       host::WindowRect{1400, 500, 1120, 700},
       {K::Move, K::Resize},
       {1400, 332},
       {1120, 700}},
      {"a remembered place too tall for its monitor",
       {small, large},
       host::WindowRect{100, 100, 1120, 700},
       {K::Move, K::Resize},
       {100, 32},
       {1120, 680}},
  };
  for (const Case& c : cases) {
    Harness run;
    run.monitor_areas = c.areas;
    // The harness keeps the monitors and their areas in separate lists, so both have to be filled
    // with the same screens.
    for (const auto& area : c.areas) run.monitors.push_back(area.monitor);
    host::to_viewer::Hello hello;
    hello.window = c.remembered;
    run.line(hello);
    const auto ops = window_ops(run.send_msg(msg::WindowKnown{toolkit::WindowId{3}}));
    std::vector<K> kinds;
    for (const auto& op : ops) kinds.push_back(op.kind);
    EXPECT_EQ(kinds, c.ops) << c.name;
    for (const auto& op : ops) {
      if (op.kind == K::Move) {
        EXPECT_EQ(op.position.x, c.at.x) << c.name;
        EXPECT_EQ(op.position.y, c.at.y) << c.name;
      } else {
        EXPECT_EQ(op.size.width, c.size.width) << c.name;
        EXPECT_EQ(op.size.height, c.size.height) << c.name;
      }
    }
  }
}

// Before the first picture, and again while waiting for a keyframe, the connection holds for 2000
// ms; with a picture playing it is 600 ms. The value is brought up to date by a tick, hence the
// 100 ms before each check.
TEST_F(ViewerUpdate, TheHoldFollowsThePhase) {
  h.answer_offer();
  h.run_for(100ms);
  EXPECT_EQ(h.connection().hold, 2000ms);
  h.picture(1);
  h.note(decode::DecoderNote::Picture{false, 1280, 720});
  h.run_for(100ms);
  EXPECT_EQ(h.connection().hold, 600ms);
  h.connection().stats()->waiting_for_keyframe = true;
  h.run_for(1s);  // a pass takes the flag into the snapshot
  h.run_for(100ms);
  EXPECT_EQ(h.connection().hold, 2000ms);
  // Switches the long hold off: the connection still waits for a keyframe here, yet the hold drops
  // to 600 ms.
  h.app->seams.no_first_keyframe_hold = true;
  h.run_for(100ms);
  EXPECT_EQ(h.connection().hold, 600ms);
}

// The track's arrival asks at once, and the request is repeated 2500 ms later as long as no
// picture has come.
TEST_F(ViewerUpdate, TheWindowAsksForTheFirstKeyframeEvery2500Milliseconds) {
  h.answer_offer();
  h.event(ConnEvent::VideoTrack{});
  EXPECT_EQ(h.connection().plis, 1);
  h.run_for(2400ms);
  EXPECT_EQ(h.connection().plis, 1);
  h.run_for(100ms);
  EXPECT_EQ(h.connection().plis, 2);
  h.picture(1);
  h.note(decode::DecoderNote::Picture{false, 1280, 720});
  // Time enough for two more requests, at 2.5 s and 5 s. The first picture must have ended the
  // repeating.
  h.run_for(5s);
  EXPECT_EQ(h.connection().plis, 2);
  // The decoder's requests go straight to the clock, which allows one a second.
  h.note(decode::DecoderNote::KeyframeWanted{});
  h.note(decode::DecoderNote::KeyframeWanted{});
  // Both notes come at the same instant, so one request passes and the count goes from 2 to 3.
  // Both are still counted as decode errors.
  EXPECT_EQ(h.connection().plis, 3);
  EXPECT_EQ(h.app->decode_errors, 2u);
}

TEST_F(ViewerUpdate, TheStatusCarriesTheSecondsRates) {
  h.answer_offer();
  h.picture(1, 1920, 1080);
  h.note(decode::DecoderNote::Picture{true, 1920, 1080});
  h.shared.delay->delay_ms.store(150);
  // Closes the first second before any counter grows, so the second status line covers just what
  // follows.
  h.run_for(1s);
  h.picture(61, 1920, 1080);
  // Only pictures reported as drawn make up the frame rate. These 60 calls within one second are
  // the 60 in the line below.
  for (std::uint64_t g = 1; g <= 60; ++g) h.shared.shown->drawn(g);
  h.connection().stats()->bytes_received = 1'000'000;
  h.event(ConnEvent::VideoPackets{1'000'000, 3, 1});
  h.shared.sound->bytes_received.store(16'000);
  h.note(decode::DecoderNote::KeyframeWanted{});
  h.run_for(1s);
  const auto statuses = h.out->all<Status>();
  ASSERT_EQ(statuses.size(), 2u);
  // The rates are bits over one second: 1,000,000 bytes x 8 = 8000 kbps for the picture and 16,000
  // x 8 = 128 kbps for the sound.
  EXPECT_EQ(statuses[1], (Status{"Connecting", 1920, 1080, 60, 8000, 1, 150, 128, "AV1"}));
  EXPECT_EQ(h.app->recovered, 3u);
  EXPECT_EQ(h.app->gaps_given_up, 1u);
}

// Six seconds of a 480 kbps, 60 fps stream whose window draws every other picture: the
// reader counts each packet's bytes (and reports its totals every 300th packet, here every
// 5 s), the decoder hands out 60 pictures a second.
TEST_F(ViewerUpdate, TheFiguresAreTheReceivedRateAndThePicturesDrawnEverySecond) {
  constexpr std::uint64_t PACKET_BYTES = 1000;
  constexpr std::uint64_t PACKETS_PER_TICK = 6;  // 60 a second: 480 kbps
  h.answer_offer();
  const auto stats = h.connection().stats();
  std::uint64_t packets = 0;
  std::uint64_t generation = 0;
  // Lines sent before the loop are left out, so that exactly the six seconds below are compared.
  const auto statuses_before = h.out->all<Status>().size();
  for (int tick = 0; tick < 60; ++tick) {
    for (std::uint64_t i = 0; i < PACKETS_PER_TICK; ++i) {
      ++packets;
      stats->packets_received = packets;
      stats->bytes_received = packets * PACKET_BYTES;
      // With 360 packets in all this happens once, at the 50th tick. A rate taken from these
      // reports would be 2400 kbps in the fifth second and 0 in the others, where 480 is expected
      // in each.
      if (packets % 300 == 0) h.event(ConnEvent::VideoPackets{packets * PACKET_BYTES, 0, 0});
    }
    for (int i = 0; i < 6; ++i) {
      h.picture(++generation);
      h.note(decode::DecoderNote::Picture{false, 1280, 720});
      if (generation % 2 == 0) h.shared.shown->drawn(generation);
    }
    // Time and tick are driven by hand, so each tenth of a second has its packets and pictures in
    // place before the tick that counts them.
    h.clock.advance(100ms);
    h.send_msg(msg::Tick{});
  }
  const auto all = h.out->all<Status>();
  std::vector<std::uint32_t> kbps;
  std::vector<float> fps;
  for (std::size_t i = statuses_before; i < all.size(); ++i) {
    kbps.push_back(all[i].kbps);
    fps.push_back(all[i].fps);
  }
  EXPECT_EQ(kbps, std::vector<std::uint32_t>(6, 480));
  EXPECT_EQ(fps, std::vector<float>(6, 30.0f));
}

TEST_F(ViewerUpdate, ARouteQueryStartsAtMostEverySecondPass) {
  h.answer_offer();
  h.run_for(6s);
  EXPECT_EQ(h.connection().routes, 3);  // passes 2, 4 and 6
  EXPECT_EQ(h.app->route, "direct udp");
  // The reply has come back by now and cleared the flag. If it stayed set, it would stand in the
  // way of the next query.
  EXPECT_FALSE(h.app->route_query_running);
}

// The hold on the computer's sleep starts with the first picture and ends in the close step
// itself, not only when the process goes.
TEST_F(ViewerUpdate, KeepAwakeWhileAPicturePlays) {
  EXPECT_FALSE(h.performer->keep_awake().active());
  h.picture(1);
  h.note(decode::DecoderNote::Picture{false, 1280, 720});
  EXPECT_TRUE(h.performer->keep_awake().active());
  h.line(host::to_viewer::Stop{});
  EXPECT_FALSE(h.performer->keep_awake().active());
}

// Packets grew by 160 - 100 = 60. Lost fell from 5 to 2, which would wrap around as an unsigned
// difference, so the new count of 2 is taken as it is. The queue is a level and not a counter: its
// present 3 is kept without subtracting.
TEST(ViewerSecondTest, CountsAreTheGrowthOrTheCountOfANewConnection) {
  ViewerSecond before;
  before.packets = 100;
  before.lost = 5;
  before.queue = 9;
  ViewerSecond now;
  now.packets = 160;
  now.lost = 2;  // a new connection counting from 0
  now.queue = 3;
  now.waiting_for_keyframe = true;
  const ViewerSecond second = second_between(now, before);
  EXPECT_EQ(second.packets, 60u);
  EXPECT_EQ(second.lost, 2u);
  EXPECT_EQ(second.queue, 3u);
  EXPECT_TRUE(second.waiting_for_keyframe);
}

// Converting a float that is NaN or out of range to an integer is undefined in C++, so these
// functions settle such values first. Fractions go toward zero: -3.7 gives -3, not -4.
TEST(ViewerConversions, SaturateAndDropFractions) {
  EXPECT_EQ(to_i32(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(to_i32(-3.7f), -3);
  EXPECT_EQ(to_i32(1e20f), INT32_MAX);
  EXPECT_EQ(to_i32(-1e20f), INT32_MIN);
  EXPECT_EQ(to_u32(-1), 0u);
  EXPECT_EQ(to_u32(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(to_u32(799.9), 799u);
  EXPECT_EQ(to_u32(1e12), UINT32_MAX);
}

}  // namespace
}  // namespace zarnu::viewer::app
