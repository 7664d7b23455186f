#include "ui/settings/inputs.hpp"

#include "app/session.hpp"

namespace zarnu::ui::settings {

PageState page_state(const app::Session& session) {
  return {.section = session.settings_section,
          .audio = session.voice.audio(),
          .in_voice = !session.voice.is_idle(),
          .devices = session.device_lists,
          .key_capture = session.key_capture,
          .key_hook_text = session.key_hook_text,
          .shortcut_notice = session.shortcut_notice,
          .users = session.directory.users,
          .me = session.directory.me,
          .server_url = session.server_url,
          .online = session.directory.link_online(),
          .activity_accepted = session.activity.accepted};
}

}  // namespace zarnu::ui::settings
