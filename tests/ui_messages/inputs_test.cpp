// The message list's records as built from the session: the message edited and the one
// asking for a delete each from its own field, the parts by reference.
#include "ui/messages/inputs.hpp"

#include <gtest/gtest.h>

#include "app/session.hpp"

namespace zarnu::ui::messages {
namespace {

TEST(ListInput, FromTheSessionsParts) {
  app::Session s = app::Session::start(config::Config{}, "https://chat.example",
                                       platform::Secret("token"), app::User{{1}, "me"});
  const ListInput idle = list_input(s);
  EXPECT_FALSE(idle.editing);
  EXPECT_FALSE(idle.deleting);

  s.chat.edit = app::EditState{MessageId{2}, app::ChannelId{5}, "old", "", false};
  s.chat.delete_pending = MessageId{3};
  s.chat.list_position = 0.25f;
  const ListInput in = list_input(s);
  EXPECT_EQ(in.editing, MessageId{2});
  EXPECT_EQ(in.deleting, MessageId{3});
  EXPECT_EQ(in.list_position, 0.25f);
  EXPECT_EQ(&in.directory, &s.directory);
  EXPECT_EQ(&in.row_heights, &s.chat.row_heights);
  EXPECT_EQ(&in.avatars, &s.pictures.avatar_cache);
  EXPECT_EQ(&in.voice_notes, &s.voice_note.voice_notes);
  EXPECT_EQ(&in.pictures.images, &s.pictures.image_cache);
  EXPECT_EQ(in.pictures.server_url, s.server_url);
}

}  // namespace
}  // namespace zarnu::ui::messages
