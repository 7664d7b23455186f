// The message views' inputs as the session holds them.
#pragma once

#include "ui/messages/attachment_view.hpp"
#include "ui/messages/message_list.hpp"
#include "app/session_fwd.hpp"


namespace zarnu::ui::messages {

// The fetched pictures and the server's address.
PictureInput picture_input(const app::Session& session);
// The directory, the list's heights and position, the edit and the delete asked, the
// avatars, the voice-message player and the pictures.
ListInput list_input(const app::Session& session);

}  // namespace zarnu::ui::messages
