// The voice panel of the sidebar: the room and how many friends are linked, the call
// controls, the own stream's LIVE box, the notice lines, the levels, the friend rows and
// the call's notice. Drawn only while a call exists.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ui/voice/scene.hpp"

namespace zarnu::ui::voice {

// The room's name, "voice" when the call's channel is not listed.
std::string room_name(const VoiceInput& in);
// "joining…", "alone" or "{}/{} connected"; empty without a call.
std::string call_status(const zarnu::voice::model::VoiceModel& model);

// One amber line under the controls.
struct NoticeLine {
  std::size_t icon = 0;
  std::string text;
  std::string tooltip;
  bool operator==(const NoticeLine&) const = default;
};
std::vector<NoticeLine> notice_lines(const VoiceInput& in, Instant now);

// The character budget of the stream title beside its elapsed text.
unsigned live_title_budget(std::string_view elapsed);

// The name budget shared by the friend rows, in px.
float row_name_width(float avatar_size, float ring_width);

Element panel(const VoiceInput& in, const VoiceScene& scene, bool show_activity, float avatar_size,
              float ring_width);

}  // namespace zarnu::ui::voice
