// The settings page's state as the session holds it.
#pragma once

#include "ui/settings/settings.hpp"
#include "app/session_fwd.hpp"


namespace zarnu::ui::settings {

// The shown section, the call's audio values and whether a call runs, the devices, the
// key capture, the friends and the account.
PageState page_state(const app::Session& session);

}  // namespace zarnu::ui::settings
