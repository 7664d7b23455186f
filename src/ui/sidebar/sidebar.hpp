// The logged-in window's left column in its full form: the product name and server, the
// text and voice channels with unread counts, occupants and the channel-name box, and the
// footer with the link state, the own user, the page buttons, Feedback and Log out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toolkit/widgets.hpp>

#include "app/channel_editor.hpp"
#include "app/messages.hpp"
#include "app/update_state.hpp"
#include "config/config.hpp"
#include "ui/voice/scene.hpp"

namespace zarnu::ui::sidebar {

using Element = toolkit::Element<app::AppMsg>;

inline constexpr float WIDTH = 232;

// What the sidebar shows: the channels, rooms and users with the call and the streams (the
// voice panel's input), the server's address, the page shown, the channel-name box and the
// part of the channel list on screen.
struct SidebarInput {
  voice::VoiceInput voice;
  std::string_view server_url;
  app::Page page = app::Page::Chat;
  const std::optional<app::ChannelEditor>& channel_box;
  app::ListWindow window;
};

// The whole sidebar, WIDTH wide, filling the height. "Check for updates" is disabled while
// `update` checks or downloads.
// While a call exists the voice panel stands between the channel lists and the footer.
Element view(const SidebarInput& in, const config::Config& settings,
             const app::UpdateState& update = app::UpdateState{});
// The same with the stream parts and clocks of `scene`; the form above reads them now.
Element view(const SidebarInput& in, const config::Config& settings, const app::UpdateState& update,
             const voice::VoiceScene& scene);

// A channel section's heading with its "+" for a new channel of `kind`.
Element new_channel_header(std::string label, app::ChannelKind kind,
                           const std::optional<app::ChannelEditor>& box);
// The button that folds (or, folded, opens) the sidebar.
Element fold_button(bool folded);
// The box a channel name is typed in; `icon_kind` is the kind being created or renamed.
Element channel_name_box(const app::ChannelEditor& box, app::ChannelKind icon_kind);

// ---- the texts the view shows ----

// The unread count of a channel row: the number, "99+" from 100.
std::string unread_text(std::uint32_t count);
// The server address without its leading "https://" and "http://".
std::string_view shown_address(std::string_view server);

struct LinkLook {
  std::size_t icon = 0;  // index of the icon table
  toolkit::Color colour;
  std::string long_text;
  std::optional<std::string> short_text;
  bool operator==(const LinkLook&) const = default;
};
LinkLook link_look(const app::LinkState& state);

// The voice panel's share of the height between the header and the footer, and the least
// it keeps when the channel list needs room.
inline constexpr float PANEL_SHARE = 0.6f;
inline constexpr float MIN_PANEL_SHARE = 0.4f;
// The most the voice panel takes of `middle`, the height between the header and the
// footer: PANEL_SHARE, less where the channel list needs more to show the call's room down
// to its last occupant (its estimated bottom), but never below MIN_PANEL_SHARE.
float panel_max_height(float middle, std::optional<float> call_room_bottom);

// The characters an occupant's name may take beside the badges `reserve` px wide.
unsigned occupant_name_budget(float avatar, float reserve);

}  // namespace zarnu::ui::sidebar
