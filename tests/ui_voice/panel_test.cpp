// The voice panel from scripted call states: its title, the notice lines, the levels and
// each control's message.
#include "ui/voice/panel.hpp"

#include <gtest/gtest.h>

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>

#include "voice_fixture.hpp"

namespace zarnu::ui::voice {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using zarnu::voice::commands::Hint;
using zarnu::voice::commands::HintKind;

constexpr toolkit::Size PANEL{232, 900};

std::vector<std::string> texts(const std::vector<NoticeLine>& lines) {
  std::vector<std::string> out;
  for (const NoticeLine& l : lines) out.push_back(l.text);
  return out;
}

TEST(Panel, TitleFollowsTheCallState) {
  app::Session s = make_session();
  join(s);
  EXPECT_EQ(call_status(s.call.voice), "joining…");
  EXPECT_EQ(room_name(voice_input(s)), "lounge");

  in_call(s, {});
  EXPECT_EQ(call_status(s.call.voice), "alone");

  app::Session three = make_session();
  in_call(three, {ANNA, ROBIN, KIM});
  EXPECT_EQ(call_status(three.call.voice), "0/3 connected");
  phase(three, ANNA, LinkPhase::Connected);
  phase(three, KIM, LinkPhase::Connected);
  EXPECT_EQ(call_status(three.call.voice), "2/3 connected");

  // A call channel that is not listed.
  three.directory.channels.clear();
  EXPECT_EQ(room_name(voice_input(three)), "voice");
}

TEST(Panel, NoticeLinesInTheirOrder) {
  app::Session s = make_session();
  in_call(s, {ANNA});
  EXPECT_TRUE(notice_lines(voice_input(s), T0).empty());

  s.call.voice.apply_event({ev::MicHearsSpeakers{.lag_ms = 80, .hears = true}}, T0);
  s.call.voice.apply_event({ev::MicFailed{.error = std::string("device busy")}}, T0);
  s.call.voice.apply_event({ev::UplinkEconomy{.on = true, .lossy = 2, .of = 3, .worst = 12}}, T0);
  std::vector<NoticeLine> lines = notice_lines(voice_input(s), T0);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"Your mic hears your speakers",
                                                    "No microphone: friends can't hear you",
                                                    "Your upload cannot keep up with this call"}));
  EXPECT_TRUE(
      lines[0].tooltip.starts_with("Friends hear themselves back through you. Zarnu "
                                   "cancels"));
  EXPECT_TRUE(lines[1].tooltip.starts_with("You hear the call, but your microphone did not open"))
      << lines[1].tooltip;
  EXPECT_TRUE(
      lines[2].tooltip.starts_with("2 of 3 friends hear you with pieces missing (up to "
                                   "12 %)"));

  // With the echo guard off the first line says so.
  s.call.voice.set_echo_guard(false);
  EXPECT_NE(notice_lines(voice_input(s), T0)[0].tooltip.find("The echo guard is off"),
            std::string::npos);

  // The finding that the microphone hears the speakers takes the place of the first line.
  s.call.voice.apply_event({ev::AudioHint{.hint = Hint{HintKind::MicrophoneHearsSpeakers}}}, T0);
  lines = notice_lines(voice_input(s), T0);
  EXPECT_EQ(texts(lines)[0], "No microphone: friends can't hear you");
  EXPECT_EQ(texts(lines)[1], "Your microphone hears your speakers");

  s.call.voice.apply_event({ev::AudioHint{.hint = Hint{HintKind::ClippingMicrophone}}}, T0);
  EXPECT_EQ(texts(notice_lines(voice_input(s), T0))[2],
            "Your mic is too loud in the system's sound settings");
}

TEST(Panel, LiveTitleBudgetNeverUnderTheFloor) {
  // A long elapsed text leaves nothing; the cut label still shows three characters.
  EXPECT_EQ(live_title_budget("100:00:00"), 7u);
  EXPECT_EQ(live_title_budget(std::string(40, '9')), 0u);
  EXPECT_EQ(shortened_name("Counter-Strike 2", 0).text, "Co…");
}

class PanelView : public ::testing::Test {
 protected:
  PanelView() : s_(make_session()) { in_call(s_, {}); }

  toolkit::Simulator<AppMsg>& sim() {
    if (!sim_) sim_.emplace(panel(voice_input(s_), scene_, true, 32, 3), PANEL, 1, theme::theme());
    return *sim_;
  }
  std::vector<AppMsg> click(std::initializer_list<std::size_t> path) {
    return click_at(sim(), sim().bounds_at(path));
  }

  app::Session s_;
  VoiceScene scene_ = scene_at();
  std::optional<toolkit::Simulator<AppMsg>> sim_;
};

TEST_F(PanelView, ControlsSendTheirMessages) {
  s_.streams.stream.supports_streams = true;
  // Controls: mic, sound, levels, Go live, space, leave.
  const auto mute = only<AppMsg::MuteSet>(click({0, 1, 0}));
  ASSERT_TRUE(mute.has_value());
  EXPECT_TRUE(mute->on);
  const auto deafen = only<AppMsg::DeafenSet>(click({0, 1, 1}));
  ASSERT_TRUE(deafen.has_value());
  EXPECT_TRUE(deafen->on);
  EXPECT_TRUE(only<AppMsg::LevelsFolded>(click({0, 1, 2})).has_value());
  EXPECT_TRUE(only<AppMsg::OpenSharePicker>(click({0, 1, 3})).has_value());
  EXPECT_TRUE(only<AppMsg::LeaveVoice>(click({0, 1, 5})).has_value());

  // Levels: mic level, volume, noise filter, auto-level; the switches send the opposite.
  const auto denoise = only<AppMsg::NoiseFilterSet>(click({0, 4, 2}));
  ASSERT_TRUE(denoise.has_value());
  EXPECT_EQ(denoise->on, !s_.call.voice.audio().denoise);
  const auto level = only<AppMsg::AutoLevelSet>(click({0, 5, 2}));
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ(level->on, !s_.call.voice.audio().normalize);

  // A slider moved sends its gain, released the save.
  const toolkit::Rect slider = sim().bounds_at({0, 2, 1});
  sim().press({slider.x + slider.width * 0.75f, slider.y + slider.height / 2});
  sim().release({slider.x + slider.width * 0.75f, slider.y + slider.height / 2});
  const std::vector<AppMsg> moved = sim().take_messages();
  ASSERT_EQ(moved.size(), 2u);
  const auto* gain = moved[0].get_if<AppMsg::InputGainSet>();
  ASSERT_NE(gain, nullptr);
  EXPECT_NEAR(gain->gain, 1.5f, 0.1f);
  EXPECT_TRUE(moved[1].holds<AppMsg::AudioSettingsSave>());
}

TEST_F(PanelView, GoLiveOnlyWithStreamsAndNotWhileStarting) {
  // Without a live-stream list from the server the space follows the levels button.
  EXPECT_TRUE(only<AppMsg::LeaveVoice>(click({0, 1, 4})).has_value());
  s_.streams.stream.supports_streams = true;
  scene_.starting = true;
  sim_.reset();
  EXPECT_TRUE(only<AppMsg::LeaveVoice>(click({0, 1, 4})).has_value());
  // While starting the LIVE box follows the controls, with its stop button.
  EXPECT_TRUE(only<AppMsg::StopStreaming>(click({0, 2, 0, 2})).has_value());
}

TEST_F(PanelView, FoldedLevelsLeaveOnlyTitleAndControls) {
  EXPECT_GT(sim().bounds_at({0, 5}).height, 0);
  s_.call.levels_folded = true;
  sim_.reset();
  EXPECT_EQ(sim().bounds_at({0, 2}).height, 0) << "nothing after the controls";
}

TEST_F(PanelView, MicButtonWhileDeafenedIsDisabled) {
  s_.call.voice.set_deafened(true);
  EXPECT_TRUE(click({0, 1, 0}).empty());
  const MicLook look = mic_look(s_.call.voice);
  EXPECT_TRUE(look.mic_off);
  EXPECT_EQ(look.variant, theme::IconButton::Danger);
  EXPECT_EQ(look.tooltip, "Turn sound on first");
}

TEST(MicLook, KeyRules) {
  app::Session s = make_session();
  // Push to talk without the hook acts as always on.
  s.call.voice.set_send_mode(config::SendMode::PushToTalk);
  s.call.voice.set_push_ready(false);
  MicLook look = mic_look(s.call.voice);
  EXPECT_FALSE(look.mic_off);
  EXPECT_EQ(look.tooltip, "Mute microphone");
  EXPECT_EQ(look.variant, theme::IconButton::Plain);

  // With the hook and no key: dim, pointing to the settings.
  s.call.voice.set_push_ready(true);
  look = mic_look(s.call.voice);
  EXPECT_TRUE(look.mic_off);
  EXPECT_EQ(look.variant, theme::IconButton::Dim);
  EXPECT_EQ(look.tooltip, "Push to talk: no key set yet (Settings → Your microphone)");
  s.call.voice.set_push_held(true);
  look = mic_look(s.call.voice);
  EXPECT_FALSE(look.mic_off);
  EXPECT_EQ(look.variant, theme::IconButton::Accent);

  // Another push mode starts with the key let go: push to mute sends until it is held.
  s.call.voice.set_send_mode(config::SendMode::PushToMute);
  look = mic_look(s.call.voice);
  EXPECT_FALSE(look.mic_off);
  EXPECT_EQ(look.variant, theme::IconButton::Plain);
  EXPECT_EQ(look.tooltip, "Push to mute: no key set yet (Settings → Your microphone)");
  s.call.voice.set_push_held(true);
  look = mic_look(s.call.voice);
  EXPECT_TRUE(look.mic_off);
  EXPECT_EQ(look.variant, theme::IconButton::Dim);
  s.call.voice.set_muted(true);
  EXPECT_EQ(mic_look(s.call.voice).tooltip, "Unmute microphone");
  EXPECT_EQ(mic_look(s.call.voice).variant, theme::IconButton::Danger);
}

TEST_F(PanelView, LiveBorderOnlyOnceLive) {
  const auto border = [&] {
    sim_.reset();
    const toolkit::RgbaImage image = sim().render();
    const auto p = image.at(0, 40);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const auto line = border();
  scene_.starting = true;
  EXPECT_EQ(border(), line) << "starting keeps the plain border";
  scene_.own = OwnStream{.title = "Elden Ring", .started = T0 - 425s};
  EXPECT_NE(border(), line);
}

}  // namespace
}  // namespace zarnu::ui::voice
