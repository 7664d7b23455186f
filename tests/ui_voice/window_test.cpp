// The voice views in the logged-in window: the panel in the sidebar with its controls and
// friend rows, the friend's card opened by a right click, the speaking rings, the occupant
// rows' and members rail's badges, and the folded rail's call controls.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>

#include "ui/members/members.hpp"
#include "ui/pages/inputs.hpp"
#include "ui/shell/inputs.hpp"
#include "ui/shell/layout.hpp"
#include "ui/sidebar/inputs.hpp"
#include "ui/voice/panel.hpp"
#include "voice_fixture.hpp"

namespace zarnu::ui::voice {
namespace {

using namespace testing;
using Path = std::vector<std::size_t>;
using toolkit::Color;

constexpr toolkit::Size WINDOW{1280, 800};
constexpr const char* ANNA_ACCENT = "#a78bfa";

// Paths by child index: content container > column > columns row > sidebar slot > sidebar
// container > column > [header, sized area > column > [channel lists, panel box >
// scrollable > panel > its column], footer].
const Path SIDEBAR = {0, 0, 0, 0, 0};
const Path MIDDLE = {0, 0, 0, 0, 0, 1, 0};
const Path LISTS = {0, 0, 0, 0, 0, 1, 0, 0, 0};             // the scrollable's column of sections
const Path PANEL_PATH = {0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0};  // the panel's column
// The panel's column: [title, controls, mic level, volume, noise filter, auto-level,
// friend rows...]; a friend row: mouse area > column > [main row > [avatar, texts,
// speaker], slider].
constexpr std::size_t FIRST_FRIEND_ROW = 6;
// The voice section's lounge entry: [channel row, occupant rows...].
const Path LOUNGE_ENTRY = {1, 1};

Path operator+(Path a, const Path& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

struct WindowRgb {
  int r, g, b;
};
WindowRgb window_rgb(Color c) {
  return {int(std::lround(c.r * 255)), int(std::lround(c.g * 255)), int(std::lround(c.b * 255))};
}
bool window_near(WindowRgb a, WindowRgb b) {
  return std::abs(a.r - b.r) <= 6 && std::abs(a.g - b.g) <= 6 && std::abs(a.b - b.b) <= 6;
}
WindowRgb window_pixel(const toolkit::RgbaImage& image, float x, float y) {
  const auto p = image.at(static_cast<int>(x), static_cast<int>(y));
  return {p[0], p[1], p[2]};
}

class VoiceWindow : public ::testing::Test {
 protected:
  VoiceWindow() : s_(make_session()) {
    in_call(s_, {ANNA, ROBIN});
    phase(s_, ANNA, LinkPhase::Connected);
    s_.directory.profiles[ANNA] = {ANNA, std::nullopt, "", ANNA_ACCENT};
  }

  Element window() const {
    return shell::content(shell::layout_input(s_, update_, {}), settings_, update_, WINDOW.width);
  }
  toolkit::Simulator<AppMsg>& sim() {
    if (!sim_) sim_.emplace(window(), WINDOW, 1, theme::theme());
    return *sim_;
  }
  void rebuild() { sim_.reset(); }
  toolkit::Rect at(const Path& p) {
    // bounds_at takes an initializer list; walk the path by hand.
    switch (p.size()) {
#define ZARNU_CASE(N, ...) \
  case N:                  \
    return sim().bounds_at({__VA_ARGS__});
      ZARNU_CASE(1, p[0])
      ZARNU_CASE(2, p[0], p[1])
      ZARNU_CASE(3, p[0], p[1], p[2])
      ZARNU_CASE(4, p[0], p[1], p[2], p[3])
      ZARNU_CASE(5, p[0], p[1], p[2], p[3], p[4])
      ZARNU_CASE(6, p[0], p[1], p[2], p[3], p[4], p[5])
      ZARNU_CASE(7, p[0], p[1], p[2], p[3], p[4], p[5], p[6])
      ZARNU_CASE(8, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7])
      ZARNU_CASE(9, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8])
      ZARNU_CASE(10, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9])
      ZARNU_CASE(11, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10])
      ZARNU_CASE(12, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11])
      ZARNU_CASE(13, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
                 p[12])
      ZARNU_CASE(14, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
                 p[12], p[13])
      ZARNU_CASE(15, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
                 p[12], p[13], p[14])
#undef ZARNU_CASE
      default:
        ADD_FAILURE() << "path of " << p.size();
        return {};
    }
  }
  std::vector<AppMsg> click(const Path& p) {
    return click_at(sim(), at(p));
  }
  Path friend_row(std::size_t k) const {
    return PANEL_PATH + Path{FIRST_FRIEND_ROW + k};
  }

  app::Session s_;
  config::Config settings_;
  app::UpdateState update_;
  std::optional<toolkit::Simulator<AppMsg>> sim_;
};

TEST_F(VoiceWindow, ThePanelStandsInTheSidebarOnlyWhileACallExists) {
  EXPECT_GT(at(PANEL_PATH).height, 100);
  EXPECT_GT(at(PANEL_PATH + Path{FIRST_FRIEND_ROW + 1}).height, 0) << "a row for each friend";
  EXPECT_EQ(at(PANEL_PATH + Path{FIRST_FRIEND_ROW + 2}).height, 0);
  // The footer follows the panel.
  EXPECT_GT(at(MIDDLE + Path{1}).height, 0);
  EXPECT_GE(at(SIDEBAR + Path{2}).y, at(MIDDLE + Path{1}).y + at(MIDDLE + Path{1}).height);

  s_.call.voice.leave(T0);
  rebuild();
  EXPECT_EQ(at(MIDDLE + Path{1}).height, 0) << "no panel";
}

TEST_F(VoiceWindow, EachControlSendsItsMessage) {
  s_.streams.stream.supports_streams = true;
  s_.server_debug_audio = true;
  const auto index = [](const std::vector<AppMsg>& m) {
    return m.size() == 1 ? static_cast<int>(m[0].index()) : -1;
  };
  const struct {
    Path path;
    AppMsg expected;
  } cases[] = {
      {{0, 4}, AppMsg::IHearEcho{}},  // title: icon, room, status, space, echo
      {{1, 0}, AppMsg::MuteSet{true}},
      {{1, 1}, AppMsg::DeafenSet{true}},
      {{1, 2}, AppMsg::LevelsFolded{}},
      {{1, 3}, AppMsg::OpenSharePicker{}},
      {{1, 5}, AppMsg::LeaveVoice{}},
      {{4, 2}, AppMsg::NoiseFilterSet{!s_.call.voice.audio().denoise}},
      {{5, 2}, AppMsg::AutoLevelSet{!s_.call.voice.audio().normalize}},
      {{FIRST_FRIEND_ROW, 0, 0, 2},
       AppMsg::SettingChanged{app::SettingChange{app::SettingChange::FriendMuted{ANNA, true}}}},
  };
  for (const auto& c : cases) {
    const std::vector<AppMsg> got = click(PANEL_PATH + c.path);
    EXPECT_EQ(index(got), static_cast<int>(c.expected.index())) << "at " << c.path.back();
  }

  // Sliders send their value, then the save when let go.
  const struct {
    Path path;
    std::size_t first;
  } sliders[] = {{{2, 1}, AppMsg(AppMsg::InputGainSet{}).index()},
                 {{3, 1}, AppMsg(AppMsg::OutputGainSet{}).index()},
                 {{FIRST_FRIEND_ROW, 0, 1}, AppMsg(AppMsg::FriendVolumeSet{}).index()}};
  for (const auto& c : sliders) {
    const std::vector<AppMsg> got = slide_at(sim(), at(PANEL_PATH + c.path));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].index(), c.first);
    EXPECT_TRUE(got[1].holds<AppMsg::AudioSettingsSave>());
  }
}

TEST_F(VoiceWindow, ARightClickOnAFriendOpensTheCardInItsPlace) {
  // The sidebar's occupant row of a friend opens the card there.
  const toolkit::Rect occupant = at(LISTS + LOUNGE_ENTRY + Path{2});
  sim().press({occupant.x + 40, occupant.y + occupant.height / 2}, toolkit::MouseButton::Right);
  const auto room = only<AppMsg::FriendMenuToggled>(sim().take_messages());
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->user, ANNA);
  EXPECT_EQ(room->place, app::FriendMenu::VOICE_ROOM);

  // In the panel, with the levels folded the friend rows follow the controls.
  s_.call.levels_folded = true;
  rebuild();
  const Path anna_row = PANEL_PATH + Path{2};
  const toolkit::Rect row = at(anna_row);
  sim().press({row.x + 20, row.y + 10}, toolkit::MouseButton::Right);
  const auto toggled = only<AppMsg::FriendMenuToggled>(sim().take_messages());
  ASSERT_TRUE(toggled.has_value());
  EXPECT_EQ(toggled->user, ANNA);
  EXPECT_EQ(toggled->place, app::FriendMenu::CALL_TILE);

  s_.call.friend_menu = {toggled->place, toggled->user, true};
  rebuild();
  EXPECT_GT(at(anna_row).height, row.height + 100) << "the card stands in the row's place";
}

// The ring at the left edge of a ringed avatar, halfway down.
WindowRgb ring_pixel(const toolkit::RgbaImage& image, toolkit::Rect avatar) {
  return window_pixel(image, avatar.x + 1, avatar.y + avatar.height / 2);
}

TEST_F(VoiceWindow, SpeakingRingsShowInThePanelAndTheSidebar) {
  const Path panel_avatar = friend_row(0) + Path{0, 0, 0};
  const Path occupant_avatar = LISTS + LOUNGE_ENTRY + Path{2, 0, 0};  // anna: mouse area > row
  const Path own_avatar = LISTS + LOUNGE_ENTRY + Path{1, 0};          // the own row, unwrapped
  const WindowRgb accent = window_rgb(Color::hex(0xA78BFA));

  toolkit::RgbaImage quiet = sim().render();
  EXPECT_FALSE(window_near(ring_pixel(quiet, at(panel_avatar)), accent));
  EXPECT_TRUE(window_near(ring_pixel(quiet, at(occupant_avatar)), window_rgb(theme::PANEL)))
      << "no ring while silent";

  s_.call.voice.apply_event({ev::Speaking{ANNA, true}}, T0);
  s_.call.voice.apply_event({ev::Speaking{std::nullopt, true}}, T0);
  rebuild();
  const toolkit::RgbaImage talking = sim().render();
  EXPECT_TRUE(window_near(ring_pixel(talking, at(panel_avatar)), accent));
  EXPECT_TRUE(window_near(ring_pixel(talking, at(occupant_avatar)), accent));
  EXPECT_TRUE(window_near(ring_pixel(talking, at(own_avatar)), window_rgb(theme::ACCENT)))
      << "the own ring without an accent is ACCENT";
}

// Streaming with the LIVE box open while a friend streams too: in a window 720 px high the
// channel list still shows the room's occupants down to the friend's Watch, and the panel
// keeps at least its least share, scrolling what does not fit.
TEST(SidebarShare, TheLiveBoxLeavesTheRoomsWatchInSight) {
  app::Session s = make_session();
  in_call(s, {ANNA, ROBIN, KIM});
  s.streams.stream.supports_streams = true;
  app::StreamStart start;
  start.title = "Elden Ring";
  start.user = ME;
  (void)s.streams.stream.start(std::move(start));
  (void)s.streams.stream.on_event(
      {app::stream_event::Live{"x264", 1920, 1080, 60, app::sound::Off{}}}, T0);
  s.streams.stream.live[ME] = {ME, LOUNGE, "Elden Ring", {}};
  s.streams.stream.live[KIM] = {KIM, LOUNGE, "Hades", {}};
  const config::Config settings;
  for (float height : {620.0f, 720.0f, 1000.0f}) {
    SCOPED_TRACE(height);
    toolkit::Simulator<AppMsg> sim(sidebar::view(sidebar::sidebar_input(s), settings),
                                   {232, height}, 1, theme::theme());
    // Root container > column > [header, sized area > column > [lists, panel box], footer];
    // kim, the last occupant, is the lounge entry's fifth child: row > [.., LIVE, Watch].
    const toolkit::Rect lists = sim.bounds_at({0, 1, 0, 0});
    const toolkit::Rect panel = sim.bounds_at({0, 1, 0, 1});
    const toolkit::Rect middle = sim.bounds_at({0, 1});
    const toolkit::Rect watch = sim.bounds_at({0, 1, 0, 0, 0, 1, 1, 4, 0, 3});
    ASSERT_GT(watch.height, 0) << "kim's row has a Watch";
    EXPECT_LE(watch.y + watch.height, lists.y + lists.height) << "kim's Watch is in sight";
    EXPECT_GE(panel.height, std::floor(middle.height * sidebar::MIN_PANEL_SHARE));
    EXPECT_LE(panel.height, std::floor(middle.height * sidebar::PANEL_SHARE));
  }
}

TEST(SidebarShare, PanelMaxHeight) {
  struct Case {
    float middle;
    std::optional<float> room_bottom;
    float max;
  };
  const Case cases[] = {
      {500, std::nullopt, 300},  // the share
      {500, 150, 300},           // the room fits beside the share
      {500, 260, 240},           // the list takes what the room needs
      {500, 400, 200},           // but the panel keeps its least share
  };
  for (const Case& c : cases)
    EXPECT_EQ(sidebar::panel_max_height(c.middle, c.room_bottom), c.max) << c.middle;
}

TEST(OccupantRow, SpeakingColoursLiveTagAndCompactWatch) {
  app::Session s = make_session();
  join(s);  // still joining: the own row may speak, friends' rows not yet
  s.directory.voice_rooms[LOUNGE] = {ME, ANNA};
  s.call.voice.apply_event({ev::Speaking{std::nullopt, true}}, T0);
  s.call.voice.apply_event({ev::Speaking{ANNA, true}}, T0);
  s.streams.stream.live[ANNA] = {ANNA, LOUNGE, "Hades", {ROBIN}};
  s.streams.stream.live[ME] = {ME, LOUNGE, "mine", {}};
  const config::Config settings;
  toolkit::Simulator<AppMsg> sim(sidebar::view(sidebar::sidebar_input(s), settings), {232, 720}, 1,
                                 theme::theme());
  const toolkit::RgbaImage image = sim.render();

  // Own row (lounge entry child 1): avatar, name; no LIVE tag, no Watch.
  EXPECT_TRUE(window_near(window_pixel(image, sim.bounds_at({0, 1, 0, 0, 0, 1, 1, 1, 0}).x + 1,
                                       sim.bounds_at({0, 1, 0, 0, 0, 1, 1, 1, 0}).y +
                                           sim.bounds_at({0, 1, 0, 0, 0, 1, 1, 1, 0}).height / 2),
                          window_rgb(theme::ACCENT)))
      << "the own voice rings while joining";
  EXPECT_EQ(sim.bounds_at({0, 1, 0, 0, 0, 1, 1, 1, 2}).width, 0) << "the own row has no badges";

  // Anna's row: ring, name, LIVE, compact Watch; a ring only once in the call.
  const toolkit::Rect anna = sim.bounds_at({0, 1, 0, 0, 0, 1, 1, 2, 0, 0});
  EXPECT_TRUE(window_near(window_pixel(image, anna.x + 1, anna.y + anna.height / 2),
                          window_rgb(theme::PANEL)));
  EXPECT_GT(sim.bounds_at({0, 1, 0, 0, 0, 1, 1, 2, 0, 2}).width, 0) << "LIVE";
  const auto watch =
      only<AppMsg::Watch>(click_at(sim, sim.bounds_at({0, 1, 0, 0, 0, 1, 1, 2, 0, 3})));
  ASSERT_TRUE(watch.has_value());
  EXPECT_EQ(watch->user, ANNA);
}

TEST(OccupantRow, TheNameMakesRoomForTheBadges) {
  // Muted for me, mic off and live elsewhere at the compact size, outside a call: a budget
  // of floor((180 - 30 - 38 - 44) / 7.8) = 8 characters instead of 19.
  const UserId long_name{9};
  app::Session s = make_session();
  s.directory.users.push_back({long_name, "abcdefghijklmnop"});
  s.directory.voice_rooms[LOUNGE] = {long_name};
  config::Config settings;
  settings.rows = config::RowSize::Compact;
  const auto name_width = [&] {
    toolkit::Simulator<AppMsg> sim(sidebar::view(sidebar::sidebar_input(s), settings), {232, 720},
                                   1, theme::theme());
    return sim.bounds_at({0, 1, 0, 0, 0, 1, 1, 1, 0, 1}).width;
  };
  const float whole = name_width();
  s.directory.voice_states[long_name] = {.user = long_name, .muted = true};
  s.call.voice.set_friend_muted(long_name, true);
  s.streams.stream.live[long_name] = {long_name, ChannelId{77}, "x", {}};
  const float cut = name_width();
  EXPECT_LT(cut, whole * 0.65f) << "8 of 16 characters";
  EXPECT_GT(cut, whole * 0.35f);

  // Ring, name, muted, mic off, LIVE; no Watch outside the stream's room.
  toolkit::Simulator<AppMsg> sim(sidebar::view(sidebar::sidebar_input(s), settings), {232, 720}, 1,
                                 theme::theme());
  EXPECT_GT(sim.bounds_at({0, 1, 0, 0, 0, 1, 1, 1, 0, 4}).width, 0);
  EXPECT_EQ(sim.bounds_at({0, 1, 0, 0, 0, 1, 1, 1, 0, 5}).width, 0);
}

TEST(MembersRow, LiveBadgeWatchingEyeAndReserves) {
  app::Session s = make_session();
  s.streams.stream.live[ANNA] = {ANNA, LOUNGE, "Hades", {ROBIN}};
  s.directory.activities[ANNA] = "Hades";
  const app::User robin{ROBIN, "robin"};
  const app::User anna{ANNA, "anna"};
  const auto children = [&](const app::User& u, bool online) {
    toolkit::Simulator<AppMsg> sim(members::row(voice_input(s), u, online, true, 28), {200, 60}, 1,
                                   theme::theme());
    // Mouse area > row > [avatar block, names > [name line > [...], ...], trailing badge].
    std::size_t name_line = 0;
    while (sim.bounds_at({0, 1, 0, name_line}).width > 0) ++name_line;
    return std::pair{name_line, sim.bounds_at({0, 2}).width > 0};
  };
  EXPECT_EQ(children(robin, true), (std::pair<std::size_t, bool>{2, false}))
      << "name and the eye, no trailing badge";
  EXPECT_EQ(children(robin, false), (std::pair<std::size_t, bool>{1, false})) << "offline: no eye";
  EXPECT_EQ(children(anna, true), (std::pair<std::size_t, bool>{1, true}))
      << "LIVE in place of the gamepad";
  EXPECT_EQ(children(anna, false), (std::pair<std::size_t, bool>{1, false}));
  // Compact, muted for me and watching: floor((176 - 28 - 19 - 27) / 7.8) = 13.
  EXPECT_EQ(members::name_budget(20, 19 + 27), 13u);
}

TEST(Rail, CallControlsOnlyWhileACallExists) {
  app::Session s = make_session();
  // Container > column > [fold, rule, channels, (rule, controls,) rule, avatar].
  toolkit::Simulator<AppMsg> idle(pages::sidebar_rail(pages::rail_input(s)), {56, 720}, 1,
                                  theme::theme());
  EXPECT_EQ(idle.bounds_at({0, 5}).height, 0);

  join(s);
  toolkit::Simulator<AppMsg> sim(pages::sidebar_rail(pages::rail_input(s)), {56, 720}, 1,
                                 theme::theme());
  EXPECT_GT(sim.bounds_at({0, 6}).height, 0) << "the own avatar is last";
  const std::size_t expected[] = {AppMsg(AppMsg::MuteSet{}).index(),
                                  AppMsg(AppMsg::DeafenSet{}).index(),
                                  AppMsg(AppMsg::LeaveVoice{}).index()};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::vector<AppMsg> m = click_at(sim, sim.bounds_at({0, 4, 0, k}));
    ASSERT_EQ(m.size(), 1u) << k;
    EXPECT_EQ(m[0].index(), expected[k]);
  }
}

}  // namespace
}  // namespace zarnu::ui::voice
