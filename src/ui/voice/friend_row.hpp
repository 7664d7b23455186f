// One friend's row of the voice panel: the ringed avatar, the name with its badges, the
// info line (game, link, relay, LIVE and Watch), the speaker button and the volume slider.
#pragma once

#include <optional>
#include <string>

#include "ui/voice/scene.hpp"

namespace zarnu::ui::voice {

// The row's colours and budgets, worked out before it is drawn.
struct RowLook {
  toolkit::Color ring;
  toolkit::Color name;
  unsigned name_chars = 0;
  bool watching_badge = false;
  bool member_badge = false;
  bool game = false;
  unsigned game_chars = 0;
  bool live = false;
  bool in_room = false;
  bool live_inline = false;
  LinkText link;
  bool relayed = false;
};

RowLook row_look(const app::Session& session, const VoiceScene& scene, UserId user,
                 const zarnu::voice::model::FriendLink& link, bool show_activity, float avatar_size,
                 float ring_width);

// The speaker button's glyph and tooltip for a friend.
struct SpeakerLook {
  std::size_t icon = 0;
  toolkit::Color colour;
  std::string tooltip;
};
SpeakerLook speaker_look(const app::Session& session, UserId user);

Element friend_row(const app::Session& session, const VoiceScene& scene, UserId user,
                   const zarnu::voice::model::FriendLink& link, bool show_activity,
                   float avatar_size, float ring_width);

}  // namespace zarnu::ui::voice
