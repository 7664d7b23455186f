#include "ui/messages/inputs.hpp"

#include "app/session.hpp"

namespace zarnu::ui::messages {

PictureInput picture_input(const app::Session& session) {
  return {session.image_cache, session.server_url};
}

ListInput list_input(const app::Session& session) {
  return {.directory = session.directory,
          .row_heights = session.row_heights,
          .list_position = session.list_position,
          .editing = session.edit ? std::optional(session.edit->message) : std::nullopt,
          .deleting = session.delete_pending,
          .avatars = session.avatar_cache,
          .voice_notes = session.voice_notes,
          .pictures = picture_input(session)};
}

}  // namespace zarnu::ui::messages
