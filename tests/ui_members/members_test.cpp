// The members column drawn headless: the online and offline groups and their headings, the
// name budget, the rows' clicks and what an offline row leaves out.
#include "app/session.hpp"
#include "ui/members/members.hpp"
#include "ui/members/inputs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>

#include "ui/theme/theme.hpp"

namespace zarnu::ui::members {
namespace {

using app::AppMsg;
using app::ChannelKind;
using net::proto::ChannelId;
using net::proto::UserId;
using toolkit::MouseButton;

constexpr UserId ME{1};
constexpr UserId ANNA{2};
constexpr UserId ROBIN{3};
constexpr ChannelId LOUNGE{10};
constexpr toolkit::Size WINDOW{200, 600};

class MembersTest : public ::testing::Test {
 protected:
  MembersTest()
      : session_(app::Session::start(config::Config{}, "http://127.0.0.1:1",
                                     platform::Secret("tok"), {ME, "me"})) {
    app::ServerDirectory& d = session_.directory;
    d.channels = {{LOUNGE, "lounge", ChannelKind::Voice, 0}};
    d.users = {{ME, "me"}, {ANNA, "anna"}, {ROBIN, "robin"}};
    d.online = {{ANNA, "anna"}, {ME, "me"}};
  }

  Element view() const { return members::column(column_input(session_), settings_); }

  // The rows of the list: container > scrollable > list column > children.
  std::vector<toolkit::Rect> rows(std::size_t count) {
    toolkit::Simulator<AppMsg> sim(view(), WINDOW, 1, theme::theme());
    std::vector<toolkit::Rect> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(sim.bounds_at({0, 0, i}));
    return out;
  }

  std::vector<AppMsg> press(std::size_t child, MouseButton button) {
    toolkit::Simulator<AppMsg> sim(view(), WINDOW, 1, theme::theme());
    const toolkit::Rect r = sim.bounds_at({0, 0, child});
    const toolkit::Point p{r.x + r.width / 2, r.y + r.height / 2};
    sim.press(p, button);
    sim.release(p, button);
    return sim.take_messages();
  }

  app::Session session_;
  config::Config settings_;
};

// The column's window is the members list's, not the channel list's.
TEST_F(MembersTest, InputTakesTheMembersWindow) {
  session_.chat.members_window = {300, 500};
  session_.chat.channels_window = {40, 700};
  const ColumnInput in = column_input(session_);
  EXPECT_EQ(in.window, (app::ListWindow{300, 500}));
  EXPECT_EQ(&in.voice.directory, &session_.directory);
}

TEST(MemberNameBudget, FromTheRailWidth) {
  // Muted for me and watching at the compact size: (176 - 28 - 19 - 27) / 7.8.
  EXPECT_EQ(name_budget(20, 19 + 27), 13u);
  EXPECT_EQ(name_budget(28, 0), 17u);
  EXPECT_EQ(name_budget(36, 400), 0u);
}

TEST_F(MembersTest, OnlineInTheSessionsOrderThenOfflineInDirectoryOrder) {
  // Online heading, anna, me, offline heading, robin.
  const std::vector<AppMsg> anna = press(1, MouseButton::Left);
  ASSERT_EQ(anna.size(), 1u);
  ASSERT_TRUE(anna[0].holds<AppMsg::OpenProfile>());
  EXPECT_EQ(anna[0].get<AppMsg::OpenProfile>().user, ANNA);
  EXPECT_TRUE(press(2, MouseButton::Left).empty()) << "the own row is not a friend's";
  const std::vector<AppMsg> robin = press(4, MouseButton::Right);
  ASSERT_EQ(robin.size(), 1u);
  ASSERT_TRUE(robin[0].holds<AppMsg::FriendMenuToggled>());
  EXPECT_EQ(robin[0].get<AppMsg::FriendMenuToggled>().user, ROBIN);
  EXPECT_EQ(robin[0].get<AppMsg::FriendMenuToggled>().place,
            app::FriendMenu::MEMBERS_RAIL);

  // With nobody offline there is no offline heading: the list ends after the online rows.
  session_.directory.online.push_back({ROBIN, "robin"});
  const std::vector<toolkit::Rect> all = rows(5);
  EXPECT_GT(all[3].height, 0);
  EXPECT_EQ(all[4].height, 0) << "no fifth child";

  // With nobody online the heading still shows, then the offline group: me, anna, robin.
  session_.directory.online.clear();
  EXPECT_TRUE(press(2, MouseButton::Right).empty());
  const std::vector<AppMsg> anna_offline = press(3, MouseButton::Right);
  ASSERT_EQ(anna_offline.size(), 1u);
  EXPECT_EQ(anna_offline[0].get<AppMsg::FriendMenuToggled>().user, ANNA);
}

TEST_F(MembersTest, AnOfflineRowShowsNoVoiceLineOrGame) {
  session_.directory.voice_rooms[LOUNGE] = {ANNA};
  session_.directory.activities[ANNA] = "Factorio";
  const float online_height = rows(2)[1].height;

  // The voice line makes the online row taller than a plain one.
  session_.directory.voice_rooms.clear();
  const float plain_height = rows(2)[1].height;
  EXPECT_GT(online_height, plain_height);

  // Listed offline, the same user keeps neither line nor game.
  session_.directory.voice_rooms[LOUNGE] = {ANNA};
  session_.directory.online = {{ME, "me"}};
  const std::vector<toolkit::Rect> r = rows(5);
  // Online heading, me, offline heading, anna, robin.
  EXPECT_EQ(r[3].height, plain_height);
}

TEST_F(MembersTest, TheGameShowsOnlyWithShowActivity) {
  session_.directory.activities[ANNA] = "Factorio";
  const auto gamepad_pixels = [&] {
    toolkit::Simulator<AppMsg> sim(view(), WINDOW, 1, theme::theme());
    const toolkit::Rect r = sim.bounds_at({0, 0, 1});
    const toolkit::RgbaImage image = sim.render();
    // The badge stands at the right end of the row, where a short name never reaches.
    int n = 0;
    for (int y = int(r.y); y < int(r.y + r.height); ++y)
      for (int x = int(r.x + r.width - 24); x < int(r.x + r.width); ++x) {
        const auto p = image.at(x, y);
        const toolkit::Color muted = theme::MUTED;
        n += std::abs(p[0] - int(std::lround(muted.r * 255))) < 40 &&
             std::abs(p[1] - int(std::lround(muted.g * 255))) < 40 &&
             std::abs(p[2] - int(std::lround(muted.b * 255))) < 40;
      }
    return n;
  };
  EXPECT_GT(gamepad_pixels(), 10);
  settings_.show_activity = false;
  EXPECT_EQ(gamepad_pixels(), 0);
}

}  // namespace
}  // namespace zarnu::ui::members
