/*
 * Fills the sidebar's record from the session by position, so the order must match SidebarInput's
 * fields.
 */
#include "ui/sidebar/inputs.hpp"

#include "app/session.hpp"
#include "ui/voice/inputs.hpp"

namespace zarnu::ui::sidebar {

SidebarInput sidebar_input(const app::Session& session) {
  return {voice::voice_input(session), session.server_url, session.page,
          session.channels.channel_box, session.chat.channels_window};
}

}  // namespace zarnu::ui::sidebar
