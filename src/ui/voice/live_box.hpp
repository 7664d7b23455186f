// The LIVE box's item line from the stream's figures and a width, estimated per character
// instead of measured; the LIVE badge, the elapsed-time text and the share picker's card.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/voice/parts.hpp"

namespace zarnu::ui::voice {

struct LiveViewer {
  std::string name;
  std::optional<std::string> route;
  bool relayed = false;
};

namespace game_sound {
struct Fine {};
struct OffInSettings {};
struct Failed {
  std::string reason;
};
}  // namespace game_sound
using GameSound = std::variant<game_sound::Fine, game_sound::OffInSettings, game_sound::Failed>;

struct LiveBoxInput {
  std::string codec = "H.264";
  std::string encoder;
  std::vector<std::string> held_back;
  std::vector<LiveViewer> viewers;
  GameSound game_sound;
  std::uint32_t state = 0;  // 1 while live
  float sending_fps = 0;
  std::uint32_t kbps = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool adapted = false;
};

struct LiveBoxView {
  LiveItem watchers;
  LiveItem quality;
  std::optional<LiveItem> no_sound;
  std::vector<LiveItem> relayed;
};

// 6.4 px per digit or "p", 5.6 px for any other character.
float text_width_estimate(std::string_view text);
LiveBoxView live_box_view(const LiveBoxInput& input, float width);

Element live_badge();
// "m:ss" below an hour, "h:mm:ss" from then on; a start after `now` reads 0:00.
std::string live_time_text(Instant start, Instant now);
Element share_card(std::string title, Element content);

}  // namespace zarnu::ui::voice
