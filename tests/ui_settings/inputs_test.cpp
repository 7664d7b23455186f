// The settings page's state as built from the session: each same-typed field from its own
// session field, the parts by reference.
#include "ui/settings/inputs.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/session.hpp"

namespace zarnu::ui::settings {
namespace {

// Checks that page_state() reads each value from the right place in the session. session() gives
// every test a fresh one in which the three switches under test start off, with the link set to
// Connecting so that online is false. The page state refers to parts of the session instead of
// copying them, so the session has to outlive it.
app::Session session() {
  auto s = app::Session::start(config::Config{}, "https://chat.example.org",
                               platform::Secret("tok"), {app::UserId{1}, "me"});
  s.directory.link_state = {app::LinkState::Connecting{}};
  return s;
}

TEST(PageState, EachSwitchFromItsOwnField) {
  using Flag = bool PageState::*;
  const struct {
    const char* name;
    std::function<void(app::Session&)> set;
    Flag flag;
  } cases[] = {
      {"in voice", [](app::Session& s) { s.call.voice.join(net::proto::ChannelId{5}, {}); },
       &PageState::in_voice},
      {"online", [](app::Session& s) { s.directory.link_state = {app::LinkState::Online{}}; },
       &PageState::online},
      {"activity accepted", [](app::Session& s) { s.profile.activity.accepted = true; },
       &PageState::activity_accepted},
  };
  for (const auto& c : cases) {
    app::Session one = session();
    c.set(one);
    const PageState read = page_state(one);
    // Each round reads all three flags after setting one, nine checks in total, so two flags
    // swapped or reading the same field show up.
    for (const auto& other : cases) EXPECT_EQ(read.*other.flag, &other == &c) << c.name;
  }
}

TEST(PageState, TextsAndPartsOfTheSession) {
  app::Session s = session();
  s.settings.settings_section = 3;
  s.settings.key_capture = 2;
  s.settings.key_hook_text = "no X input";
  s.settings.shortcut_notice = "Ctrl+D moved";
  s.directory.users = {{app::UserId{1}, "me"}, {app::UserId{2}, "anna"}};
  const PageState in = page_state(s);
  EXPECT_EQ(in.section, 3);
  EXPECT_EQ(in.key_capture, 2);
  EXPECT_EQ(in.key_hook_text, "no X input");
  EXPECT_EQ(in.shortcut_notice, "Ctrl+D moved");
  // Equal addresses prove a reference; equal contents would also pass with a copy.
  EXPECT_EQ(&in.audio, &s.call.voice.audio());
  EXPECT_EQ(&in.devices, &s.settings.device_lists);
  EXPECT_EQ(in.users.data(), s.directory.users.data());
  EXPECT_EQ(in.users.size(), 2u);
  EXPECT_EQ(in.me, s.directory.me);
  EXPECT_EQ(in.server_url, s.server_url);
}

}  // namespace
}  // namespace zarnu::ui::settings
