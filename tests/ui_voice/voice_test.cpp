// The shared voice builders: shortened names, the avatar's picture and placeholder, and the
// clicks a friend's row reports.
#include "ui/voice/voice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>

#include "ui/theme/theme.hpp"
#include "ui/voice/inputs.hpp"

namespace zarnu::ui::voice {
namespace {

using app::AppMsg;
using net::proto::UserId;
using toolkit::Color;

// Checks the helpers that the voice views share: name shortening, user names, the VoiceInput
// record, the avatar and the wrapper that turns clicks on a friend into messages. Each session
// here is only started and never joins a call, so every test fills in just the directory, picture
// or menu data it needs. Avatars are judged by rendering them and comparing pixels, and the friend
// menu by the messages a simulated pointer produces.
constexpr UserId ME{1};
constexpr UserId ANNA{2};

// The own user is known from the start; friends, profiles and pictures are not set here.
app::Session session() {
  return app::Session::start(config::Config{}, "http://127.0.0.1:1", platform::Secret("tok"),
                             {ME, "me"});
}

// Whole-number channels allow exact comparison between a float colour and a rendered 8-bit pixel.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
// Rounds instead of truncating, so a channel that comes out a hair under 167 still gives 167 and
// not 166.
Rgb rgb(Color c) {
  return {int(std::lround(c.r * 255)), int(std::lround(c.g * 255)), int(std::lround(c.b * 255))};
}
// Takes the first three components only, so alpha plays no part in the comparisons.
Rgb pixel(const toolkit::RgbaImage& image, int x, int y) {
  const auto p = image.at(x, y);
  return {p[0], p[1], p[2]};
}

// The ellipsis counts towards the budget: "robinson" at 5 keeps four letters and adds the mark. A
// name that fits is returned unchanged, and the flag tells whether anything was cut.
TEST(ShortenedName, CutsToTheBudget) {
  const struct {
    const char* text;
    unsigned budget;
    Shortened expected;
  } cases[] = {
      {"robin", 5, {"robin", false}},
      {"robinson", 5, {"robi\u2026", true}},
      // Budgets under 4 act as 3.
      {"robinson", 0, {"ro\u2026", true}},
      {"robinson", 3, {"ro\u2026", true}},
      {"rob", 0, {"rob", false}},
      {"robinson", 4, {"rob\u2026", true}},
      // A space just before the cut goes.
      {"ann marie", 5, {"ann\u2026", true}},
      // Characters, not bytes.
      {"\u00E9\u00E9\u00E9\u00E9\u00E9", 5, {"\u00E9\u00E9\u00E9\u00E9\u00E9", false}},
      {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", 5, {"\u00E9\u00E9\u00E9\u00E9\u2026", true}},
      {"", 0, {"", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(shortened_name(c.text, c.budget), c.expected) << c.text;
}

// The views' names follow the session's rule: the own name for the own id, then the known
// users, then the online ones, else "user#" and the id.
TEST(UserName, AsTheSessionNamesUsers) {
  app::Session s = session();
  app::ServerDirectory& d = s.directory;
  d.me = {ME, "me"};
  // The same id has a different name in each source, so the expected name shows which source won.
  // Id 5 is only in the online list, and -7 is in none.
  d.users = {{ME, "old me"}, {ANNA, "anna"}};
  d.online = {{ANNA, "anna online"}, {UserId{5}, "kim"}};
  const struct {
    UserId user;
    const char* name;
  } cases[] = {{ME, "me"}, {ANNA, "anna"}, {UserId{5}, "kim"}, {UserId{-7}, "user#-7"}};
  // Each name is checked against a fixed text and against the session's own function, so the two
  // rules cannot drift apart unnoticed.
  for (const auto& c : cases) {
    EXPECT_EQ(user_name(d, c.user), c.name) << c.user.value;
    EXPECT_EQ(user_name(d, c.user), s.user_name(c.user)) << c.user.value;
  }
}

// The record reads the session's own parts, and each switch from its own field.
TEST(VoiceInput, FromTheSessionsParts) {
  app::Session s = session();
  s.call.friend_menu = {app::FriendMenu::MEMBERS_RAIL, ANNA, true};
  const VoiceInput in = voice_input(s);
  // Equal addresses show that the record refers to the session's parts instead of copying them. A
  // VoiceInput must therefore not outlive its session.
  EXPECT_EQ(&in.directory, &s.directory);
  EXPECT_EQ(&in.avatars, &s.pictures.avatar_cache);
  EXPECT_EQ(&in.call, &s.call.voice);
  EXPECT_EQ(&in.stream, &s.streams.stream);
  EXPECT_EQ(in.menu.place, app::FriendMenu::MEMBERS_RAIL);
  EXPECT_EQ(in.menu.user, ANNA);
  EXPECT_TRUE(in.menu.hovered);

  using Flag = bool VoiceInput::*;
  const struct {
    const char* name;
    // Returns a reference to the session's field, so the loop can set it; the member pointer
    // beside it names the field that should show it.
    bool& (*field)(app::Session&);
    Flag flag;
  } cases[] = {{"levels folded", [](app::Session& s) -> bool& { return s.call.levels_folded; },
                &VoiceInput::levels_folded},
               {"debug mode", [](app::Session& s) -> bool& { return s.call.debug_mode; },
                &VoiceInput::debug_mode},
               {"server debug audio", [](app::Session& s) -> bool& { return s.server_debug_audio; },
                &VoiceInput::server_debug_audio}};
  // Sets one switch on a new session and reads all three. Only the flag of the same case may be
  // true, so two fields wired crosswise would fail even though each can be switched on.
  for (const auto& c : cases) {
    app::Session one = session();
    c.field(one) = true;
    const VoiceInput read = voice_input(one);
    for (const auto& other : cases) EXPECT_EQ(read.*other.flag, &other == &c) << c.name;
  }
}

TEST(Avatar, PictureOnceCachedElsePlaceholder) {
  app::Session s = session();
  // Samples two points of a 40 px avatar. (20, 4) lies 16 px from the centre, inside a disc of
  // radius 20; the corner (0, 0) is about 28 px away, outside it. The corner thus tells a round
  // placeholder from a picture that fills the square.
  const auto centre_and_edge = [&](UserId user) {
    const toolkit::RgbaImage image =
        toolkit::render_to_image(avatar(voice_input(s), user, "anna", 40), {40, 40});
    return std::pair{pixel(image, 20, 4), pixel(image, 0, 0)};
  };

  // No profile: the placeholder colour of the id (-3: index 7), a round disc.
  EXPECT_EQ(centre_and_edge(UserId{-3}).first, rgb(Color::hex(0x2E6A7A)));
  EXPECT_NE(centre_and_edge(UserId{-3}).second, rgb(Color::hex(0x2E6A7A)));

  // An accent colours the disc.
  s.directory.profiles[ANNA] = {ANNA, "pic-1", "", "#a78bfa"};
  EXPECT_EQ(centre_and_edge(ANNA).first, rgb(Color::hex(0xA78BFA)));

  // A picture still loading keeps the placeholder; once decoded it is shown whole.
  s.pictures.avatar_cache.insert("pic-1", attachments::AvatarCache::Loading{});
  // The cache entry exists but holds no picture yet, so the accent disc must stay.
  EXPECT_EQ(centre_and_edge(ANNA).first, rgb(Color::hex(0xA78BFA)));
  attachments::Picture red{2, 2, std::vector<std::uint8_t>(16, 0)};
  // Four bytes per pixel: this fills red and alpha of the 2 by 2 picture and leaves green and blue
  // at zero.
  for (std::size_t i = 0; i < 16; i += 4) red.rgba[i] = 255, red.rgba[i + 3] = 255;
  s.pictures.avatar_cache.insert("pic-1", std::make_shared<const attachments::Picture>(red));
  EXPECT_EQ(centre_and_edge(ANNA).first, (Rgb{255, 0, 0}));
  // The corner is red too, so the picture is not clipped to the disc.
  EXPECT_EQ(centre_and_edge(ANNA).second, (Rgb{255, 0, 0}));

  // A malformed picture is not drawn.
  s.pictures.avatar_cache.insert("pic-1",
                                 std::make_shared<const attachments::Picture>(
                                     attachments::Picture{4, 4, std::vector<std::uint8_t>(16, 0)}));
  // A 4 by 4 picture needs 64 bytes and this one has 16, so the avatar goes back to the accent
  // disc.
  EXPECT_EQ(centre_and_edge(ANNA).first, rgb(Color::hex(0xA78BFA)));
}

TEST(FriendMenu, RightPressTogglesTheMenuAndTheRailOpensTheProfile) {
  const app::Session s = session();
  // Sends a left click and then a right press and release at one spot inside the block, and
  // returns all messages in order. The session is const and the messages are not applied to it, so
  // one call cannot affect the next.
  const auto clicks = [&](UserId user, std::uint8_t place) {
    Element block = toolkit::container(toolkit::space()).width(40).height(20);
    toolkit::Simulator<AppMsg> sim(friend_menu(voice_input(s), place, user, block, true), {40, 20});
    sim.click({10, 10});
    sim.press({10, 10}, toolkit::MouseButton::Right);
    sim.release({10, 10}, toolkit::MouseButton::Right);
    return sim.take_messages();
  };

  std::vector<AppMsg> rail = clicks(ANNA, app::FriendMenu::MEMBERS_RAIL);
  // The left click comes first and opens the profile; the right press follows with the menu.
  ASSERT_EQ(rail.size(), 2u);
  ASSERT_TRUE(rail[0].holds<AppMsg::OpenProfile>());
  EXPECT_EQ(rail[0].get<AppMsg::OpenProfile>().user, ANNA);
  ASSERT_TRUE(rail[1].holds<AppMsg::FriendMenuToggled>());
  EXPECT_EQ(rail[1].get<AppMsg::FriendMenuToggled>().user, ANNA);
  EXPECT_EQ(rail[1].get<AppMsg::FriendMenuToggled>().place,
            app::FriendMenu::MEMBERS_RAIL);

  std::vector<AppMsg> room = clicks(ANNA, app::FriendMenu::VOICE_ROOM);
  // In the voice room the left click sends nothing, leaving only the menu message, which carries
  // the place it was built with.
  ASSERT_EQ(room.size(), 1u);
  ASSERT_TRUE(room[0].holds<AppMsg::FriendMenuToggled>());
  EXPECT_EQ(room[0].get<AppMsg::FriendMenuToggled>().place, app::FriendMenu::VOICE_ROOM);

  // The own user has neither a menu nor a profile click, even in the rail where friends have both.
  EXPECT_TRUE(clicks(ME, app::FriendMenu::MEMBERS_RAIL).empty());
}

}  // namespace
}  // namespace zarnu::ui::voice
