// The one-line version text with the update state, in the sidebar's footer and on the
// settings' App page.
#pragma once

#include <string>

#include "app/update_state.hpp"

namespace zarnu::ui::sidebar {

// "v" and the running version, then the state's addition (" · up to date", ...).
std::string version_line(const app::UpdateState& update);

}  // namespace zarnu::ui::sidebar
