// The window's records as built from the session: the shown page's by `Session::page`, the
// panes' from the session's parts.
#include "ui/shell/inputs.hpp"

#include <gtest/gtest.h>

#include <array>

#include "app/session.hpp"

namespace zarnu::ui::shell {
namespace {

// The session's own user has id 1, so the id 7 that a test sets for the profile page cannot be
// mistaken for it.
app::Session session() {
  return app::Session::start(config::Config{}, "https://chat.example", platform::Secret("token"),
                             app::User{{1}, "me"});
}

TEST(PageInput, ThePageTheSessionShows) {
  // The test compares the address of this array later, so one default entry is enough, but the
  // array must outlive the inputs built from it.
  const std::array<changelog::Entry, 1> entries{};
  const WhatsNewInputs whats_new{entries, "0.107.0"};
  const app::UpdateState update;
  app::Session s = session();
  s.settings.settings_section = 2;
  s.profile.profile_user = app::UserId{7};

  s.page = app::Page::Chat;
  EXPECT_TRUE(std::holds_alternative<chat::ColumnInput>(page_input(s, update, whats_new)));
  s.page = app::Page::Settings;
  const PageInput settings = page_input(s, update, whats_new);
  ASSERT_TRUE(std::holds_alternative<SettingsPage>(settings));
  EXPECT_EQ(std::get<SettingsPage>(settings).state.section, 2);
  s.page = app::Page::Feedback;
  const PageInput feedback = page_input(s, update, whats_new);
  using Feedback = std::reference_wrapper<const app::FeedbackState>;
  ASSERT_TRUE(std::holds_alternative<Feedback>(feedback));
  // Addresses are compared, not values: the page input refers to the session's own feedback state,
  // so it must not outlive the session.
  EXPECT_EQ(&std::get<Feedback>(feedback).get(), &s.feedback);
  s.page = app::Page::Profile;
  const PageInput profile = page_input(s, update, whats_new);
  ASSERT_TRUE(std::holds_alternative<pages::ProfileInput>(profile));
  EXPECT_EQ(std::get<pages::ProfileInput>(profile).user, app::UserId{7});
  s.page = app::Page::WhatsNew;
  const PageInput news = page_input(s, update, whats_new);
  ASSERT_TRUE(std::holds_alternative<WhatsNewInputs>(news));
  EXPECT_EQ(std::get<WhatsNewInputs>(news).entries.data(), entries.data());
  EXPECT_EQ(std::get<WhatsNewInputs>(news).previous_version, "0.107.0");
  s.page = app::Page::SharePicker;
  // The page value alone does not open the picker. While `share_picker` holds nothing the result
  // is `NoPage`, and only the next step, which fills it, gives a `SharePage`.
  EXPECT_TRUE(std::holds_alternative<NoPage>(page_input(s, update, whats_new))) << "closed";
  s.streams.share_picker = app::SharePicker{};
  EXPECT_TRUE(std::holds_alternative<SharePage>(page_input(s, update, whats_new)));
}

TEST(LayoutInput, ThePanesReadTheSessionsParts) {
  app::Session s = session();
  // The two windows get different numbers, so that an input that mixed up members and channels
  // would fail below.
  s.chat.members_window = {300, 500};
  s.chat.channels_window = {40, 700};
  const LayoutInput in = layout_input(s, app::UpdateState{}, {});
  EXPECT_EQ(&in.rail.call, &s.call.voice);
  EXPECT_EQ(&in.sidebar.voice.directory, &s.directory);
  EXPECT_EQ(in.sidebar.window, (app::ListWindow{40, 700}));
  EXPECT_EQ(in.members.window, (app::ListWindow{300, 500}));
  // This test does not set the page, so a freshly started session has to show the chat column.
  EXPECT_TRUE(std::holds_alternative<chat::ColumnInput>(in.page));
}

}  // namespace
}  // namespace zarnu::ui::shell
