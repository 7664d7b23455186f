// The Profile page of one user: picture, name, status line and presence, and on the own
// profile the editor of the picture, the status line and the accent colour.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <toolkit/widgets.hpp>

#include "app/messages.hpp"
#include "ui/voice/voice.hpp"

namespace zarnu::ui::pages {

// What the page shows: the user's name, picture, profile and presence, and for the own
// profile the status being edited, whether a save runs and the last save's notice.
struct ProfileInput {
  voice::People people;
  net::proto::UserId user;
  std::string_view status_text;
  bool saving = false;
  const std::optional<std::string>& notice;
};

toolkit::Element<app::AppMsg> profile_page(const ProfileInput& in);

// "offline", or "online" with " · in " and the voice channel (or "voice" when the channel is
// not listed) and " · playing " and the game when they apply.
std::string presence_line(const app::ServerDirectory& directory, net::proto::UserId user);

// The profile's status, or "No status".
std::string status_of(const app::ServerDirectory& directory, net::proto::UserId user);

}  // namespace zarnu::ui::pages
