// The composer's recorder drawn headless: the bars by the recorder's phase, the timer, the
// notice, and the buttons' messages, alone and inside the chat column.
#include "ui/chat/recorder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <set>

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>

#include "app/session.hpp"
#include "ui/chat/column.hpp"
#include "ui/chat/inputs.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::chat {
namespace {

using app::AppMsg;
using std::chrono::milliseconds;
namespace vn = app::voice_note;

// Draws the voice recorder's bar and notice without a screen and reads them through clicks and
// pixels. A VoiceNotes object is moved from phase to phase, a view is built from it, and a sweep
// of clicks collects the kinds of message its buttons send. The column tests do the same through a
// whole session, so they also cover the choice between text input and bar. A view shows the state
// it was built from, so a check after a change builds a new one.
[[maybe_unused]] const bool OFFSCREEN = [] {
  // Runs during static initialisation, before main and so before a test can create a simulator;
  // the 1 replaces a value already set.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}();

const vn::Instant T0 = vn::Instant{} + std::chrono::hours(2);
constexpr toolkit::Size WINDOW{800, 600};

// The messages of clicks every 4 px along the line y.
std::set<std::size_t> clicks_along(toolkit::Simulator<AppMsg>& sim, float y, float width) {
  std::set<std::size_t> kinds;
  // Clicks land at x = 2, 6, 10 and so on, so a control must be at least 4 px wide to be sure of a
  // hit; the set folds repeated hits into one entry.
  for (float x = 2; x < width; x += 4) {
    sim.click({x, y});
    for (const AppMsg& m : sim.take_messages()) kinds.insert(m.index());
  }
  return kinds;
}

template <class T>
std::size_t kind() {
  return AppMsg(T{}).index();
}

TEST(Recorder, BarsByPhase) {
  vn::VoiceNotes n;
  EXPECT_FALSE(recorder_bar(n, T0).has_value());
  n.start_recording(T0);
  // Part seconds are dropped: 65.4 s is 1 min 5 s.
  EXPECT_EQ(recording_text(n, T0 + milliseconds(65'400)), "Recording 1:05");
  EXPECT_EQ(recording_text(n, T0 + milliseconds(7'000)), "Recording 0:07");
  ASSERT_TRUE(recorder_bar(n, T0).has_value());

  toolkit::Simulator<AppMsg> sim(*recorder_bar(n, T0), {800, 60}, 1, theme::theme());
  const toolkit::Rect bar = sim.bounds_at({});
  EXPECT_EQ(clicks_along(sim, bar.y + bar.height / 2, 800),
            (std::set<std::size_t>{kind<AppMsg::RecordCancel>(), kind<AppMsg::RecordSend>()}));

  // Finishing and uploading show the sending bar, which has no button.
  for (int step = 0; step < 2; ++step) {
    if (step == 0)
      n.finish_recording();
    else
      n.on_recorded(vn::Recorded{{1}, 900, {}});
    ASSERT_TRUE(recorder_bar(n, T0).has_value());
    toolkit::Simulator<AppMsg> sending(*recorder_bar(n, T0), {800, 60}, 1, theme::theme());
    const toolkit::Rect b = sending.bounds_at({});
    // Without a real height the sweep below could find no buttons simply because it hit nothing.
    EXPECT_GT(b.height, 24);
    EXPECT_TRUE(clicks_along(sending, b.y + b.height / 2, 800).empty());
  }
}

TEST(Recorder, NoticeInAmber) {
  vn::VoiceNotes n;
  EXPECT_FALSE(recorder_notice(n).has_value());
  n.notice = "Too short to send.";
  const toolkit::RgbaImage image =
      toolkit::render_to_image(*recorder_notice(n), {200, 20}, 1, theme::theme());
  int amber = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const auto p = image.at(x, y);
      // The comparison adds 1 or 0. Pixels at the glyph edges blend with the background and may
      // fall outside the range, so only clear hits count.
      amber += p[0] > 200 && p[1] > 150 && p[1] < 220 && p[2] < 80;
    }
  EXPECT_GT(amber, 10);
}

struct ColumnTest : ::testing::Test {
  app::Session session = app::Session::start(config::Config{}, "https://chat.example",
                                             platform::Secret("token"), app::User{{1}, "me"});
  void SetUp() override {
    session.upsert_channel(app::Channel{app::ChannelId{5}, "general", app::ChannelKind::Text, 0});
    session.directory.current_channel = app::ChannelId{5};
  }
  // What clicks along the composer's last line report.
  std::set<std::size_t> composer_line(float from_bottom) {
    toolkit::Simulator<AppMsg> sim(column(column_input(session), config::Config{}), WINDOW, 1,
                                   theme::theme());
    return clicks_along(sim, WINDOW.height - from_bottom, WINDOW.width);
  }
};

TEST_F(ColumnTest, TheMicrophoneButtonNeedsAServerThatTakesOgg) {
  // 10 + 41.4 / 2 = 30.7 px from the bottom, so the sweep runs at y = 569.3 in the 600 px window.
  const float input_line = 10 + (18 * 1.3f + 18) / 2;
  EXPECT_FALSE(composer_line(input_line).contains(kind<AppMsg::RecordStart>()));
  session.upload_types = {"image/png", "audio/ogg"};
  EXPECT_TRUE(composer_line(input_line).contains(kind<AppMsg::RecordStart>()));
}

TEST_F(ColumnTest, WhileRecordingTheBarTakesTheInputsPlace) {
  session.chat.composer = "kept";
  // A server without "audio/ogg" still shows a recording from before.
  session.voice_note.voice_notes.start_recording(std::chrono::steady_clock::now());
  const std::set<std::size_t> got = composer_line(10 + 20);
  // Comparing the whole set also shows that nothing else on that line, such as RecordStart, can
  // still be clicked.
  EXPECT_EQ(got, (std::set<std::size_t>{kind<AppMsg::RecordCancel>(), kind<AppMsg::RecordSend>()}));
  EXPECT_EQ(session.chat.composer, "kept");
}

}  // namespace
}  // namespace zarnu::ui::chat
