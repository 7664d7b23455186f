// The friend's menu: any element that shows a friend, right-clickable, and in its place,
// while the menu is open there for that friend, the card with who they are, what they do,
// how their link is doing and what the user hears of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/voice/scene.hpp"

namespace zarnu::ui::voice {

// One info line of the card; a streaming line carries the streamer's title for its
// watch button, or the hint to join their room.
struct CardLine {
  std::size_t icon = 0;
  toolkit::Color colour;
  std::string text;
  std::optional<std::string> watch_title;  // the watch button under the line
  bool join_hint = false;                  // "Join their room to watch" under the line
  bool operator==(const CardLine&) const = default;
};
std::vector<CardLine> card_lines(const VoiceInput& in, const VoiceScene& scene, UserId user,
                                 bool show_activity);

// "for 1 h 2 min", "for 5 min", or none below a minute.
std::optional<std::string> played_for(std::int64_t seconds);

// The entries of the shouts list and the one selected.
std::vector<std::string> shout_entries(config::LevelingMode global);
std::string shout_selected(const zarnu::voice::model::VoiceModel& call, UserId user);
// The byte a shouts entry sends: 255 for "Like everyone (…)".
std::uint8_t shout_value(const std::string& entry);
// "Brought down {} dB just now", when it applies.
std::optional<std::string> brought_down(const zarnu::voice::model::VoiceModel& call, UserId user);

Element friend_card(const VoiceInput& in, const VoiceScene& scene, UserId user, bool show_activity);

Element friend_menu(const VoiceInput& in, const VoiceScene& scene, std::uint8_t place, UserId user,
                    Element element, bool show_activity);

}  // namespace zarnu::ui::voice
