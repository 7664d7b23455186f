// Small builders shared by the views that show voice-room members and friends: the records
// they read, shortened labels, the muted and mic or sound badges, a user's avatar, and the
// friend wrapper that makes a row clickable for the profile and the friend's menu.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <toolkit/controls.hpp>
#include <toolkit/widgets.hpp>

#include "app/messages.hpp"
#include "app/state_names.hpp"
#include "app/directory.hpp"
#include "app/page.hpp"
#include "app/stream_model.hpp"
#include "attachments/avatar_cache.hpp"

namespace zarnu::ui::voice {

using Element = toolkit::Element<app::AppMsg>;
using Row = toolkit::Row<app::AppMsg>;

// Who the users are: their names and profiles in the directory, their pictures in the
// avatar cache.
struct People {
  const app::ServerDirectory& directory;
  const attachments::AvatarCache& avatars;
};

// What the voice views show: the people, the call, the streams, the friend's menu and the
// panel's switches.
struct VoiceInput : People {
  const zarnu::voice::model::VoiceModel& call;
  const app::StreamModel& stream;
  app::FriendMenu menu;
  bool levels_folded = false;
  bool debug_mode = false;          // audio debug mode is on here
  bool server_debug_audio = false;  // the server takes audio debug recordings
};

// The own name for the own id, else the first name found among all known users, then
// among the online ones, else "user#" and the id.
std::string user_name(const app::ServerDirectory& directory, net::proto::UserId user);

struct Shortened {
  std::string text;
  bool cut = false;
  bool operator==(const Shortened&) const = default;
};

// The text cut to `budget` characters (a budget under 4 counts as 3): the first
// budget - 1 characters without trailing white space and "…".
Shortened shortened_name(std::string_view text, unsigned budget);

// The shortened text at `size` in `colour`; a cut text carries the whole one as its tooltip.
Element cut_label(std::string_view text, unsigned budget, float size, toolkit::Color colour);

// The "Muted for you" badge appended when asked.
Row muted_for_you_badge(Row row, bool muted_for_you, float size);
// The muted-for-you badge, then sound off or else mic off from the member state (none:
// no member badge).
Row state_badges(Row row, bool muted_for_you, const net::proto::VoiceMemberState* state,
                 float size);

// What a user's avatar is drawn from: the profile's decoded picture once the avatar cache
// holds a whole one, else the profile's accent (none: the placeholder colour).
struct AvatarLook {
  std::shared_ptr<const attachments::Picture> picture;
  std::optional<std::string> accent;
  bool operator==(const AvatarLook&) const = default;
};
AvatarLook avatar_look(const People& people, net::proto::UserId user);

// The user's avatar, `size` square: the profile's picture once the avatar cache holds it,
// else the placeholder disc with the name's initial.
Element avatar(const People& people, net::proto::UserId user, std::string_view name, float size);
Element avatar(const AvatarLook& look, net::proto::UserId user, std::string_view name, float size);

// A friend's row made clickable: a right press toggles the friend's menu at `place`, a left
// press on the members rail opens the profile. The own row comes back unchanged.
Element friend_menu(const VoiceInput& in, std::uint8_t place, net::proto::UserId user,
                    Element element, bool show_activity);

// Whether the user is muted for the own user (the call model's mirror of the settings).
bool muted_for_me(const zarnu::voice::model::VoiceModel& call, net::proto::UserId user);

}  // namespace zarnu::ui::voice
