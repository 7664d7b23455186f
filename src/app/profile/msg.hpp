// The profile page: opening a friend's or the own, the status, accent and avatar edits and
// their saves; and the activity the profile shows.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/engine_seams.hpp"
#include "app/message_parts.hpp"
#include "net/proto/ids.hpp"
#include "net/proto/records.hpp"

namespace zarnu::app::profile {

using net::proto::UserId;

struct OpenProfile {
  UserId user;
};
struct StatusEdited : Text {};
struct StatusSaved : None {};
struct AccentPicked : Text {};
struct AvatarRemoved : None {};
struct AvatarPrepared {
  std::expected<std::vector<std::uint8_t>, std::string> png;
};
struct AvatarUploaded {
  std::expected<net::proto::Attachment, std::string> result;
};
struct ProfileSaved {
  std::expected<net::proto::Profile, std::string> result;
};
struct ProfileClosed : None {};
struct ActivityTick : None {};
struct ActivityDetected {
  ActivityDetection detection;
};

using Msg =
    FeatureMsg<OpenProfile, StatusEdited, StatusSaved, AccentPicked, AvatarRemoved, AvatarPrepared,
               AvatarUploaded, ProfileSaved, ProfileClosed, ActivityTick, ActivityDetected>;

}  // namespace zarnu::app::profile
