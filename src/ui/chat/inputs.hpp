// The chat column's inputs as the session holds them.
#pragma once

#include "ui/chat/column.hpp"
#include "app/session_fwd.hpp"


namespace zarnu::ui::chat {

// The composer's text and notice, the picker, the dragged file, the pending pictures, the
// recorder, the edit and whether the server takes voice messages.
ComposerInput composer_input(const app::Session& session);
// The selected channel with its unread count, the message list and the composer.
ColumnInput column_input(const app::Session& session);

}  // namespace zarnu::ui::chat
