// One friend's row of the voice panel: the ringed avatar, the name with its badges, the
// info line (game, link, relay, LIVE and Watch), the speaker button and the volume slider.
#pragma once

#include <map>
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
  bool operator==(const RowLook&) const = default;
};

RowLook row_look(const VoiceInput& in, const VoiceScene& scene, UserId user,
                 const zarnu::voice::model::FriendLink& link, bool show_activity, float avatar_size,
                 float ring_width);

// The speaker button's glyph and tooltip for a friend.
struct SpeakerLook {
  std::size_t icon = 0;
  toolkit::Color colour;
  std::string tooltip;
  bool operator==(const SpeakerLook&) const = default;
};
SpeakerLook speaker_look(const VoiceInput& in, UserId user);

// A friend's row. Rows are kept between frames, per friend the last two looks (a speaking
// flag turns over), while everything they are built from stays the same.
Element friend_row(const VoiceInput& in, const VoiceScene& scene, UserId user,
                   const zarnu::voice::model::FriendLink& link, bool show_activity,
                   float avatar_size, float ring_width);
// Lets go of the kept rows of friends no longer linked.
void keep_rows_of(const std::map<UserId, zarnu::voice::model::FriendLink>& links);
// Lets go of every kept row (tests then draw from scratch).
void forget_rows();

}  // namespace zarnu::ui::voice
