// The chat column's records as built from the session: each same-typed field from its own
// session field, the parts by reference.
#include "ui/chat/inputs.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/session.hpp"

namespace zarnu::ui::chat {
namespace {

// Checks that the chat column's view records are filled from a session, with no field taking a
// neighbour's value. Each test starts from a fresh session, changes its fields, then builds a
// record and reads it back. The larger parts are compared by address, which shows that a record
// points into its session and is valid only while that session lives.
app::Session session() {
  return app::Session::start(config::Config{}, "https://chat.example", platform::Secret("token"),
                             app::User{{1}, "me"});
}

TEST(ComposerInput, EachSwitchFromItsOwnField) {
  using Flag = bool ComposerInput::*;
  const struct {
    const char* name;
    std::function<void(app::Session&)> set;
    Flag flag;
  } cases[] = {
      {"picker open", [](app::Session& s) { s.chat.emoji_picker_open = true; },
       &ComposerInput::emoji_open},
      {"file over the window", [](app::Session& s) { s.chat.file_hovering = true; },
       &ComposerInput::file_hovering},
      {"editing",
       [](app::Session& s) {
         s.chat.edit = app::EditState{app::MessageId{2}, app::ChannelId{5}, "old", "", false};
       },
       &ComposerInput::editing},
      {"server takes ogg",
       [](app::Session& s) {
         // voice_messages has no switch of its own in the session: it follows from "audio/ogg"
         // being among the accepted types.
         s.upload_types = {"image/png", "audio/ogg"};
       },
       &ComposerInput::voice_messages},
  };
  for (const auto& c : cases) {
    app::Session one = session();
    c.set(one);
    const ComposerInput read = composer_input(one);
    // Every switch is read after setting just one, and only the case's own may be true; comparing
    // addresses tells whether other and c are the same entry. Two switches wired the wrong way
    // round would fail both cases.
    for (const auto& other : cases) EXPECT_EQ(read.*other.flag, &other == &c) << c.name;
  }
}

TEST(ComposerInput, TextsAndPartsOfTheSession) {
  app::Session s = session();
  s.chat.composer = "hi :he";
  s.chat.emoji_search = "fa";
  s.chat.emoji_category = 3;
  const ComposerInput none = composer_input(s);
  EXPECT_EQ(none.text, "hi :he");
  EXPECT_FALSE(none.notice);
  EXPECT_EQ(none.picker.search, "fa");
  EXPECT_EQ(none.picker.category, 3);
  EXPECT_EQ(&none.attachments, &s.pictures.attachments);
  EXPECT_EQ(&none.voice_notes, &s.voice_note.voice_notes);
  s.chat.composer_notice = "Could not open the link";
  EXPECT_EQ(composer_input(s).notice, "Could not open the link");
}

TEST(ColumnInput, TheSelectedChannelAndItsUnreadCount) {
  app::Session s = session();
  EXPECT_EQ(column_input(s).channel, nullptr) << "connecting";
  s.upsert_channel(app::Channel{app::ChannelId{5}, "general", app::ChannelKind::Text, 0});
  s.directory.current_channel = app::ChannelId{5};
  // The unread count is kept in the store under the channel's id, apart from the Channel entry.
  s.directory.stores[app::ChannelId{5}].unread = 4;
  const ColumnInput in = column_input(s);
  ASSERT_NE(in.channel, nullptr);
  EXPECT_EQ(in.channel->name, "general");
  EXPECT_EQ(in.unread, 4u);
  EXPECT_EQ(&in.list.directory, &s.directory);
  EXPECT_EQ(&in.composer.attachments, &s.pictures.attachments);
}

}  // namespace
}  // namespace zarnu::ui::chat
