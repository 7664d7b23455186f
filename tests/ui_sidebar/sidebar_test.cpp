// The sidebar drawn headless: its texts, the clicks of channel rows, occupant rows and the
// footer, the channel-name box in place of a heading's first row or of the renamed row.
#include "app/session.hpp"
#include "ui/sidebar/sidebar.hpp"
#include "ui/sidebar/inputs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>

#include "ui/theme/theme.hpp"

namespace zarnu::ui::sidebar {
namespace {

using app::AppMsg;
using app::ChannelEditor;
using app::ChannelKind;
using net::proto::ChannelId;
using net::proto::UserId;
using toolkit::Color;
using toolkit::MouseButton;
using toolkit::Point;
using Path = std::vector<std::size_t>;

constexpr UserId ME{1};
constexpr UserId ANNA{2};
constexpr ChannelId LOUNGE{10};
constexpr ChannelId GENERAL{20};
constexpr ChannelId RANDOM{21};
constexpr toolkit::Size WINDOW{232, 720};

// Paths of the tree, by child index: root container > column > [header, sized area >
// column > [scrollable > lists > [text section, voice section], panel box], footer].
const Path TEXT_SECTION = {0, 1, 0, 0, 0, 0};
// Same parents as the text section, one child further on. A change in the nesting above the lists
// has to be made in both paths.
const Path VOICE_SECTION = {0, 1, 0, 0, 0, 1};
const Path FOOTER = {0, 2};

// The left path is taken by value, so the section constants stay as they are. `TEXT_SECTION +
// Path{2}` gives {0, 1, 0, 0, 0, 0, 2}: the braces make a list with the single index 2, not two
// zeros.
Path operator+(Path a, const Path& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Channels run from 0 to 255 and are signed, so that `near` can subtract them without wrapping.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
// Rounds to the nearest step instead of cutting off: a channel of 0.5 is 127.5 and becomes 128.
Rgb rgb(Color c) {
  return {int(std::lround(c.r * 255)), int(std::lround(c.g * 255)), int(std::lround(c.b * 255))};
}
// Mixes in the 0 to 1 range and rounds once at the end; `under` counts as opaque. With alpha 0.18,
// a channel of 1 over 0 gives 45.9, so 46.
Rgb blend(Color over, float alpha, Color under) {
  const auto ch = [&](float o, float u) {
    return int(std::lround((o * alpha + u * (1 - alpha)) * 255));
  };
  return {ch(over.r, under.r), ch(over.g, under.g), ch(over.b, under.b)};
}
// Each channel may be off by 2, which leaves room for rounding in the renderer: 46 matches 48 but
// not 49.
bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
}

// Fixture for the drawn sidebar. A test changes `session_` or `update_`, calls `rebuild`, and then
// clicks or measures by path. Without the rebuild the simulator still holds the tree made from the
// earlier state.
class SidebarTest : public ::testing::Test {
 protected:
  SidebarTest()
      : session_(app::Session::start(config::Config{}, "https://chat.example.org",
                                     platform::Secret("tok"), {ME, "me"})) {
    app::ServerDirectory& d = session_.directory;
    // The tests depend on this order: `channels[0]` is the voice channel and `channels[2]` is
    // random, while general comes before random in the text section.
    d.channels = {{LOUNGE, "lounge", ChannelKind::Voice, 0},
                  {GENERAL, "general", ChannelKind::Text, 1},
                  {RANDOM, "random", ChannelKind::Text, 2}};
    d.users = {{ME, "me"}, {ANNA, "anna"}};
    d.online = d.users;
    d.current_channel = GENERAL;
    // Above 99, so the badge is in its shortened form. General gets no count here, which makes its
    // row the one without a badge.
    d.stores[RANDOM].unread = 120;
    // The order decides the rows under lounge: anna is child 1 and the own user child 2, after the
    // channel's row at 0.
    d.voice_rooms[LOUNGE] = {ANNA, ME};
  }

  Element view() const { return sidebar::view(sidebar_input(session_), settings_, update_); }

  toolkit::Simulator<AppMsg>& sim() {
    // Built on first use, so changes a test makes before its first click or measurement are
    // already in the first tree.
    if (!sim_) sim_.emplace(view(), WINDOW, 1, theme::theme());
    return *sim_;
  }
  void rebuild() { sim().rebuild(view()); }

  // The surface takes a path as an initializer list.
  toolkit::Rect bounds(const Path& path) {
    toolkit::Rect r;
    const std::size_t* p = path.data();
    // The length of an initializer list is fixed when compiling, so each path length needs its own
    // case. The longest paths used are ten deep: six indices for a section and four more down to
    // the field of the name box.
    switch (path.size()) {
      case 1:
        r = sim().bounds_at({p[0]});
        break;
      case 2:
        r = sim().bounds_at({p[0], p[1]});
        break;
      case 3:
        r = sim().bounds_at({p[0], p[1], p[2]});
        break;
      case 4:
        r = sim().bounds_at({p[0], p[1], p[2], p[3]});
        break;
      case 5:
        r = sim().bounds_at({p[0], p[1], p[2], p[3], p[4]});
        break;
      case 6:
        r = sim().bounds_at({p[0], p[1], p[2], p[3], p[4], p[5]});
        break;
      case 7:
        r = sim().bounds_at({p[0], p[1], p[2], p[3], p[4], p[5], p[6]});
        break;
      case 8:
        r = sim().bounds_at({p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]});
        break;
      case 9:
        r = sim().bounds_at({p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]});
        break;
      case 10:
        r = sim().bounds_at({p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9]});
        break;
      default:
        // This marks the test as failed but does not stop it; the caller gets the default
        // rectangle. An empty path ends here as well.
        ADD_FAILURE() << "path too long";
    }
    return r;
  }
  // A click goes to a point, not to a tree node: whatever lies at the middle of the rectangle
  // receives it.
  Point centre(const Path& path) {
    const toolkit::Rect r = bounds(path);
    return {r.x + r.width / 2, r.y + r.height / 2};
  }
  std::vector<AppMsg> click(const Path& path, MouseButton button = MouseButton::Left) {
    const Point p = centre(path);
    sim().press(p, button);
    sim().release(p, button);
    return sim().take_messages();
  }

  app::Session session_;
  config::Config settings_;
  app::UpdateState update_;
  // Declared last and therefore destroyed first, while the session, settings and update state its
  // tree was built from still exist.
  std::optional<toolkit::Simulator<AppMsg>> sim_;
};

// The one message when it is a T.
template <class T>
std::optional<T> only(const std::vector<AppMsg>& messages) {
  // No message, several messages or one of another type all give nullopt, so a test that expects
  // one message also fails when a click sends an extra one.
  if (messages.size() != 1 || !messages[0].template holds<T>()) return std::nullopt;
  return messages[0].template get<T>();
}

TEST(SidebarTexts, UnreadAddressAndLink) {
  EXPECT_EQ(unread_text(1), "1");
  EXPECT_EQ(unread_text(99), "99");
  EXPECT_EQ(unread_text(100), "99+");
  // This count does not fit a signed 32-bit integer; passed through one it would turn negative and
  // miss the limit of 99.
  EXPECT_EQ(unread_text(4000000000u), "99+");

  EXPECT_EQ(shown_address("https://chat.example.org"), "chat.example.org");
  EXPECT_EQ(shown_address("http://127.0.0.1:8080"), "127.0.0.1:8080");
  EXPECT_EQ(shown_address("https://http://x"), "x");
  // A scheme further back is part of the address and stays.
  EXPECT_EQ(shown_address("chat.example.org/https://"), "chat.example.org/https://");

  using app::LinkState;
  EXPECT_EQ(link_look(LinkState{LinkState::Connecting{}}),
            (LinkLook{9, theme::AMBER, "Connecting to the server\u2026", "connecting\u2026"}));
  // No short text when online, which is why the footer has one child less in that state.
  EXPECT_EQ(link_look(LinkState{LinkState::Online{}}),
            (LinkLook{31, theme::ACCENT, "Connected to the server", std::nullopt}));
  // A wait of 0 seconds is shown as 1, in the long text and in the short one.
  EXPECT_EQ(link_look(LinkState{LinkState::Offline{"", std::chrono::seconds(0)}}),
            (LinkLook{32, theme::DANGER, "Offline. Zarnu tries again in 1 s.",
                      "offline \u00B7 retry in 1s"}));
  // The reason appears in the long text only; the short one keeps to the wait.
  EXPECT_EQ(link_look(LinkState{LinkState::Offline{"connection reset", std::chrono::seconds(8)}}),
            (LinkLook{32, theme::DANGER, "Offline (connection reset). Zarnu tries again in 8 s.",
                      "offline \u00B7 retry in 8s"}));
}

// The sidebar's window is the channel list's, not the members list's.
TEST_F(SidebarTest, InputTakesTheChannelsWindowAddressAndPage) {
  session_.chat.members_window = {300, 500};
  session_.chat.channels_window = {40, 700};
  session_.page = app::Page::Feedback;
  const SidebarInput in = sidebar_input(session_);
  EXPECT_EQ(in.window, (app::ListWindow{40, 700}));
  EXPECT_EQ(in.server_url, session_.server_url);
  EXPECT_EQ(in.page, app::Page::Feedback);
  // Compared by address: the input refers to the session's box and call instead of holding copies,
  // so it is valid only as long as the session.
  EXPECT_EQ(&in.channel_box, &session_.channels.channel_box);
  EXPECT_EQ(&in.voice.call, &session_.call.voice);
}

// In the first case 68 / 7.8 is 8.7 and the fraction is dropped, since a ninth character would not
// fit.
TEST(SidebarTexts, OccupantNameBudget) {
  // Muted for me, mic off and live at the compact size: (180 - 30 - 38 - 44) / 7.8.
  EXPECT_EQ(occupant_name_budget(18, 19 + 19 + 44), 8u);
  EXPECT_EQ(occupant_name_budget(22, 0), 18u);
  // Marks of 500 are wider than the whole 180, so the budget stops at 0; a negative result must
  // not turn into a huge unsigned count.
  EXPECT_EQ(occupant_name_budget(26, 500), 0u);
}

TEST_F(SidebarTest, ChannelRowsSelectJoinAndRename) {
  // TEXT heading, general, random.
  const auto selected = only<AppMsg::ChannelSelected>(click(TEXT_SECTION + Path{1}));
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->channel, GENERAL);
  const auto rename =
      only<AppMsg::RenameChannelClicked>(click(TEXT_SECTION + Path{2}, MouseButton::Right));
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->channel, RANDOM);

  // VOICE heading, then lounge's column: its row and the two occupants.
  const Path lounge = VOICE_SECTION + Path{1, 0};
  const auto join = only<AppMsg::JoinVoice>(click(lounge));
  ASSERT_TRUE(join);
  EXPECT_EQ(join->channel, LOUNGE);

  // The room already listed the own user when the row offered to join above. What ends the offer
  // is the local call having joined.
  session_.call.voice.join(LOUNGE, {});
  rebuild();
  EXPECT_TRUE(click(lounge).empty());
  // Being in the room only turns off the left click; renaming still works.
  EXPECT_TRUE(only<AppMsg::RenameChannelClicked>(click(lounge, MouseButton::Right)));
}

TEST_F(SidebarTest, OccupantRowsOpenTheFriendsMenuButNotTheOwn) {
  // Child 0 of the column is lounge's own row, so the occupants start at 1.
  const Path anna = VOICE_SECTION + Path{1, 1};
  const Path me = VOICE_SECTION + Path{1, 2};
  const auto menu = only<AppMsg::FriendMenuToggled>(click(anna, MouseButton::Right));
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->user, ANNA);
  EXPECT_EQ(menu->place, app::FriendMenu::VOICE_ROOM);
  EXPECT_TRUE(click(anna).empty());
  EXPECT_TRUE(click(me, MouseButton::Right).empty());
}

TEST_F(SidebarTest, UnreadBadgeOnlyWithUnreadMessages) {
  // Counts the pixels in the row that match the accent colour exactly. Smoothed edge pixels do not
  // match, so the tests ask for more than 20 and not for an exact number.
  const auto accent_pixels = [&](const Path& row) {
    const toolkit::RgbaImage image = sim().render();
    const toolkit::Rect r = bounds(row);
    int n = 0;
    for (int y = int(r.y); y < int(r.y + r.height); ++y)
      for (int x = int(r.x); x < int(r.x + r.width); ++x) {
        const auto p = image.at(x, y);
        n += Rgb{p[0], p[1], p[2]} == rgb(theme::ACCENT);
      }
    return n;
  };
  // General is the open channel, so this also shows that the selected row's look adds no accent
  // pixels that could pass for a badge.
  EXPECT_EQ(accent_pixels(TEXT_SECTION + Path{1}), 0);
  EXPECT_GT(accent_pixels(TEXT_SECTION + Path{2}), 20);
  // The open channel shows its own count too.
  session_.directory.stores[GENERAL].unread = 3;
  rebuild();
  EXPECT_GT(accent_pixels(TEXT_SECTION + Path{1}), 20);
}

TEST_F(SidebarTest, ThePlusOfTheBoxKindTurnsAccent) {
  // The path leads from the section to its heading row, then to that row's child 1 and the button
  // inside it.
  const auto plus_fill = [&](const Path& section) {
    const Path plus = section + Path{0, 1, 0};
    const toolkit::Rect r = bounds(plus);
    const toolkit::RgbaImage image = sim().render();
    // Two units in from the left edge at half height: inside the button's fill, but clear of the
    // plus sign in the middle.
    const auto p = image.at(int(r.x + 2), int(r.y + r.height / 2));
    return Rgb{p[0], p[1], p[2]};
  };
  // The highlighted button is a thin accent layer over the panel, so the expected colour has to be
  // mixed from both.
  const Rgb accent = blend(theme::ACCENT, 0.18f, theme::PANEL);
  session_.channels.channel_box = ChannelEditor::for_create(ChannelKind::Voice);
  rebuild();
  EXPECT_TRUE(near(plus_fill(VOICE_SECTION), accent));
  EXPECT_TRUE(near(plus_fill(TEXT_SECTION), rgb(theme::PANEL)));

  session_.channels.channel_box = ChannelEditor::for_create(ChannelKind::Text);
  rebuild();
  EXPECT_TRUE(near(plus_fill(VOICE_SECTION), rgb(theme::PANEL)));
  // `channels[0]` is a voice channel, yet the voice plus stays plain: it lights up for a box that
  // creates a channel, not for one that renames.
  session_.channels.channel_box = ChannelEditor::for_rename(session_.directory.channels[0]);
  rebuild();
  EXPECT_TRUE(near(plus_fill(VOICE_SECTION), rgb(theme::PANEL)));

  // With the box closed, a click on the plus must report the kind of its own section.
  session_.channels.channel_box.reset();
  rebuild();
  const auto toggled = only<AppMsg::NewChannelClicked>(click(VOICE_SECTION + Path{0, 1, 0}));
  ASSERT_TRUE(toggled);
  EXPECT_EQ(toggled->kind, ChannelKind::Voice);
}

TEST_F(SidebarTest, TheBoxEditsAndSubmitsUntilItSaves) {
  session_.channels.channel_box = ChannelEditor::for_create(ChannelKind::Text);
  // The box under the TEXT heading: container > column > [row > [icon, field], hint].
  const Path field = TEXT_SECTION + Path{1, 0, 0, 1};
  rebuild();
  // The click puts the cursor in the field before typing. Its own messages are taken and dropped,
  // so the next list holds just what the typing sent.
  click(field);
  sim().type("m");
  std::vector<AppMsg> typed = sim().take_messages();
  const auto edited = only<AppMsg::ChannelNameEdited>(typed);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->text, "m");
  sim().key(toolkit::Key::Enter);
  EXPECT_TRUE(only<AppMsg::ChannelNameSubmitted>(sim().take_messages()));

  // Nothing in this test applies the messages to the session, so the typed name and the busy state
  // are set by hand.
  session_.channels.channel_box->text = "memes";
  // While the box is busy neither typing nor Enter sends a message, so a name cannot change or be
  // submitted twice during a save.
  session_.channels.channel_box->busy = true;
  rebuild();
  click(field);
  sim().type("x");
  sim().key(toolkit::Key::Enter);
  EXPECT_TRUE(sim().take_messages().empty());
}

TEST_F(SidebarTest, ARenameBoxStandsInPlaceOfItsRow) {
  session_.channels.channel_box = ChannelEditor::for_rename(session_.directory.channels[2]);
  rebuild();
  // general, then the box where random was: a right press there is no rename.
  const Path box = TEXT_SECTION + Path{2};
  EXPECT_TRUE(click(box, MouseButton::Right).empty());
  // Column, row, field: the same steps inside the box as when creating a channel.
  click(box + Path{0, 0, 1});
  sim().type("s");
  const auto edited = only<AppMsg::ChannelNameEdited>(sim().take_messages());
  ASSERT_TRUE(edited);
  // The message carries the whole new text, "random" plus the typed letter, so its receiver
  // replaces the name and does not append to it.
  EXPECT_EQ(edited->text, "randoms");

  // A voice channel's rename box keeps its occupants under it.
  session_.channels.channel_box = ChannelEditor::for_rename(session_.directory.channels[0]);
  rebuild();
  // The box takes the place of the channel's row at child 0, so anna is still at child 1.
  const auto menu =
      only<AppMsg::FriendMenuToggled>(click(VOICE_SECTION + Path{1, 1}, MouseButton::Right));
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->user, ANNA);
}

TEST_F(SidebarTest, FooterButtons) {
  // Connecting: the footer holds the top row, the short link text, and the buttons column.
  const Path top = FOOTER + Path{0};
  // The short link text is child 1 of the footer here, which puts the buttons at child 2.
  const Path buttons = FOOTER + Path{2, 0};
  const auto profile = only<AppMsg::OpenProfile>(click(top + Path{1}));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->user, ME);
  EXPECT_TRUE(only<AppMsg::OpenSettings>(click(top + Path{2})));
  EXPECT_TRUE(only<AppMsg::OpenWhatsNew>(click(top + Path{3})));
  EXPECT_TRUE(only<AppMsg::CheckForUpdates>(click(top + Path{4})));
  EXPECT_TRUE(only<AppMsg::OpenFeedback>(click(buttons + Path{0})));
  EXPECT_TRUE(only<AppMsg::LogOut>(click(buttons + Path{1})));

  // While a check or a download is running the update button sends nothing, so a second one cannot
  // be started from here.
  for (app::UpdateState state : {app::UpdateState{app::UpdateState::Checking{true}},
                                 app::UpdateState{app::UpdateState::Downloading{
                                     update::Manifest{.version = "0.109.0"}, 1}}}) {
    update_ = state;
    rebuild();
    EXPECT_TRUE(click(top + Path{4}).empty());
  }
  // An available update leaves the button active, and it sends the same message as when idle; the
  // receiver has to tell the two cases apart by the update state.
  update_ = app::UpdateState{app::UpdateState::Available{}};
  rebuild();
  EXPECT_TRUE(only<AppMsg::CheckForUpdates>(click(top + Path{4})));

  // A failed check's long reason stays on one line: the button just clicked does not move
  // (a second click on it would otherwise land on "Log out").
  update_ = app::UpdateState{};
  rebuild();
  // Measured in the idle state, after the reset, as the position the failed state is compared
  // with.
  const toolkit::Rect idle = bounds(top + Path{4});
  update_ = app::UpdateState{app::UpdateState::CheckFailed{
      "updates come only over https: http://localhost:8080/dl/version.json"}};
  rebuild();
  EXPECT_EQ(bounds(top + Path{4}).y, idle.y);
  EXPECT_TRUE(only<AppMsg::CheckForUpdates>(click(top + Path{4})));

  // Connected: no short text, the buttons move up.
  session_.directory.link_state = app::LinkState{app::LinkState::Online{}};
  rebuild();
  // Without the link text the buttons move from child 2 of the footer to child 1; "Log out" is
  // still the second of them.
  EXPECT_TRUE(only<AppMsg::LogOut>(click(FOOTER + Path{1, 0, 1})));
}

}  // namespace
}  // namespace zarnu::ui::sidebar
