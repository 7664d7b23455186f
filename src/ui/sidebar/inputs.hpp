// The sidebar's record built from the session: the one place that reads its fields for it.
#pragma once

#include "ui/sidebar/sidebar.hpp"
#include "app/session_fwd.hpp"


namespace zarnu::ui::sidebar {

SidebarInput sidebar_input(const app::Session& session);

}  // namespace zarnu::ui::sidebar
