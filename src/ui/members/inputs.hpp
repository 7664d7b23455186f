// The members column's record built from the session: the one place that reads its fields
// for it.
#pragma once

#include "ui/members/members.hpp"
#include "app/session_fwd.hpp"


namespace zarnu::ui::members {

ColumnInput column_input(const app::Session& session);

}  // namespace zarnu::ui::members
