// The small voice builders of the panel, the friend rows, the friend's card and the side
// views: link texts, the watching badge, the Watch and stop buttons, the microphone and
// sound buttons, level sliders, LIVE box items, icon lines and ringed avatars.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/theme/theme.hpp"
#include "ui/voice/voice.hpp"
#include "voice/model/link_trouble.hpp"

namespace zarnu::ui::voice {

using net::proto::UserId;
using Instant = std::chrono::steady_clock::time_point;

// Icon indices of the voice views.
namespace glyph {
inline constexpr std::size_t MIC = 0;
inline constexpr std::size_t MIC_OFF = 1;
inline constexpr std::size_t HEADPHONES = 2;
inline constexpr std::size_t HEADPHONE_OFF = 3;
inline constexpr std::size_t VOLUME_2 = 6;
inline constexpr std::size_t ACTIVITY = 7;
inline constexpr std::size_t SLIDERS = 8;
inline constexpr std::size_t REFRESH = 9;
inline constexpr std::size_t AUDIO_LINES = 15;
inline constexpr std::size_t WAVES = 16;
inline constexpr std::size_t SQUARE = 18;
inline constexpr std::size_t X = 20;
inline constexpr std::size_t MONITOR = 23;
inline constexpr std::size_t PLAY = 24;
inline constexpr std::size_t VOLUME_X = 25;
inline constexpr std::size_t ROTATE_CCW = 26;
inline constexpr std::size_t GAMEPAD = 29;
inline constexpr std::size_t EYE = 30;
inline constexpr std::size_t WIFI = 31;
inline constexpr std::size_t WIFI_OFF = 32;
inline constexpr std::size_t CIRCLE_ALERT = 33;
inline constexpr std::size_t CLOUD = 34;
inline constexpr std::size_t VOLUME_1 = 35;
inline constexpr std::size_t VOLUME = 36;
}  // namespace glyph

// 0 finding a path, 1 connecting, 2 connected, 3 dropped, 4 no link.
enum class LinkState : std::uint8_t { Signaling, Connecting, Connected, Disconnected, Failed };

struct LinkView {
  std::optional<std::uint32_t> rtt_ms;
  std::uint64_t down_for_s = 0;
  std::uint32_t tries = 0;
  std::uint32_t buffer_ms = 0;
  float level_db = 0;
  bool relayed = false;
  bool waiting = false;
  LinkState state = LinkState::Signaling;
  std::optional<zarnu::voice::model::LinkTrouble> trouble;
};

struct LinkText {
  std::string long_text;
  std::optional<std::string> label;
  toolkit::Color colour;
  std::size_t icon = 0;
  bool operator==(const LinkText&) const = default;
};

LinkText link_text(const LinkView& view);

// One item of the LIVE box's second line.
struct LiveItem {
  std::string long_text;
  std::optional<std::string> label;
  toolkit::Color label_colour;
  toolkit::Color icon_colour;
  std::size_t icon = 0;
  bool operator==(const LiveItem&) const = default;
};

// What the stream parts of the views read until the stream model holds it: the streamers
// the user watches.
struct StreamView {
  std::set<UserId> watching;
};

// The friend the user watches in `live`, else none: the first stream, in the map's order,
// whose viewers hold `user`.
std::optional<UserId> watched_streamer(const app::StreamModel& streams, UserId user);
std::optional<Element> watching_badge(const VoiceInput& in, UserId user);
// The eye of a user who watches `streamer_name`'s stream.
Element watching_eye(std::string_view streamer_name);

Element watch_button(const StreamView& streams, UserId streamer, std::string_view title,
                     bool compact);
// The same, `watching`: the user watches the streamer.
Element watch_button(bool watching, UserId streamer, std::string_view title, bool compact);

// The microphone button's look.
struct MicLook {
  theme::IconButton variant = theme::IconButton::Plain;
  bool mic_off = false;
  std::string tooltip;
  std::optional<app::AppMsg> on_press;
};
MicLook mic_look(const zarnu::voice::model::VoiceModel& model);
// The microphone button, then the sound button.
std::vector<Element> mic_and_sound_buttons(const zarnu::voice::model::VoiceModel& call);

Element stop_streaming_button();

using GainMsg = app::AppMsg (*)(float);
Element level_slider(std::string label, float value, GainMsg on_change);
// "{}%" of round(100 × value).
std::string percent_text(float value);

Element live_item(const LiveItem& item);
Element icon_line(std::size_t icon, toolkit::Color colour, std::string text);
Element ringed_avatar(const People& people, UserId user, std::string_view name, float size,
                      toolkit::Color colour, float ring_width);
Element ringed_avatar(const AvatarLook& look, UserId user, std::string_view name, float size,
                      toolkit::Color colour, float ring_width);

// The link view of a friend's record, as the rows and the card fill it.
LinkView link_view_of(const zarnu::voice::model::FriendLink& link, bool waiting, Instant now);
// The link is connected and a relay reason is recorded or either selected candidate is a relay.
bool link_relayed(const zarnu::voice::model::FriendLink& link);
// Why the link runs through the relay, when a reason is recorded.
std::optional<std::string> relay_reason_text(const zarnu::voice::model::FriendLink& link);

}  // namespace zarnu::ui::voice
