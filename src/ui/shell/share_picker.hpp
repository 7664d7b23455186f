// The "Go live" page: what to share, the quality the stream will use, the game's sound,
// and the start.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <toolkit/widgets.hpp>

#include "app/engine_seams.hpp"
#include "app/messages.hpp"
#include "config/stream_settings.hpp"

namespace zarnu::ui::shell {

// What the page shows of the call and the encoders.
struct ShareInput {
  std::string room = "voice";       // the voice channel's name
  std::vector<std::string> others;  // the others in the room, by name
  bool av1_found = false;           // the probe found an AV1 encoder
};

// The picker as the page reads it.
struct SharePickerState {
  std::optional<std::vector<app::CaptureSource>> sources;  // none while the list is made
  std::size_t selected = 0;
  bool listing = false;
  std::optional<std::string> encoder_label;
};

// "Game", "Whole screen" or "Other windows".
std::string_view source_group(const app::CaptureSource& source);
std::string source_subtitle(const app::CaptureSource& source);
// The group headings of the source list: before the first source and wherever the group
// changes, with the index of the source they stand before.
struct GroupHeading {
  std::size_t before = 0;
  std::string_view group;
  bool operator==(const GroupHeading&) const = default;
};
std::vector<GroupHeading> group_headings(const std::vector<app::CaptureSource>& sources);

// The stream's description and recommendation with its optional warning.
std::string describe_settings(const config::EncoderTarget& target);
struct Recommendation {
  std::string text;
  std::optional<std::string> warning;
};
Recommendation recommendation_text(const config::EncoderTarget& target, bool av1);

// "in {} · {}" of the header.
std::string share_subtitle(const ShareInput& input);

toolkit::Element<app::AppMsg> share_picker(const ShareInput& input, const SharePickerState* picker,
                                           const config::StreamSettings& settings);

}  // namespace zarnu::ui::shell
