// The Profile page drawn headless: the presence and status texts, another user's page, the
// own page without profile support, and the editor's messages, swatches and saving state.
#include "app/session.hpp"
#include "ui/pages/profile.hpp"
#include "ui/pages/inputs.hpp"

#include <gtest/gtest.h>

#include "drawn.hpp"

namespace zarnu::ui::pages {
namespace {
namespace profile_test {

using app::AppMsg;
using app::ChannelKind;
using net::proto::ChannelId;
using net::proto::UserId;
using pagetest::Drawn;
using pagetest::only;
using pagetest::Path;
using pagetest::operator+;

constexpr UserId ME{1};
constexpr UserId ANNA{2};
// Known to the directory but left out of its online list, so this is the offline user.
constexpr UserId ROBIN{3};
constexpr ChannelId LOUNGE{10};
// Never added to the directory's channels, so a voice room with this id has no name to show.
constexpr ChannelId HIDDEN{11};
constexpr toolkit::Size WINDOW{800, 900};

// column > [header > row > [title, back], scrollable > container > body column].
const Path BACK = {0, 0, 1};
const Path BODY = {1, 0, 0};
const Path IDENTITY = BODY + Path{0};
// On the own page this is the editor card, or a single note line when profiles are not supported.
// On another user's page it does not exist.
const Path UNDER_IDENTITY = BODY + Path{1};
// The line that shows the notice, or "Saving…" while a save runs.
const Path UNDER_CARD = BODY + Path{2};
// The card: container > column > [picture row, label, status row, label, swatches, hint].
const Path CARD = UNDER_IDENTITY + Path{0};
const Path REMOVE = CARD + Path{0, 1};
const Path STATUS_INPUT = CARD + Path{2, 0};
const Path SAVE = CARD + Path{2, 1};
// Child 0 is "Default", and the accents follow from 1 to 8.
const Path SWATCHES = CARD + Path{4};

// Holds a session whose directory is filled by hand, and the page drawn from it. A test edits
// session_ and then calls rebuild(), since messages are collected but not applied.
class ProfileTest : public ::testing::Test {
 protected:
  ProfileTest()
      : session_(app::Session::start(config::Config{}, "https://chat.example.org",
                                     platform::Secret("tok"), {ME, "me"})) {
    app::ServerDirectory& d = session_.directory;
    d.channels = {{LOUNGE, "lounge", ChannelKind::Voice, 0}};
    d.users = {{ME, "me"}, {ANNA, "anna"}, {ROBIN, "robin"}};
    d.online = {{ME, "me"}, {ANNA, "anna"}};
    d.profiles_supported = true;
    // The own profile starts with no picture, an empty status and no accent; the other users have
    // no profile entry at all.
    d.profiles[ME] = {ME, std::nullopt, "", std::nullopt};
  }

  // The user counts only on the first call, which builds the page; later calls return that page
  // whatever user they name. rebuild() is what draws another user.
  Drawn& drawn(UserId user = ME) {
    if (!drawn_) drawn_.emplace(profile_page(profile_input(session_, user)), WINDOW);
    return *drawn_;
  }
  void rebuild(UserId user = ME) {
    drawn(user).rebuild(profile_page(profile_input(session_, user)));
  }
  // An empty string and nullopt differ here: the first is a pick that resets the accent, the
  // second means the click did not give exactly one AccentPicked.
  std::optional<std::string> swatch_pick(std::size_t i) {
    const auto picked = only<AppMsg::AccentPicked>(drawn().click(SWATCHES + Path{i}));
    return picked ? std::optional<std::string>(picked->text) : std::nullopt;
  }

  app::Session session_;
  std::optional<Drawn> drawn_;
};

TEST_F(ProfileTest, PresenceAndStatus) {
  app::ServerDirectory& d = session_.directory;
  EXPECT_EQ(presence_line(d, ROBIN), "offline");
  d.activities[ROBIN] = "Factorio";
  EXPECT_EQ(presence_line(d, ROBIN), "offline") << "an offline user plays nothing";
  EXPECT_EQ(presence_line(d, ANNA), "online");
  // The parts add up in a fixed order: presence, then voice channel, then activity.
  d.voice_rooms[LOUNGE] = {ANNA};
  EXPECT_EQ(presence_line(d, ANNA), "online \u00B7 in lounge");
  d.activities[ANNA] = "Factorio";
  EXPECT_EQ(presence_line(d, ANNA), "online \u00B7 in lounge \u00B7 playing Factorio");
  d.voice_rooms.clear();
  // The room's channel is not in the directory, so the line falls back to "in voice" without a
  // name.
  d.voice_rooms[HIDDEN] = {ANNA};
  d.activities.clear();
  EXPECT_EQ(presence_line(d, ANNA), "online \u00B7 in voice");

  // anna has no profile entry and the own entry has an empty status; both must give the same text.
  EXPECT_EQ(status_of(d, ANNA), "No status");
  EXPECT_EQ(status_of(d, ME), "No status") << "an empty status";
  d.profiles[ANNA] = {ANNA, std::nullopt, "back at 9", std::nullopt};
  EXPECT_EQ(status_of(d, ANNA), "back at 9");
}

TEST_F(ProfileTest, InputTakesTheStatusBeingEdited) {
  session_.profile.status_text = "back at 9";
  session_.profile.profile_notice = "Could not save";
  // Asks for anna on purpose: the text being edited comes from the session, whichever user the
  // page shows.
  const ProfileInput in = profile_input(session_, ANNA);
  EXPECT_EQ(in.user, ANNA);
  EXPECT_EQ(in.status_text, "back at 9");
  // Compares addresses: the input refers to the session's own string, so it must not outlive the
  // session.
  EXPECT_EQ(&in.notice, &session_.profile.profile_notice);
}

TEST_F(ProfileTest, HeaderAndSomeoneElsesPage) {
  EXPECT_TRUE(only<AppMsg::ProfileClosed>(drawn(ANNA).click(BACK)));
  EXPECT_TRUE(drawn(ANNA).exists(IDENTITY));
  EXPECT_FALSE(drawn(ANNA).exists(UNDER_IDENTITY));
}

TEST_F(ProfileTest, WithoutProfileSupportOnlyTheNote) {
  // Set before the first drawn(), so the page is built this way and needs no rebuild.
  session_.directory.profiles_supported = false;
  EXPECT_TRUE(drawn().exists(UNDER_IDENTITY));
  EXPECT_FALSE(drawn().exists(UNDER_CARD));
  EXPECT_LT(drawn().bounds(UNDER_IDENTITY).height, 30) << "one line of text, no card";
}

TEST_F(ProfileTest, TheEditorsMessages) {
  EXPECT_FALSE(drawn().exists(REMOVE)) << "no picture to remove";
  // Gives the input focus, which the typing and the later Enter both rely on. The click also
  // drains its messages, leaving only the edit for only().
  drawn().click(STATUS_INPUT);
  drawn().sim().type("b");
  const auto edited = only<AppMsg::StatusEdited>(drawn().sim().take_messages());
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->text, "b");
  drawn().sim().key(toolkit::Key::Enter);
  EXPECT_TRUE(only<AppMsg::StatusSaved>(drawn().sim().take_messages()));
  EXPECT_TRUE(only<AppMsg::StatusSaved>(drawn().click(SAVE)));

  // The remove button appears only once the profile has a picture and the page is rebuilt.
  session_.directory.profiles[ME].avatar = "av1";
  rebuild();
  EXPECT_TRUE(only<AppMsg::AvatarRemoved>(drawn().click(REMOVE)));
}

TEST_F(ProfileTest, Swatches) {
  // No accent stored: "Default" is selected and does nothing; mint (1) and pearl (8) pick.
  EXPECT_TRUE(drawn().click(SWATCHES + Path{0}).empty());
  // A pick carries the colour as text, in upper case.
  EXPECT_EQ(swatch_pick(1), "#34D399");
  EXPECT_EQ(swatch_pick(8), "#E2E8F0");

  // Sky stored in lower case: sky is selected, "Default" resets.
  session_.directory.profiles[ME].accent = "#5eb8f5";
  rebuild();
  // The stored accent is matched without regard to case, so "#5eb8f5" selects swatch 2, and a
  // selected swatch sends nothing.
  EXPECT_TRUE(drawn().click(SWATCHES + Path{2}).empty());
  EXPECT_EQ(swatch_pick(0), "");
  EXPECT_EQ(swatch_pick(1), "#34D399");

  // An accent that is none of the eight counts as none.
  session_.directory.profiles[ME].accent = "#123456";
  rebuild();
  // "Default" does nothing again, which shows that it is the selected one.
  EXPECT_TRUE(drawn().click(SWATCHES + Path{0}).empty());
}

TEST_F(ProfileTest, WhileSavingNothingActsAndTheLineSaysSaving) {
  // With a picture the remove button exists, and with mint stored swatches 0 and 2 are not the
  // selected one. All would act if no save were running, so their silence below is due to the
  // saving state.
  session_.directory.profiles[ME].avatar = "av1";
  session_.directory.profiles[ME].accent = "#34D399";
  session_.profile.profile_notice = "Saved.";
  rebuild();
  EXPECT_GT(drawn().count_where(UNDER_CARD, pagetest::reddish), 5) << "the notice in AMBER";

  session_.profile.profile_saving = true;
  rebuild();
  // The notice is still set, so this also checks that the saving line takes its place.
  EXPECT_EQ(drawn().count_where(UNDER_CARD, pagetest::reddish), 0) << "\"Saving…\" in MUTED";
  for (const Path& path : {REMOVE, SAVE, SWATCHES + Path{0}, SWATCHES + Path{2}})
    EXPECT_TRUE(drawn().click(path).empty()) << path.back();
  // Enter in the status input is blocked as well, so a second save cannot start from the keyboard.
  // The click's own messages are already drained.
  drawn().click(STATUS_INPUT);
  drawn().sim().key(toolkit::Key::Enter);
  EXPECT_TRUE(drawn().sim().take_messages().empty());
}

}  // namespace profile_test
}  // namespace
}  // namespace zarnu::ui::pages
