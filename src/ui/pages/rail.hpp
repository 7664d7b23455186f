// The sidebar in its folded form: one icon button per channel with its unread count or its
// occupants, the call's controls while a call exists, and the own avatar at the bottom;
// every name is a tooltip to the right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <toolkit/widgets.hpp>

#include "app/messages.hpp"
#include "ui/voice/voice.hpp"

namespace zarnu::ui::pages {

using Element = toolkit::Element<app::AppMsg>;

inline constexpr float RAIL_WIDTH = 56;

// What the rail shows: the channels and rooms with the own user and their picture, the
// call, the live streams and the page shown.
struct RailInput {
  voice::People people;
  const zarnu::voice::model::VoiceModel& call;
  const app::StreamModel& stream;
  app::Page page = app::Page::Chat;
};

// The rail, RAIL_WIDTH wide, filling the height.
Element sidebar_rail(const RailInput& in);

// The tooltip of a text channel's button: "#name", then " · n unread" when n > 0.
std::string text_channel_tip(std::string_view name, std::uint32_t unread);
// The tooltip of a voice channel's button: the name, the occupants, the live streams and
// " · click to join" unless the own call is in that channel.
std::string voice_channel_tip(std::string_view name, std::size_t occupants, std::size_t live,
                              bool in_call);

}  // namespace zarnu::ui::pages
