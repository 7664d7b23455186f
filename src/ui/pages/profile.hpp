// The Profile page of one user: picture, name, status line and presence, and on the own
// profile the editor of the picture, the status line and the accent colour.
#pragma once

#include <string>

#include <toolkit/widgets.hpp>

#include "app/messages.hpp"
#include "app/session.hpp"

namespace zarnu::ui::pages {

toolkit::Element<app::AppMsg> profile_page(const app::Session& session, net::proto::UserId user);

// "offline", or "online" with " · in " and the voice channel (or "voice" when the channel is
// not listed) and " · playing " and the game when they apply.
std::string presence_line(const app::Session& session, net::proto::UserId user);

// The profile's status, or "No status".
std::string status_of(const app::Session& session, net::proto::UserId user);

}  // namespace zarnu::ui::pages
