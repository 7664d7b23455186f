// The profile page's edits and the activity shared with friends.
#pragma once

#include <optional>
#include <string>

#include "app/activity_reporter.hpp"
#include "app/engine_seams.hpp"
#include "net/proto/ids.hpp"

namespace zarnu::app::profile {

struct State {
  net::proto::UserId profile_user;  // whose profile the profile page shows
  std::string status_text;
  std::optional<std::string> profile_notice;
  bool profile_saving = false;
  std::optional<std::string> pending_accent;
  ActivityReporter activity;
  std::optional<ActivityDetection> detection;  // the last scan's, for the next one
};

}  // namespace zarnu::app::profile
