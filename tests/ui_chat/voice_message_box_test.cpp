// The voice-message box drawn headless from scripted player states: its time text, the
// bars coloured as played, the waveform's heights, and what its controls report.
#include "ui/chat/voice_message_box.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <functional>

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>

#include "app/session.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::chat {
namespace {

using app::AppMsg;
using std::chrono::milliseconds;
using toolkit::Rect;
namespace vn = app::voice_note;

// Draws the voice-message box for a chosen player state at a fixed instant and compares its text,
// bar colours, bar heights and messages with what that state calls for. The VoiceNotes inside the
// session is the shared state: a test scripts it first, then builds the box from it, since the box
// is not rebuilt afterwards. Layout paths find the play button and the waveform in the box's row,
// and pixels read from the rendered image tell played bars from the rest.
[[maybe_unused]] const bool BOX_OFFSCREEN = [] {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}();

const vn::Instant BOX_T0 = vn::Instant{} + std::chrono::hours(2);
constexpr toolkit::Size BOX_WINDOW{400, 80};

net::proto::Attachment voice(std::optional<std::uint32_t> duration) {
  net::proto::Attachment a;
  a.id.value = "v1";
  a.name = "voice-message.ogg";
  a.mime = "audio/ogg";
  a.duration_ms = duration;
  return a;
}

// Colours come as 0 to 1 and pixels as bytes: a channel of 0.5 becomes 128 and accepts 125 to 131.
// Alpha is not compared.
bool near(std::array<std::uint8_t, 4> p, toolkit::Color c) {
  return std::abs(p[0] - int(std::lround(c.r * 255))) <= 3 &&
         std::abs(p[1] - int(std::lround(c.g * 255))) <= 3 &&
         std::abs(p[2] - int(std::lround(c.b * 255))) <= 3;
}

struct BoxTest : ::testing::Test {
  app::Session session = app::Session::start(config::Config{}, "https://chat.example",
                                             platform::Secret("token"), app::User{{1}, "me"});
  // A reference into session, so it must be declared after it; assigning to notes replaces the
  // session's own object.
  vn::VoiceNotes& notes = session.voice_note.voice_notes;

  toolkit::Simulator<AppMsg> draw(const net::proto::Attachment& a) {
    return toolkit::Simulator<AppMsg>(voice_message_box(notes, a, BOX_T0), BOX_WINDOW, 1,
                                      theme::theme());
  }
  // The waveform: the box's row, second child.
  static Rect waveform(toolkit::Simulator<AppMsg>& sim) { return sim.bounds_at({0, 1}); }
  // How many bars, from the left, are drawn in ACCENT (the rest must be MUTED).
  static std::size_t accent_bars(toolkit::Simulator<AppMsg>& sim) {
    const Rect w = waveform(sim);
    const toolkit::RgbaImage image = sim.render();
    std::size_t accent = 0;
    for (std::size_t k = 0; k < vn::BARS; ++k) {
      // Bars start every 4 px, and 1.5 px in is inside the bar and not the gap: bar 20 is read at
      // w.x + 81.5.
      const auto p = image.at(int(w.x + float(k) * 4 + 1.5f), int(w.y + w.height / 2));
      if (near(p, theme::ACCENT)) {
        // Holds only while every bar before k was ACCENT too, so an ACCENT bar after a MUTED one
        // fails here.
        EXPECT_EQ(accent, k) << "bar " << k << " out of order";
        ++accent;
      } else {
        EXPECT_TRUE(near(p, theme::MUTED)) << "bar " << k;
      }
    }
    return accent;
  }
};

TEST_F(BoxTest, TimeTextAndPlayedBarsFollowThePlayer) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> duration;
    std::function<void(vn::VoiceNotes&)> script;
    const char* text;
    std::size_t played;
  };
  const Case cases[] = {
      {"not playing", 125'000, [](vn::VoiceNotes&) {}, "2:05", 0},
      {"no duration", std::nullopt, [](vn::VoiceNotes&) {}, "0:00", 0},
      {"half played", 60'000,
       [](vn::VoiceNotes& n) {
         n.load_or_play(app::AttachmentId{"v1"}, 0, true);
         // Started 30 s before BOX_T0 with a length of 60 s, so half is played: 0:30, and 20 of
         // the 40 bars.
         n.mark_playing(app::AttachmentId{"v1"}, 60'000, BOX_T0 - milliseconds(30'000));
       },
       "0:30 / 1:00", 20},
      {"loading", 60'000,
       [](vn::VoiceNotes& n) { n.load_or_play(app::AttachmentId{"v1"}, 0, false); }, "loading…", 0},
      {"another message plays", 60'000,
       [](vn::VoiceNotes& n) {
         n.load_or_play(app::AttachmentId{"other"}, 0, true);
         n.mark_playing(app::AttachmentId{"other"}, 60'000, BOX_T0 - milliseconds(30'000));
       },
       "1:00", 0},
      {"pressed at the middle, not playing", 60'000,
       [](vn::VoiceNotes& n) {
         n.seek(app::AttachmentId{"v1"}, vn::SEEK_MOVE, 79.5f, 60'000, false);
         // The press passes x = 0 and still lands in the middle: the position is the one the
         // earlier move left, 79.5 px, which stands for 30 s of 60.
         n.seek(app::AttachmentId{"v1"}, vn::SEEK_PRESS, 0, 60'000, false);
       },
       "0:30 / 1:00", 20},
      {"pointer over it, not pressed", 60'000,
       [](vn::VoiceNotes& n) {
         n.seek(app::AttachmentId{"v1"}, vn::SEEK_MOVE, 79.5f, 60'000, false);
       },
       "1:00", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one session, so playback left by the one before has to be cleared.
    notes = vn::VoiceNotes{};
    c.script(notes);
    const net::proto::Attachment a = voice(c.duration);
    EXPECT_EQ(voice_message_time_text(notes, a, BOX_T0), c.text);
    auto sim = draw(a);
    EXPECT_EQ(waveform(sim).width, WAVEFORM_WIDTH);
    EXPECT_EQ(accent_bars(sim), c.played);
  }
}

TEST_F(BoxTest, BarsAreAsTallAsTheirWaveform) {
  std::vector<std::uint8_t> levels(40, 0);
  levels[0] = 255;
  notes.store_waveform(app::AttachmentId{"v1"}, levels);
  auto sim = draw(voice(1000));
  EXPECT_FLOAT_EQ(sim.bounds_at({0, 1, 0, 0}).height, 24);
  // Level 0 keeps 3 px, so a silent stretch still shows as bars.
  EXPECT_FLOAT_EQ(sim.bounds_at({0, 1, 0, 1}).height, 3);
}

TEST_F(BoxTest, ControlsReportWithTheIdAndTheDuration) {
  auto sim = draw(voice(60'000));
  const Rect play = sim.bounds_at({0, 0});
  sim.click({play.x + play.width / 2, play.y + play.height / 2});
  auto got = sim.take_messages();
  ASSERT_EQ(got.size(), 1u);
  const auto& p = got[0].get<AppMsg::VoiceMessagePlay>();
  EXPECT_EQ(p.id.value, "v1");
  EXPECT_EQ(p.duration_ms, 60'000u);

  const Rect w = waveform(sim);
  sim.move_to({w.x + 40, w.y + 12});
  sim.event(toolkit::ButtonPressed{toolkit::MouseButton::Left, {w.x + 40, w.y + 12}});
  sim.event(toolkit::ButtonReleased{toolkit::MouseButton::Left, {w.x + 40, w.y + 12}});
  sim.move_to({w.x + w.width + 60, w.y + 12});
  std::vector<std::pair<int, float>> gestures;
  for (const AppMsg& m : sim.take_messages()) {
    const auto* s = m.get_if<AppMsg::VoiceMessageSeek>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->id.value, "v1");
    EXPECT_EQ(s->duration_ms, 60'000u);
    gestures.push_back({s->gesture, s->x});
  }
  // Only the move carries a position, measured from the waveform's left edge; press, release and
  // leaving send 0. That is why the pointer is moved before the button is pressed.
  EXPECT_EQ(gestures, (std::vector<std::pair<int, float>>{{0, 40.0f}, {1, 0}, {2, 0}, {3, 0}}));
}

}  // namespace
}  // namespace zarnu::ui::chat
