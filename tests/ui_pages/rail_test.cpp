// The folded rail drawn headless: the order of its buttons, their clicks, counts, tints
// and tooltips, and the own avatar.
#include "app/session.hpp"
#include "ui/pages/rail.hpp"
#include "ui/pages/inputs.hpp"

#include <gtest/gtest.h>

#include "drawn.hpp"

namespace zarnu::ui::pages {
namespace {
namespace rail_test {

using app::ChannelKind;
using net::proto::ChannelId;
using net::proto::UserId;
using pagetest::Drawn;
using pagetest::only;
using pagetest::Path;
using pagetest::operator+;
using app::AppMsg;

// Builds the folded rail from a hand-filled session, draws it without a window and checks its
// geometry, its pixels and the messages that clicks send. RailTest owns the session and one lazily
// made Drawn; a test edits session_, calls rebuild() and then reads the new drawing. Nodes are
// found by Path, a list of child indices from the outer container inward, so a change of the
// rail's nesting means changing the paths below. Clicks come back as messages and are not applied
// to the session. The tooltip texts are checked apart, as plain strings.
constexpr UserId ME{1};
constexpr UserId ANNA{2};
constexpr ChannelId LOUNGE{10};
constexpr ChannelId GENERAL{20};
constexpr ChannelId RANDOM{21};
constexpr toolkit::Size WINDOW{400, 600};

// container > column > [fold, rule, scrollable > container > list, rule, avatar].
const Path FOLD = {0, 0};
// Index 2 is the scrollable after the fold button and the rule; the two zeros step through its
// container to the list.
const Path LIST = {0, 2, 0, 0};
const Path AVATAR = {0, 4};
// The list: general, random, the 8 px space, lounge.
const Path GENERAL_BUTTON = LIST + Path{0};
const Path RANDOM_BUTTON = LIST + Path{1};
const Path GAP = LIST + Path{2};
const Path LOUNGE_BUTTON = LIST + Path{3};
// The count under a text channel's icon: tooltip > button > container > column > count.
const Path COUNT = {0, 0, 0, 1};

TEST(RailTips, TextAndVoiceChannels) {
  struct Case {
    std::string tip;
    std::string expected;
  };
  // A zero count leaves its part out, and a true last argument drops the invitation to join.
  const Case cases[] = {
      {text_channel_tip("general", 0), "#general"},
      {text_channel_tip("general", 120), "#general \u00B7 120 unread"},
      {voice_channel_tip("lounge", 0, 0, false), "lounge \u00B7 click to join"},
      {voice_channel_tip("lounge", 1, 0, false), "lounge \u00B7 1 in voice \u00B7 click to join"},
      {voice_channel_tip("lounge", 2, 1, false),
       "lounge \u00B7 2 in voice \u00B7 1 live \u00B7 click to join"},
      {voice_channel_tip("lounge", 2, 0, true), "lounge \u00B7 2 in voice"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tip, c.expected);
}

class RailTest : public ::testing::Test {
 protected:
  RailTest()
      : session_(app::Session::start(config::Config{}, "https://chat.example.org",
                                     platform::Secret("tok"), {ME, "me"})) {
    app::ServerDirectory& d = session_.directory;
    // With the voice channel first in the directory, the text buttons at the top of the rail show
    // that the rail groups by kind and does not copy this order.
    d.channels = {{LOUNGE, "lounge", ChannelKind::Voice, 0},
                  {GENERAL, "general", ChannelKind::Text, 1},
                  {RANDOM, "random", ChannelKind::Text, 2}};
    d.users = {{ME, "me"}, {ANNA, "anna"}};
    d.online = d.users;
    d.current_channel = GENERAL;
    d.stores[RANDOM].unread = 9;
  }

  // Built at the first call, so a test can still edit the session before anything is drawn.
  Drawn& drawn() {
    if (!drawn_) drawn_.emplace(sidebar_rail(rail_input(session_)), WINDOW);
    return *drawn_;
  }
  void rebuild() { drawn().rebuild(sidebar_rail(rail_input(session_))); }

  // The highest r + g + b inside the box: the TEXT colour reads above 600, MUTED and ACCENT
  // below 450.
  int brightest(const Path& path) {
    // Sums run from 0 to 765. The box is cut to whole pixels, and an empty one gives 0.
    const toolkit::Rect r = drawn().bounds(path);
    const toolkit::RgbaImage image = drawn().sim().render();
    int best = 0;
    for (int y = int(r.y); y < int(r.y + r.height); ++y)
      for (int x = int(r.x); x < int(r.x + r.width); ++x) {
        const auto p = image.at(x, y);
        best = std::max(best, p[0] + p[1] + p[2]);
      }
    return best;
  }
  // A button's fill, just inside its top edge.
  toolkit::Rect fill_strip(const Path& path) {
    const toolkit::Rect r = drawn().bounds(path);
    // A button 40 wide gives a strip 24 wide and 2 high, about 48 pixels, of which the tint checks
    // ask for more than 20.
    return {r.x + 8, r.y + 1, r.width - 16, 2};
  }

  app::Session session_;
  // Declared after session_, so it is destroyed first and no view outlives the session it was
  // built from.
  std::optional<Drawn> drawn_;
};

TEST_F(RailTest, FiftySixWideTextChannelsFirstThenVoice) {
  EXPECT_EQ(drawn().bounds({}).width, RAIL_WIDTH);
  EXPECT_EQ(drawn().bounds(GAP).height, 8);
  EXPECT_EQ(drawn().bounds(GENERAL_BUTTON).width, 40);

  const auto selected = only<AppMsg::ChannelSelected>(drawn().click(RANDOM_BUTTON));
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->channel, RANDOM);
  const auto join = only<AppMsg::JoinVoice>(drawn().click(LOUNGE_BUTTON));
  ASSERT_TRUE(join);
  EXPECT_EQ(join->channel, LOUNGE);
  EXPECT_TRUE(only<AppMsg::SidebarToggled>(drawn().click(FOLD)));
  const auto profile = only<AppMsg::OpenProfile>(drawn().click(AVATAR));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->user, ME);

  // Without voice channels the list ends with the space.
  session_.directory.channels.erase(session_.directory.channels.begin());
  // The erased first entry is the lounge, the fixture's only voice channel, so index 3 has to
  // disappear while the space stays.
  rebuild();
  EXPECT_EQ(drawn().bounds(GAP).height, 8);
  EXPECT_FALSE(drawn().exists(LOUNGE_BUTTON));
}

TEST_F(RailTest, UnreadCountsUnderTheIcon) {
  // No count on a channel without unread messages.
  EXPECT_FALSE(drawn().exists(GENERAL_BUTTON + COUNT));
  EXPECT_GT(drawn().bounds(RANDOM_BUTTON).height, drawn().bounds(GENERAL_BUTTON).height);

  // One digit, two digits, then "99+".
  std::vector<float> widths;
  // The width has to grow at 10, the first two-digit number, and again at 100, the first one past
  // 99.
  for (std::uint32_t unread : {9u, 10u, 100u}) {
    session_.directory.stores[RANDOM].unread = unread;
    rebuild();
    widths.push_back(drawn().bounds(RANDOM_BUTTON + COUNT).width);
  }
  EXPECT_LT(widths[0], widths[1]);
  EXPECT_LT(widths[1], widths[2]);
  EXPECT_GT(drawn().count_where(RANDOM_BUTTON + COUNT, pagetest::greenish), 3);
}

TEST_F(RailTest, TheCurrentChannelIsTintedOnlyOnTheChatPage) {
  const toolkit::Color tint = pagetest::blend(theme::ACCENT, 0.18f, theme::PANEL);
  // With 3 unread the icon would be bright if it were not selected, as the Settings page then
  // shows; so the muted icon here comes from the selection.
  session_.directory.stores[GENERAL].unread = 3;
  rebuild();
  EXPECT_GT(drawn().count(tint, fill_strip(GENERAL_BUTTON)), 20);
  EXPECT_LT(brightest(GENERAL_BUTTON), 450) << "the selected icon is muted";

  session_.page = app::Page::Settings;
  rebuild();
  EXPECT_EQ(drawn().count(tint, fill_strip(GENERAL_BUTTON)), 0);
  EXPECT_GT(brightest(GENERAL_BUTTON), 600) << "unread: the icon in TEXT";

  session_.directory.stores[GENERAL].unread = 0;
  rebuild();
  EXPECT_LT(brightest(GENERAL_BUTTON), 450);
}

TEST_F(RailTest, TheCallsChannelIsDisabledButTinted) {
  const toolkit::Color tint = pagetest::blend(theme::ACCENT, 0.18f, theme::PANEL);
  session_.call.voice.join(LOUNGE, {});
  session_.directory.voice_rooms[LOUNGE] = {ANNA, ME};
  rebuild();
  EXPECT_TRUE(drawn().click(LOUNGE_BUTTON).empty());
  EXPECT_GT(drawn().count(tint, fill_strip(LOUNGE_BUTTON)), 20);
  EXPECT_GT(drawn().count(theme::ACCENT, LOUNGE_BUTTON), 3) << "the headphones in ACCENT";

  // Occupants and a live stream: the LIVE badge in place of the icon.
  EXPECT_EQ(drawn().count(theme::DANGER, LOUNGE_BUTTON), 0);
  session_.streams.stream.live[ANNA] = {ANNA, LOUNGE, "factorio", {}};
  rebuild();
  EXPECT_GT(drawn().count(theme::DANGER, LOUNGE_BUTTON), 3);

  // Out of the call the button joins again.
  session_.call.voice.leave({});
  // The room still lists both users and the stream is still live; only the own call has ended, and
  // that alone brings the click back and removes the tint.
  rebuild();
  EXPECT_TRUE(only<AppMsg::JoinVoice>(drawn().click(LOUNGE_BUTTON)));
  EXPECT_EQ(drawn().count(tint, fill_strip(LOUNGE_BUTTON)), 0);
}

TEST_F(RailTest, TooltipsShowToTheRight) {
  const toolkit::Rect right_of_rail{RAIL_WIDTH + 1, 0, WINDOW.width - RAIL_WIDTH - 1,
                                    WINDOW.height};
  // Nothing has this colour beside the rail before hovering, so what is counted below is the
  // tooltip.
  EXPECT_EQ(drawn().count(theme::RAISED, right_of_rail), 0);
  for (const Path& path : {FOLD, RANDOM_BUTTON, LOUNGE_BUTTON, AVATAR}) {
    drawn().hover(path);
    const toolkit::Rect at = drawn().bounds(path);
    const toolkit::Rect beside{RAIL_WIDTH + 1, at.y - 10, 300, at.height + 20};
    EXPECT_GT(drawn().count(theme::RAISED, beside), 100) << path.back();
    // Ends the hover, so that this tip cannot be counted for the next button.
    drawn().sim().leave();
  }
}

}  // namespace rail_test
}  // namespace
}  // namespace zarnu::ui::pages
