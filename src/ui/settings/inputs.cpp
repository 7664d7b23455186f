#include "ui/settings/inputs.hpp"

#include "app/session.hpp"

namespace zarnu::ui::settings {

PageState page_state(const app::Session& session) {
  return {.section = session.settings.settings_section,
          .audio = session.call.voice.audio(),
          .in_voice = !session.call.voice.is_idle(),
          .devices = session.settings.device_lists,
          .key_capture = session.settings.key_capture,
          .key_hook_text = session.settings.key_hook_text,
          .shortcut_notice = session.settings.shortcut_notice,
          .users = session.directory.users,
          .me = session.directory.me,
          .server_url = session.server_url,
          .online = session.directory.link_online(),
          .activity_accepted = session.profile.activity.accepted};
}

}  // namespace zarnu::ui::settings
