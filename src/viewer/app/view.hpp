// The viewer window's view (the picture fitted on black under a top bar with the LIVE badge
// and the statistics, a status text, and a bottom bar with the hint, the game-sound
// controls and the buttons), its title, the statistics text and the event mapping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <toolkit/element.hpp>
#include <toolkit/event.hpp>
#include <toolkit/geometry.hpp>

#include "viewer/app/state.hpp"

namespace zarnu::viewer::app {

inline constexpr toolkit::Color WINDOW_BACKGROUND{14 / 255.0f, 16 / 255.0f, 19 / 255.0f, 1};
inline constexpr toolkit::Color BADGE_BACKGROUND{14 / 255.0f, 16 / 255.0f, 19 / 255.0f, 0.78f};
inline constexpr toolkit::Color LIVE_RED{248 / 255.0f, 113 / 255.0f, 113 / 255.0f, 1};
inline constexpr toolkit::Color WARNING_RED{0.973f, 0.443f, 0.443f, 1};
inline constexpr toolkit::Color SECONDARY_GREY{139 / 255.0f, 147 / 255.0f, 161 / 255.0f, 1};
inline constexpr toolkit::Color LIGHT_TEXT{230 / 255.0f, 232 / 255.0f, 235 / 255.0f, 1};
inline constexpr toolkit::Color AMBER{0.984f, 0.749f, 0.141f, 1};
inline constexpr toolkit::Color BUTTON_BACKGROUND{27 / 255.0f, 31 / 255.0f, 38 / 255.0f, 1};

inline constexpr std::string_view HINT_TEXT = "Your voice call keeps running in the main window";
inline constexpr std::string_view STRUGGLING_TEXT =
    "Your connection cannot keep up with this stream: much of it is lost on the way. Pausing "
    "downloads or other streams on this PC usually helps.";
inline constexpr std::string_view NO_AV1_TEXT =
    "This PC cannot decode AV1. Reopening the stream in H.264…";

// The picture's box in a window of `window`: the picture's shape (16 × 9 without one)
// scaled to touch two opposite edges.
toolkit::Size picture_box(const DecodedFrame* picture, toolkit::Size window);

// The time the LIVE clock shows: since the start, up to the notice once one is shown.
std::chrono::seconds live_clock(const ViewerApp& app);

// The LIVE clock: whole minutes, then the seconds with two digits ("0:07", "12:05").
std::string live_clock_text(std::chrono::seconds since_start);

// The centred status text: "connecting…" while waiting, the notice's text, the AV1 line
// when AV1 cannot be shown, otherwise empty.
std::string middle_text(const ViewerApp& app);

// round(volume × 100), halves away from zero, within 0..200.
std::int32_t volume_percent(float volume);

// The statistics badge: "waiting for the picture" without a picture, else
// "1280×720 · 60 fps · 4.2 Mbps" and, when not zero, the delay (" (auto)" when it sets
// itself), the recovered packets, the gaps given up and the sound rate; then the codec and
// the route when known.
std::string stats_text(std::uint32_t width, std::uint32_t height, float fps, std::uint32_t kbps,
                       std::uint64_t recovered, std::uint64_t gaps_given_up, std::uint32_t delay_ms,
                       bool automatic_delay, std::uint32_t sound_kbps,
                       std::optional<VideoCodec> codec, const std::optional<std::string>& route);

toolkit::Element<ViewerMsg> view(const ViewerApp& app);

// "Zarnu stream" before the hello; then the streamer's name, and " · " and the title when
// there is one.
std::string title(const ViewerApp& app);

// Escape pressed: leave fullscreen; a window event: the window-event message; otherwise none.
std::optional<ViewerMsg> map_event(const toolkit::Event& event, toolkit::WindowId window);

}  // namespace zarnu::viewer::app
