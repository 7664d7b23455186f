// The settings page drawn headless: the section list (wide and narrow) and its messages,
// each section's cards, the switches, choices, sliders, buttons, fields and pick lists and
// the changes they send, and the rows that come and go with the values.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>

#include "app/session.hpp"
#include "ui/settings/inputs.hpp"
#include "ui/settings/settings.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::settings {
namespace {

using app::AppMsg;
using app::UserId;
using toolkit::Key;
using toolkit::Point;
using toolkit::Rect;
using Path = std::vector<std::size_t>;

// Draws the settings page and its sections in a simulator and checks the layout by child paths and
// the changes sent by clicks, drags and keys. The fixture holds the three sources of a view: the
// session, the config and the page inputs. A test sets values there, calls show() to build a new
// drawing and then probes or clicks it; nothing sent is applied back, so a test sets the next
// state itself. Paths count children from the root, so a new card, row or wrapper shifts the
// numbers in the cases.
constexpr UserId ME{1};
constexpr UserId ANNA{2};
constexpr UserId ROBIN{3};
// The height leaves room for a section with all its cards, since clicks are sent to points on the
// drawn page.
constexpr toolkit::Size PAGE{680, 5000};

Path operator+(Path a, const Path& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// A section view's card `c`, row `r`: container > column > [title, rows...].
Path row_of(std::size_t c, std::size_t r) {
  // The 1 skips the title: card 1, row 5 is {1, 0, 6}. count() on a card does include the title.
  return {c, 0, 1 + r};
}

// Empty for no message, for several and for a message of another kind, so comparing the result
// with a change also proves that exactly one was sent.
std::optional<SettingChange> change_of(const std::vector<AppMsg>& messages) {
  if (messages.size() != 1) return std::nullopt;
  const auto* changed = messages[0].get_if<AppMsg::SettingChanged>();
  if (!changed) return std::nullopt;
  return changed->change;
}

// As strict as change_of(): one extra message makes it false.
template <class T>
bool only(const std::vector<AppMsg>& messages) {
  return messages.size() == 1 && messages[0].template holds<T>();
}

class SettingsViewTest : public ::testing::Test {
 protected:
  SettingsViewTest()
      : session_(app::Session::start(config::Config{}, "https://chat.example.org",
                                     platform::Secret("tok"), {ME, "me"})) {
    // The own user is among them, so that the friends' rows can show that it is left out.
    session_.directory.users = {{ME, "me"}, {ANNA, "anna"}, {ROBIN, "robin"}};
  }

  // One of the five section views, alone.
  Element section(std::uint8_t s) const {
    // These views come without the page's heading and reset row, so the cards are the root's
    // children and a path starts with the card's index. Any number above 3 gives the app section.
    switch (s) {
      case 0:
        return microphone_page(page_state(session_), config_, inputs_);
      case 1:
        return friends_audio_page(page_state(session_), config_);
      case 2:
        return network_page(page_state(session_), config_, inputs_);
      case 3:
        return streaming_page(page_state(session_), config_, inputs_);
      default:
        return app_section(page_state(session_), config_, inputs_);
    }
  }

  // Replaces the simulator, and with it hover, focus and messages not yet taken.
  void show(Element root, toolkit::Size size = PAGE) {
    sim_.emplace(std::move(root), size, 1, theme::theme());
  }

  // The path's length is only known at run time, while bounds_at() is called with a braced list of
  // fixed length, hence a case for each length. Seven is needed for the lines under a link: the
  // three indices of row_of(), then 1, the line, 1 and the child. An empty path or one above seven
  // fails the test.
  Rect bounds(const Path& p) {
    switch (p.size()) {
      case 1:
        return sim_->bounds_at({p[0]});
      case 2:
        return sim_->bounds_at({p[0], p[1]});
      case 3:
        return sim_->bounds_at({p[0], p[1], p[2]});
      case 4:
        return sim_->bounds_at({p[0], p[1], p[2], p[3]});
      case 5:
        return sim_->bounds_at({p[0], p[1], p[2], p[3], p[4]});
      case 6:
        return sim_->bounds_at({p[0], p[1], p[2], p[3], p[4], p[5]});
      case 7:
        return sim_->bounds_at({p[0], p[1], p[2], p[3], p[4], p[5], p[6]});
      default:
        ADD_FAILURE() << "path too long";
        return {};
    }
  }
  // Relies on a missing node having an empty box; a node drawn with no height counts as missing
  // too.
  bool exists(const Path& p) { return bounds(p).height > 0; }
  // How many children the node at `p` has.
  std::size_t count(Path p) {
    // Probes child 0, 1, 2 and on until one is missing, so for three children it stops at index 3.
    // The path is a copy whose last index is overwritten; a child without height would end the
    // count early.
    std::size_t n = 0;
    p.push_back(0);
    while (exists(p)) p.back() = ++n;
    return n;
  }
  Point centre(const Path& p) {
    const Rect r = bounds(p);
    return {r.x + r.width / 2, r.y + r.height / 2};
  }
  std::vector<AppMsg> click(const Path& p) {
    // Taking the messages empties the queue, so the next call sees only its own.
    sim_->click(centre(p));
    return sim_->take_messages();
  }

  app::Session session_;
  config::Config config_;
  PageInputs inputs_;
  // Empty until show() runs; the helpers above dereference it without a check.
  std::optional<toolkit::Simulator<AppMsg>> sim_;
};

TEST_F(SettingsViewTest, TheListIsNarrowBelow600AndEachEntrySelectsItsSection) {
  // Both sides of the limit: 599 gives a list of 52 and a section of 547, 600 gives 184 and 416.
  for (const float width : {599.0f, 600.0f}) {
    SCOPED_TRACE(width);
    show(body(page_state(session_), config_, inputs_, width), {width, 800});
    // The row: the list, then the scrolled section.
    EXPECT_EQ(bounds({0}).width, width < 600 ? 52 : 184);
    EXPECT_EQ(bounds({1}).width, width - bounds({0}).width);
    // Messages are not applied, so the selection stays and one drawing serves for every entry.
    for (std::uint8_t s = 0; s < SECTION_COUNT; ++s) {
      const std::vector<AppMsg> sent = click({0, s});
      ASSERT_TRUE(only<AppMsg::SettingsTabSelected>(sent)) << int(s);
      EXPECT_EQ(sent[0].get<AppMsg::SettingsTabSelected>().tab, s);
    }
  }
}

TEST_F(SettingsViewTest, OnlyTheSelectedEntryIsTinted) {
  session_.settings.settings_section = 2;
  show(body(page_state(session_), config_, inputs_, 800), {800, 600});
  const toolkit::RgbaImage image = sim_->render();
  const auto fill_of = [&](std::size_t entry) {
    const Rect r = bounds({0, entry});
    // Left of the glyph, inside the entry's padding.
    return image.at(int(r.x + 3), int(r.y + r.height / 2));
  };
  const auto tint = fill_of(2);
  for (std::size_t s = 0; s < SECTION_COUNT; ++s) {
    if (s == 2) continue;
    EXPECT_NE(fill_of(s), tint) << s;
    // Entry 0 is the reference for the others and is itself compared with entry 1.
    EXPECT_EQ(fill_of(s), fill_of(s == 0 ? 1 : 0)) << "unselected entries look alike";
  }
}

TEST_F(SettingsViewTest, EachSectionShowsItsCardsAndItsResetRow) {
  const struct {
    std::uint8_t section;
    std::size_t cards;
  } sections[] = {{0, 5}, {1, 5}, {2, 2}, {3, 6}, {4, 6}};
  for (const auto& s : sections) {
    SCOPED_TRACE(int(s.section));
    session_.settings.settings_section = s.section;
    show(app_page(page_state(session_), config_, inputs_));
    // Heading, the section's cards, the reset row.
    EXPECT_EQ(count({}), 3u);
    EXPECT_EQ(count({1}), s.cards);
    // {1} is the column of cards and {2, 0} the button of the reset row, which has to name the
    // section it stands under.
    const std::optional<SettingChange> reset = change_of(click({2, 0}));
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, SettingChange{SettingChange::ResetSection{s.section}});
  }
}

TEST_F(SettingsViewTest, TheFrameClosesAndKeepsItsOwnInputs) {
  // Built from inputs that are gone before the body is laid out.
  const auto passing = [] {
    PageInputs inputs;
    inputs.update_line = "v0.108.0 \u00B7 up to date";
    return inputs;
  };
  // The result of passing() is destroyed at the end of this statement. The click and the render
  // below come after that, so a view keeping a reference to it would read freed text.
  show(frame(page_state(session_), config_, passing()), {900, 700});
  // Header container > row > [glyph, title, note, close].
  EXPECT_TRUE(only<AppMsg::SettingsClosed>(click({0, 0, 3})));
  sim_->render();
}

TEST_F(SettingsViewTest, HoveringAnEntryRaisesIt) {
  show(body(page_state(session_), config_, inputs_, 800), {800, 600});
  const Rect r = bounds({0, 0});
  const Point inside{r.x + 3, r.y + r.height / 2};
  const auto before = sim_->render().at(int(inside.x), int(inside.y));
  sim_->move_to(inside);
  const auto hovered = sim_->render().at(int(inside.x), int(inside.y));
  EXPECT_NE(hovered, before);
  const toolkit::Color raised = theme::RAISED;
  // The theme keeps colour parts from 0 to 1 and the image from 0 to 255; 2 leaves room for
  // rounding.
  EXPECT_NEAR(hovered[0], raised.r * 255, 2);
  EXPECT_NEAR(hovered[1], raised.g * 255, 2);
  EXPECT_NEAR(hovered[2], raised.b * 255, 2);
}

TEST_F(SettingsViewTest, NarrowEntriesNameTheirSectionOnHover) {
  // 560 is under the limit of 600, which gives the narrow list.
  show(body(page_state(session_), config_, inputs_, 560), {560, 600});
  const Rect entry = bounds({0, 3});
  // Just right of the list, level with the entry, before the tip's text starts.
  const int x = int(bounds({0}).width);
  const int y = int(entry.y + entry.height / 2);
  const auto before = sim_->render().at(x, y);
  sim_->move_to(centre({0, 3}));
  const auto hovered = sim_->render().at(x, y);
  EXPECT_NE(hovered, before);
  const toolkit::Color raised = theme::RAISED;
  EXPECT_NEAR(hovered[0], raised.r * 255, 2) << "the tooltip box";
}

TEST_F(SettingsViewTest, CurrentLinksListEveryLinkOfTheCall) {
  using State = LinkRow::State;
  inputs_.links = {{ANNA, State::Connected, "relay\u2192host relay 80 ms", 60, 3,
                    "force relay is on in the settings", "anna"},
                   {ROBIN, State::Connecting, std::nullopt, 0, 0, std::nullopt, "robin"}};
  // CONNECTION: the links block is the last row: [caption, lines].
  const Path lines = row_of(1, 6) + Path{1};
  // Both links are in the inputs already, yet only the session's call makes them appear.
  show(section(2));
  EXPECT_EQ(count(lines), 1u) << "\"Not in voice.\" outside a call";
  session_.call.voice.join(net::proto::ChannelId{5}, {});
  show(section(2));
  EXPECT_EQ(count(lines), 2u) << "the connecting link too";
  // A line: name, then the status with the relay's reason under it.
  EXPECT_EQ(count(lines + Path{0, 1}), 2u);
  // Robin's link has no reason to tell, so its status part holds one child where anna's holds two.
  EXPECT_EQ(count(lines + Path{1, 1}), 1u);
}

TEST_F(SettingsViewTest, SwitchesSendTheirChangeWithTheNewState) {
  using C = SettingChange;
  // Nothing is changed between the cases, so each expected value is the opposite of the default.
  // Event sound 0 is in row 1, after the main switch, and 8 in row 9; their switches lie one level
  // deeper, at {0, 1}.
  const struct {
    std::uint8_t section;
    Path toggle;
    SettingChange sent;
  } cases[] = {
      {0, row_of(1, 0) + Path{1}, {C::Denoise{false}}},
      {0, row_of(1, 1) + Path{1}, {C::Agc{false}}},
      {0, row_of(1, 3) + Path{1}, {C::EchoGuard{false}}},
      {0, row_of(1, 5) + Path{1}, {C::DebugMode{true}}},
      {1, row_of(0, 0) + Path{1}, {C::Normalize{false}}},
      {1, row_of(2, 0) + Path{1}, {C::Sounds{false}}},
      {1, row_of(2, 1) + Path{0, 1}, {C::Cue{0, false}}},
      {1, row_of(2, 9) + Path{0, 1}, {C::Cue{8, false}}},
      {2, row_of(1, 5) + Path{1}, {C::ForceRelay{true}}},
      {3, row_of(1, 0) + Path{1}, {C::GameAudio{false}}},
      {3, row_of(3, 0) + Path{1}, {C::StreamBoost{false}}},
      {3, row_of(4, 0) + Path{1}, {C::ViewerFullscreen{true}}},
      {3, row_of(4, 1) + Path{1}, {C::ViewerRememberWindow{false}}},
      {3, row_of(4, 2) + Path{1}, {C::ViewerShowStats{false}}},
      {3, row_of(4, 3) + Path{1}, {C::ViewerDelayAuto{false}}},
      {4, row_of(0, 2) + Path{1}, {C::CloseToTray{false}}},
      {4, row_of(0, 3) + Path{1}, {C::NativeFrame{true}}},
      {4, row_of(0, 4) + Path{1}, {C::FlashTaskbar{false}}},
      {4, row_of(0, 5) + Path{1}, {C::KeepAwakeInCall{true}}},
      {4, row_of(1, 0) + Path{1}, {C::ShareActivity{false}}},
      {4, row_of(1, 2) + Path{1}, {C::ShowActivity{false}}},
      {4, row_of(2, 0) + Path{1}, {C::ErrorReports{false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.number());
    show(section(c.section));
    const std::optional<SettingChange> sent = change_of(click(c.toggle));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, c.sent);
  }
}

TEST_F(SettingsViewTest, ChoicesSendTheButtonsValue) {
  using C = SettingChange;
  // A choice row: [label, box > row > buttons].
  const auto button = [](std::size_t card, std::size_t row, std::size_t b) {
    // button(1, 2, 2) is {1, 0, 3, 1, 0, 2}: card, column, row after the title, box, inner row,
    // button.
    return row_of(card, row) + Path{1, 0, b};
  };
  // Some choices send the index of the button, such as StreamResolution 0 to 3, others the value
  // itself, such as 30 fps or -23.
  const struct {
    std::uint8_t section;
    Path button;
    SettingChange sent;
  } cases[] = {
      {0, button(1, 2, 2), {C::Compressor{2}}},
      {0, row_of(2, 0) + Path{1, 0, 3}, {C::SendMode{3}}},
      {1, button(0, 1, 1), {C::Leveling{1}}},
      {1, button(0, 2, 0), {C::TuningTarget{-23.0f}}},
      {1, button(0, 2, 2), {C::TuningTarget{-17.0f}}},
      {1, button(1, 0, 2), {C::BoostDb{12.0f}}},
      {2, button(0, 0, 1), {C::JitterMode{1}}},
      {3, button(0, 0, 0), {C::StreamResolution{0}}},
      {3, button(0, 0, 3), {C::StreamResolution{3}}},
      {3, button(0, 1, 1), {C::StreamFps{30}}},
      {3, button(2, 2, 2), {C::StreamCodec{2}}},
      {4, button(0, 1, 2), {C::Rows{2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.number());
    show(section(c.section));
    const std::optional<SettingChange> sent = change_of(click(c.button));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, c.sent);
  }
}

TEST_F(SettingsViewTest, SlidersSendEveryStepAndSaveOnRelease) {
  using C = SettingChange;
  // Rows follow the users without the own one: 0 is anna, 1 is robin.
  const auto friend_slider = [](std::size_t row) { return row_of(4, row) + Path{1}; };
  // A slider block: [head, slider].
  const auto slider = [](std::size_t card, std::size_t row) { return row_of(card, row) + Path{1}; };
  // left and right are the ends of the slider's range, so a changed range has to be changed here
  // too.
  const struct {
    std::uint8_t section;
    Path slider;
    SettingChange left, right;
  } cases[] = {
      {0, slider(4, 0), {C::InputGain{0}}, {C::InputGain{2}}},
      {1, slider(0, 3), {C::TuningMaxCorrection{0}}, {C::TuningMaxCorrection{12}}},
      {1, slider(0, 4), {C::TuningSlew{2}}, {C::TuningSlew{12}}},
      {1, slider(1, 1), {C::TuningCeiling{-6}}, {C::TuningCeiling{-0.5f}}},
      {1, slider(1, 2), {C::OutputGain{0}}, {C::OutputGain{2}}},
      {1, slider(3, 0), {C::TuningSpeakThreshold{-50}}, {C::TuningSpeakThreshold{-20}}},
      {1, slider(3, 1), {C::TuningSpeakHold{100}}, {C::TuningSpeakHold{1000}}},
      {1, friend_slider(0), {C::FriendVolume{ANNA, 0}}, {C::FriendVolume{ANNA, 2}}},
      {1, friend_slider(1), {C::FriendVolume{ROBIN, 0}}, {C::FriendVolume{ROBIN, 2}}},
      {3, slider(0, 2), {C::StreamMaxMbps{2}}, {C::StreamMaxMbps{30}}},
      {3, slider(1, 1), {C::ViewerVolumePct{0}}, {C::ViewerVolumePct{200}}},
      {4, slider(0, 0), {C::UiScale{0.8f}}, {C::UiScale{1.5f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.number());
    show(section(c.section));
    const Rect r = bounds(c.slider);
    const float y = r.y + r.height / 2;
    // Pressing already moves the handle: at the left edge it sends the minimum, and dragging to
    // the right edge sends the maximum.
    sim_->press({r.x, y});
    const std::optional<SettingChange> left = change_of(sim_->take_messages());
    sim_->move_to({r.x + r.width, y});
    const std::optional<SettingChange> right = change_of(sim_->take_messages());
    ASSERT_TRUE(left && right);
    EXPECT_EQ(left->number(), c.left.number());
    EXPECT_EQ(*left, c.left);
    EXPECT_EQ(*right, c.right);
    sim_->release({r.x + r.width, y});
    // The release sends no further change, only the request to save, so a drag is saved once and
    // not at every step.
    EXPECT_TRUE(only<AppMsg::SaveSettings>(sim_->take_messages()));
  }
}

TEST_F(SettingsViewTest, SlidersThatComeWithTheirMode) {
  using C = SettingChange;
  // Jitter depth only while fixed, shown at the stored depth.
  show(section(2));
  EXPECT_EQ(count({0, 0}), 3u) << "title, Mode, Right now";
  config_.audio.jitter_mode = config::JitterSetting::Fixed;
  show(section(2));
  EXPECT_EQ(count({0, 0}), 4u) << "title, Mode, Depth, Right now";
  // The depth slider takes row 1 and pushes "Right now" to row 2; its left end is 10 ms.
  Rect r = bounds(row_of(0, 1) + Path{1});
  sim_->press({r.x, r.y + 5});
  EXPECT_EQ(change_of(sim_->take_messages()), (SettingChange{C::JitterDepthMs{10}}));

  // The viewer's delay only while not automatic.
  show(section(3));
  EXPECT_EQ(count({4, 0}), 5u);
  // 200 ms with the automatic flag never set counts as a fixed delay, which brings the slider's
  // row.
  config_.stream.viewer.delay_ms = 200;
  show(section(3));
  EXPECT_EQ(count({4, 0}), 6u);
  r = bounds(row_of(4, 4) + Path{1});
  // One px inside the right edge already gives the maximum of 500.
  sim_->press({r.x + r.width - 1, r.y + 5});
  EXPECT_EQ(change_of(sim_->take_messages()), (SettingChange{C::ViewerDelayMs{500}}));
}

TEST_F(SettingsViewTest, SendModeDecidesTheKeyAndDetectorRows) {
  using config::SendMode;
  // Voice activity adds two detector sliders, a key mode adds the key row and, without a key, a
  // warning. Push to mute has both: title, choice, two sliders, key row and warning make 6.
  const struct {
    SendMode mode;
    bool key_set;
    std::size_t rows;  // the title included
  } cases[] = {
      {SendMode::Always, false, 2},     {SendMode::VoiceActivity, false, 4},  // choice, two sliders
      {SendMode::PushToTalk, false, 4},  // choice, key row, "No key yet"
      {SendMode::PushToTalk, true, 3},  {SendMode::PushToMute, false, 6},
      {SendMode::PushToMute, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    session_.call.voice.set_send_mode(c.mode);
    // The session is shared by the cases, so the key of an earlier one has to go first.
    session_.call.voice.set_ptt_key(std::nullopt);
    if (c.key_set) session_.call.voice.set_ptt_key(config::KeyBinding::Key{0x70});
    show(section(0));
    EXPECT_EQ(count({2, 0}), c.rows);
  }

  // The key row's button starts and cancels the capture; the key failing keeps a line.
  session_.call.voice.set_send_mode(SendMode::PushToTalk);
  show(section(0));
  std::vector<AppMsg> sent = click(row_of(2, 1) + Path{2});
  ASSERT_TRUE(only<AppMsg::CapturePttKey>(sent));
  EXPECT_TRUE(sent[0].get<AppMsg::CapturePttKey>().on);
  // The click only asked for the capture; the test sets the state that makes the same button a
  // cancel.
  session_.settings.key_capture = app::CAPTURE_PUSH_TO_TALK;
  show(section(0));
  EXPECT_EQ(count({2, 0}), 3u) << "no warning while the key is being captured";
  sent = click(row_of(2, 1) + Path{2});
  ASSERT_TRUE(only<AppMsg::CapturePttKey>(sent));
  EXPECT_FALSE(sent[0].get<AppMsg::CapturePttKey>().on);
  session_.settings.key_hook_text = "no X input";
  show(section(0));
  EXPECT_EQ(count({2, 0}), 4u);
}

TEST_F(SettingsViewTest, ShortcutRows) {
  // deafen is slot 1 and so row 2, after the intro and slot 0; key_capture 2 is slot 2 in row 3.
  config_.shortcuts.deafen = config::Shortcut{config::KeyBinding::Key{0x44}, true};
  session_.settings.key_capture = 2;
  show(section(0));
  // Title, intro, four slots.
  EXPECT_EQ(count({3, 0}), 6u);
  EXPECT_EQ(count(row_of(3, 1)), 3u) << "an empty slot has no Clear";
  EXPECT_EQ(count(row_of(3, 2)), 4u) << "a set slot has its Clear";
  EXPECT_EQ(count(row_of(3, 3)), 3u) << "the slot being captured";

  std::vector<AppMsg> sent = click(row_of(3, 1) + Path{2});
  ASSERT_TRUE(only<AppMsg::CaptureShortcut>(sent));
  EXPECT_EQ(sent[0].get<AppMsg::CaptureShortcut>().slot, 0);
  sent = click(row_of(3, 3) + Path{2});
  ASSERT_TRUE(only<AppMsg::CaptureShortcut>(sent));
  // 255 stands for no slot and ends the capture.
  EXPECT_EQ(sent[0].get<AppMsg::CaptureShortcut>().slot, 255) << "Cancel";
  // Clearing sends the slot with no shortcut in it.
  EXPECT_EQ(change_of(click(row_of(3, 2) + Path{3})),
            (SettingChange{SettingChange::Shortcut{1, std::nullopt}}));

  // The notice, and the hook's failure only while a shortcut is set.
  session_.settings.shortcut_notice = "Ctrl+D moved from Mute / unmute to Deafen / undeafen.";
  session_.settings.key_hook_text = "no X input";
  show(section(0));
  // Six as before, the notice and the hook's failure; without a set shortcut only the failure
  // goes.
  EXPECT_EQ(count({3, 0}), 8u);
  config_.shortcuts.deafen.reset();
  show(section(0));
  EXPECT_EQ(count({3, 0}), 7u);
}

TEST_F(SettingsViewTest, PlayButtonsNeedRunningAudioOrEventSounds) {
  // The DEVICES card: Microphone, level block, Speakers, Test sound.
  show(section(0));
  EXPECT_TRUE(click(row_of(0, 3) + Path{1}).empty()) << "audio not running";
  inputs_.audio_running = true;
  show(section(0));
  EXPECT_TRUE(only<AppMsg::MicTestSound>(click(row_of(0, 3) + Path{1})));
  inputs_.mic_health = MicHealth{MicHealth::Kind::Silent, "Check the cable."};
  inputs_.mic_failure = "You hear the call, but your microphone did not open.";
  show(section(0));
  EXPECT_EQ(count({0, 0}), 7u) << "the health and failure lines";

  // SOUNDS: the switch, nine event sounds, Volume, Preview; off: the nine go.
  show(section(1));
  EXPECT_EQ(count({2, 0}), 13u);
  // Preview is row 11 here: the switch, nine event sounds and Volume come before it. With the nine
  // gone it is row 2.
  EXPECT_TRUE(only<AppMsg::PreviewCue>(click(row_of(2, 11) + Path{1})));
  session_.call.voice.set_sounds(false);
  show(section(1));
  EXPECT_EQ(count({2, 0}), 4u);
  // Audio is still running, so it is the switched-off sounds that disable the button.
  EXPECT_TRUE(click(row_of(2, 2) + Path{1}).empty());
}

TEST_F(SettingsViewTest, PerFriendRows) {
  session_.call.voice.set_friend_volume(ROBIN, 0.73f);
  session_.call.voice.set_friend_muted(ANNA, true);
  show(section(1));
  // Title, anna, robin, the note; the own user has no row.
  EXPECT_EQ(count({4, 0}), 4u);
  // Name, slider, percentage, reset or its space, Mute for me: the boxes stay aligned.
  EXPECT_EQ(bounds(row_of(4, 0) + Path{3}).width, 44);
  // Anna's volume is untouched, so the space of 44 stands in for the reset button that robin's row
  // has there.
  EXPECT_EQ(bounds(row_of(4, 0) + Path{4}).x, bounds(row_of(4, 1) + Path{4}).x);
  EXPECT_TRUE(click(row_of(4, 0) + Path{3}).empty()) << "anna is at 100 %";
  EXPECT_EQ(change_of(click(row_of(4, 1) + Path{3})),
            (SettingChange{SettingChange::FriendVolume{ROBIN, 1.0f}}));
  // The mute box sends the opposite of its state: anna is muted and robin is not.
  EXPECT_EQ(change_of(click(row_of(4, 0) + Path{4})),
            (SettingChange{SettingChange::FriendMuted{ANNA, false}}));
  EXPECT_EQ(change_of(click(row_of(4, 1) + Path{4})),
            (SettingChange{SettingChange::FriendMuted{ROBIN, true}}));

  session_.directory.users = {{ME, "me"}};
  show(section(1));
  EXPECT_EQ(count({4, 0}), 3u) << "title, \"No friends registered yet.\", the note";
}

TEST_F(SettingsViewTest, ButtonsOfTheAppSection) {
  show(section(4));
  // UPDATES: version, status, Check now, What's new; ACCOUNT: name, server, Log out; DATA.
  EXPECT_TRUE(only<AppMsg::CheckForUpdates>(click(row_of(3, 0) + Path{2})));
  EXPECT_TRUE(only<AppMsg::OpenWhatsNew>(click(row_of(3, 0) + Path{3})));
  EXPECT_TRUE(only<AppMsg::LogOut>(click(row_of(4, 0) + Path{2})));
  EXPECT_TRUE(only<AppMsg::OpenConfigFolder>(click(row_of(5, 0) + Path{1})));
  EXPECT_TRUE(only<AppMsg::OpenLogsFolder>(click(row_of(5, 1) + Path{1})));
  EXPECT_EQ(change_of(click(row_of(5, 2) + Path{1})), (SettingChange{SettingChange::ResetAll{}}));

  // Streaming's own reset card.
  show(section(3));
  EXPECT_EQ(change_of(click(row_of(5, 0) + Path{1})),
            (SettingChange{SettingChange::ResetSection{3}}));
}

TEST_F(SettingsViewTest, EncoderLinesFollowTheProbe) {
  int described = 0;
  std::optional<bool> av1_asked;
  // The callbacks refer to locals of this test while inputs_ belongs to the fixture, so nothing
  // may be drawn after the test body.
  inputs_.describe_target = [&](const config::EncoderTarget& target) {
    ++described;
    EXPECT_EQ(target, config_.stream.encoder_target());
    return std::string("Up to 1440p at 60 fps, 16 Mbps per viewer at most.");
  };
  inputs_.recommend = [&](const config::EncoderTarget&, bool av1) {
    av1_asked = av1;
    return Recommendation{"Recommended", av1 ? std::nullopt : std::optional<std::string>("soft")};
  };
  // QUALITY: three controls, the description, the recommendation, its warning.
  show(section(3));
  EXPECT_EQ(count({0, 0}), 7u);
  EXPECT_EQ(described, 1);
  // An empty optional is not equal to false, so this also proves that the callback was asked.
  EXPECT_EQ(av1_asked, false) << "before the probe answers H.264 is assumed";
  EXPECT_EQ(count({2, 0}), 4u) << "ENCODER before the probe: no line under the choice";

  inputs_.encoders = Encoders{"NVENC", std::nullopt};
  show(section(3));
  EXPECT_EQ(count({2, 0}), 5u) << "no AV1 encoder: the line under the choice";
  inputs_.encoders->av1 = "AV1 NVENC";
  show(section(3));
  EXPECT_EQ(count({2, 0}), 4u);
  EXPECT_EQ(av1_asked, true);
  EXPECT_EQ(count({0, 0}), 6u) << "no warning";
  // The AV1 encoder is still there; the chosen H.264 alone decides.
  config_.stream.codec = config::CodecChoice::H264;
  show(section(3));
  EXPECT_EQ(av1_asked, false);
}

TEST_F(SettingsViewTest, TextFieldsSendTheWholeText) {
  using C = SettingChange;
  config_.ice.stun = {"stun:a:3478"};
  const struct {
    std::size_t row;
    SettingChange sent;
  } cases[] = {
      {1, {C::Stun{"stun:a:3478x"}}},
      {2, {C::TurnUrl{"x"}}},
      {3, {C::TurnUsername{"x"}}},
      {4, {C::TurnCredential{platform::Secret("x")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    show(section(2));
    sim_->click(centre(row_of(1, c.row) + Path{1}));
    sim_->take_messages();
    // The click puts the cursor somewhere in the text; End makes the x land behind it. Messages of
    // the click were dropped above, so that only the typed change is read.
    sim_->key(Key::End);
    sim_->type("x");
    EXPECT_EQ(change_of(sim_->take_messages()), c.sent);
  }
}

TEST_F(SettingsViewTest, DevicePickListKeepsAMissingDeviceAtTheEnd) {
  using C = SettingChange;
  // The entries are System default, USB mic, Headset and, for a chosen device that is absent, that
  // device. From "Gone" at the end, one Up gives Headset and three give System default; Down at
  // the end stays there. Enter sends the entry even when it is the chosen one.
  const auto pick = [&](std::optional<std::string> chosen, std::vector<Key> keys) {
    show(device_row("Microphone", {"USB mic", "Headset"}, chosen,
                    [](std::optional<std::string> name) {
                      return SettingChange{C::InputDevice{std::move(name)}};
                    }),
         {600, 400});
    sim_->click(centre({1}));
    for (const Key k : keys) sim_->key(k);
    sim_->key(Key::Enter);
    return change_of(sim_->take_messages());
  };
  // Opened on the chosen entry.
  EXPECT_EQ(pick("Gone", {}), (SettingChange{C::InputDevice{"Gone"}}));
  EXPECT_EQ(pick("Gone", {Key::Down}), (SettingChange{C::InputDevice{"Gone"}})) << "the last";
  EXPECT_EQ(pick("Gone", {Key::Up}), (SettingChange{C::InputDevice{"Headset"}}));
  EXPECT_EQ(pick("Gone", {Key::Up, Key::Up, Key::Up}), (SettingChange{C::InputDevice{}}));
  EXPECT_EQ(pick(std::nullopt, {}), (SettingChange{C::InputDevice{}})) << "System default";
  EXPECT_EQ(pick(std::nullopt, {Key::Down, Key::Down, Key::Down}),
            (SettingChange{C::InputDevice{"Headset"}}))
      << "nothing added after the present devices";
  EXPECT_EQ(pick("USB mic", {Key::Down}), (SettingChange{C::InputDevice{"Headset"}}));
}

}  // namespace
}  // namespace zarnu::ui::settings
