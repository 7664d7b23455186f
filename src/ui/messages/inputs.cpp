/*
 * Gathers from the session what the message views draw. The directory, row heights, avatars and
 * voice notes stay references into the session, while the list position and the ids of the edited
 * and deleted messages are copies.
 */
#include "ui/messages/inputs.hpp"

#include "app/session.hpp"

namespace zarnu::ui::messages {

PictureInput picture_input(const app::Session& session) {
  return {session.pictures.image_cache, session.server_url};
}

ListInput list_input(const app::Session& session) {
  return {.directory = session.directory,
          .row_heights = session.chat.row_heights,
          .list_position = session.chat.list_position,
          .editing = session.chat.edit ? std::optional(session.chat.edit->message) : std::nullopt,
          .deleting = session.chat.delete_pending,
          .avatars = session.pictures.avatar_cache,
          .voice_notes = session.voice_note.voice_notes,
          .pictures = picture_input(session)};
}

}  // namespace zarnu::ui::messages
