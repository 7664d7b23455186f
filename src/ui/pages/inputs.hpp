// The pages' records built from the session: the one place that reads its fields for them.
#pragma once

#include "ui/pages/profile.hpp"
#include "ui/pages/rail.hpp"
#include "app/session_fwd.hpp"


namespace zarnu::ui::pages {

RailInput rail_input(const app::Session& session);
ProfileInput profile_input(const app::Session& session, net::proto::UserId user);

}  // namespace zarnu::ui::pages
