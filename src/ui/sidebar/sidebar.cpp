/*
 * Builds the open sidebar: a header, the text and voice channel lists, the voice panel during a
 * call, and a footer. view builds these parts from the records passed in, then leaves only the
 * panel's height limit to a callback that learns the space between header and footer.
 * channel_lists estimates heights as it goes, both to skip occupants far outside the visible part
 * and to tell the panel where the call's room ends. Those estimates repeat sizes and paddings used
 * by the row builders, so the two must change together.
 */
#include "ui/sidebar/sidebar.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "avatar/avatar.hpp"
#include "ui/shell/layout.hpp"
#include "ui/sidebar/version_line.hpp"
#include "ui/theme/theme.hpp"
#include "ui/voice/friend_card.hpp"
#include "ui/voice/live_box.hpp"
#include "ui/voice/panel.hpp"
#include "ui/widgets/sized_area.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::sidebar {

namespace {

using app::AppMsg;
using app::Channel;
using app::ChannelEditor;
using app::ChannelKind;
using net::proto::UserId;
using toolkit::Align;
using toolkit::Fill;
using toolkit::Fixed;
using widgets::TooltipSide;

namespace icon {
constexpr std::size_t HASH = 5;
constexpr std::size_t VOLUME_2 = 6;
constexpr std::size_t REFRESH_CW = 9;
constexpr std::size_t SPARKLES = 10;
constexpr std::size_t MEGAPHONE = 11;
constexpr std::size_t LOG_OUT = 12;
constexpr std::size_t LOG_IN = 13;
constexpr std::size_t SETTINGS = 21;
constexpr std::size_t WIFI = 31;
constexpr std::size_t WIFI_OFF = 32;
}  // namespace icon

// Widths in pixels for cutting occupant names: the row's usable width, an average character, then
// the space each kind of badge takes. occupant_row adds up the reserves and occupant_name_budget
// turns what is left into characters.
constexpr float OCCUPANT_ROW_WIDTH = 180;
constexpr float CHARACTER_WIDTH = 7.8f;
constexpr float BADGE_RESERVE = 19;
constexpr float WATCHING_RESERVE = 27;
constexpr float LIVE_RESERVE = 44;
constexpr float WATCH_RESERVE = 36;
constexpr unsigned FOOTER_NAME_BUDGET = 6;
constexpr std::size_t VERSION_LINE_CHARS = 36;  // what the footer shows of 11 px text
constexpr float FOOTER_AVATAR = 22;

// True for the one channel whose name is being edited; its row is then replaced by the name box. A
// missing box or one in create mode gives false.
bool renaming(const std::optional<ChannelEditor>& box, app::ChannelId channel) {
  const auto* rename = box ? std::get_if<ChannelEditor::Rename>(&box->mode) : nullptr;
  return rename != nullptr && rename->channel == channel;
}

bool creating(const std::optional<ChannelEditor>& box, ChannelKind kind) {
  const auto* create = box ? std::get_if<ChannelEditor::Create>(&box->mode) : nullptr;
  return create != nullptr && create->kind == kind;
}

// Reports the right-button press of a channel row.
Element renameable(Element row, app::ChannelId channel) {
  // It wraps the finished row, so a right press also works on the voice room we are in, whose
  // button has no press message.
  return toolkit::mouse_area(row).on_right_press(AppMsg::RenameChannelClicked{channel});
}

Element text_channel_row(const SidebarInput& in, const Channel& channel) {
  const app::ServerDirectory& dir = in.voice.directory;
  // The current channel stays set while another page is open, so the page is tested too; otherwise
  // the row would look selected beside, say, the settings.
  const bool selected = dir.current_channel == channel.id && in.page == app::Page::Chat;
  const std::uint32_t unread = dir.unread_count(channel.id);
  auto name = toolkit::text(channel.name).size(14).width(Fill);
  // Unread messages brighten the name only on a row that isn't selected, while the count badge
  // below appears in both cases.
  if (unread > 0 && !selected) name.color(theme::TEXT);
  auto content =
      toolkit::row<AppMsg>({widgets::icon(icon::HASH).size(13).color(theme::MUTED), name})
          .spacing(8)
          .align_items(Align::Center);
  if (unread > 0)
    content.push(toolkit::container(toolkit::text(unread_text(unread)).size(10))
                     .padding({1, 6})
                     .style(theme::accent_badge()));
  auto button = toolkit::button<AppMsg>(content)
                    .width(Fill)
                    .padding({6, 8})
                    .style(theme::selectable(selected))
                    .on_press(AppMsg::ChannelSelected{channel.id});
  return renameable(button, channel.id);
}

// The idle test comes first, so the call's channel is compared only when there is a call.
bool in_room(const zarnu::voice::model::VoiceModel& call, app::ChannelId channel) {
  return !call.is_idle() && call.channel() == channel;
}

// A voice room's row has two forms. For the room we are in it is highlighted and has no join
// action; for another room a press joins, and a "join" hint lies over the row on hover.
Element voice_channel_row(const voice::VoiceInput& in, const Channel& channel) {
  const bool here = in_room(in.call, channel.id);
  const auto room = in.directory.voice_rooms.find(channel.id);
  // A room without an entry in voice_rooms counts as empty, and an empty room shows no number.
  const std::size_t occupants = room == in.directory.voice_rooms.end() ? 0 : room->second.size();
  // Streams are kept in one map for all rooms, so those of this channel are counted by their
  // channel_id.
  const auto live = std::ranges::count_if(
      in.stream.live, [&](const auto& entry) { return entry.second.channel_id == channel.id; });

  auto content =
      toolkit::row<AppMsg>(
          {widgets::icon(icon::VOLUME_2).size(13).color(here ? theme::ACCENT : theme::MUTED),
           toolkit::text(channel.name).size(14).width(Fill)})
          .spacing(8)
          .align_items(Align::Center);
  // The live count is left out for our own room, where the occupants' rows carry a live badge for
  // each friend's stream.
  if (!here && live > 0)
    content.push(
        toolkit::row(toolkit::text("\u25CF").size(8).color(theme::DANGER),
                     toolkit::text(fmt::format("{} live", live)).size(11).color(theme::DANGER))
            .spacing(4)
            .align_items(Align::Center));
  if (occupants > 0)
    content.push(toolkit::text(std::to_string(occupants)).size(11).color(theme::MUTED));

  auto button =
      toolkit::button<AppMsg>(content).width(Fill).padding({6, 8}).style(theme::selectable(here));
  // This has to return before the join message is set, or pressing the current room would ask to
  // join it again.
  if (here) return renameable(button, channel.id);
  button.on_press(AppMsg::JoinVoice{channel.id});

  auto join =
      toolkit::container(toolkit::row(widgets::icon(icon::LOG_IN).size(11).color(theme::ACCENT),
                                      toolkit::text("join").size(11).color(theme::ACCENT))
                             .spacing(4)
                             .align_items(Align::Center))
          .padding({2, 6})
          .style(theme::raised());
  auto hint = toolkit::container(join)
                  .width(Fill)
                  .height(Fill)
                  .padding({0, 6, 0, 0})
                  .align_x(Align::End)
                  .align_y(Align::Center);
  return renameable(toolkit::hover_layer<AppMsg>(button, hint), channel.id);
}

// The own voice while it is sent, or a friend the call marks as speaking, in this room.
bool speaking(const voice::VoiceInput& in, UserId member, app::ChannelId channel) {
  const auto& m = in.call;
  if (!in_room(m, channel)) return false;
  if (member == in.directory.me.id) return m.we_speak();
  if (!m.in_call()) return false;
  const auto* link = m.link(member);
  return link != nullptr && link->speaking;
}

// Builds one person under a voice room: avatar with ring, cut name, badges, and a friend menu
// around it all. The widths of the badges are added up before the name is cut, so whatever is
// pushed onto the row needs its reserve here.
Element occupant_row(const voice::VoiceInput& in, const config::Config& settings,
                     const voice::VoiceScene& scene, UserId member, app::ChannelId channel,
                     float avatar_size) {
  const bool own = member == in.directory.me.id;
  const bool muted = voice::muted_for_me(in.call, member);
  const auto state_it = in.directory.voice_states.find(member);
  const net::proto::VoiceMemberState* state =
      state_it == in.directory.voice_states.end() ? nullptr : &state_it->second;
  std::optional<Element> eye = voice::watching_badge(in, member);
  // Our own stream is left out on purpose of layout: the null pointer drops the live badge, the
  // watch button and both reserves together.
  const net::proto::LiveStream* stream = own ? nullptr : in.stream.live_stream_of(member);
  // Watching needs us to be in the call in the same channel as the stream; from outside, the live
  // badge shows without a button.
  const bool watchable =
      stream != nullptr && !in.call.is_idle() && in.call.channel() == stream->channel_id;

  // A friend muted by us who streams in our room needs 19 + 44 + 36 = 99 px. The mute we set and
  // the member's own muted or deafened state are reserved separately, as both can show at once.
  float reserve = muted ? BADGE_RESERVE : 0;
  if (state != nullptr && (state->muted || state->deafened)) reserve += BADGE_RESERVE;
  if (eye) reserve += WATCHING_RESERVE;
  if (stream != nullptr) reserve += LIVE_RESERVE;
  if (watchable) reserve += WATCH_RESERVE;

  const bool talking = speaking(in, member, channel);
  const net::proto::Profile* profile = in.directory.profile_of(member);
  // A member without a profile, or a profile without an accent, falls back to the theme's colours
  // below.
  const std::optional<toolkit::Color> accent =
      avatar::accent_color(profile != nullptr ? profile->accent : std::nullopt);
  const toolkit::Color name_colour =
      talking ? accent.value_or(theme::TEXT) : (own ? theme::ACCENT : theme::MUTED);
  // A silent member keeps a transparent ring instead of none, so the row doesn't shift when
  // speaking starts and stops.
  const toolkit::Color ring = talking ? accent.value_or(theme::ACCENT) : toolkit::TRANSPARENT;

  const std::string name = voice::user_name(in.directory, member);
  auto ringed = toolkit::container(voice::avatar(in, member, name, avatar_size))
                    .padding(2)
                    .style(theme::speaking_ring(ring, 2, avatar_size));
  auto row = toolkit::row<AppMsg>(
                 {ringed, voice::cut_label(name, occupant_name_budget(avatar_size, reserve), 12,
                                           name_colour)})
                 .spacing(8)
                 .align_items(Align::Center)
                 .padding({2, 10, 2, 26});
  // The row is moved through state_badges and assigned back, so the pushes that follow land after
  // the state badges: eye, live badge, watch button.
  row = voice::state_badges(std::move(row), muted, state, 11);
  if (eye) row.push(std::move(*eye));
  if (stream != nullptr) row.push(voice::live_badge());
  if (watchable) row.push(voice::watch_button(scene.streams, member, stream->title, true));
  return voice::friend_menu(in, scene, app::FriendMenu::VOICE_ROOM, member, row,
                            settings.show_activity);
}

// Estimated heights for the channel list's layout, text lines at 1.3 times their size as
// the toolkit lays them out: where the occupants of a large room lie is known without
// building them.
constexpr float LINE = 1.3f;
// 13 px of icon at line height, the plus button's 1 px above and below, and the header row's 3 px
// above and below: 16.9 + 2 + 6 = 24.9.
constexpr float HEADER_HEIGHT = 13 * LINE + 2 + 6;
// A 14 px name and the button's 6 px above and below: 18.2 + 12 = 30.2.
constexpr float CHANNEL_ROW_HEIGHT = 14 * LINE + 12;
// This matches the literal spacing(2) of the text and voice columns; changing one without the
// other makes the estimates drift by more with each channel.
constexpr float SECTION_SPACING = 2;
constexpr float LISTS_SPACING = 16;
constexpr float LISTS_PADDING = 4;
// Occupants built beyond the visible part, above and below.
constexpr float BUILD_MARGIN = 600;

struct ChannelLists {
  Element element;
  // The estimated bottom of the call's room and its occupants, in the scrollable.
  std::optional<float> call_room_bottom;
};

// Walks the channels once to build both sections, keeping `top` as the running estimate of where
// the next voice entry lies. Text rows are all built; occupants of voice rooms are built only near
// the visible part.
ChannelLists channel_lists(const SidebarInput& in, const config::Config& settings,
                           const voice::VoiceScene& scene) {
  const app::ServerDirectory& dir = in.voice.directory;
  const std::optional<ChannelEditor>& box = in.channel_box;
  const float occupant_avatar = shell::row_metrics(settings.rows).occupant_avatar;
  // An occupant row: the ringed avatar (2 px ring padding) and 2 px above and below.
  const float occupant_height = std::max(occupant_avatar + 4, 12 * LINE) + 4;
  const app::ListWindow& window = in.window;
  // At an offset of 1000 and a height of 500, occupants between 400 and 2100 are built.
  const float from = window.offset - BUILD_MARGIN;
  const float to = window.offset + window.height + BUILD_MARGIN;

  auto text_section =
      toolkit::column<AppMsg>({new_channel_header("TEXT", ChannelKind::Text, box)}).spacing(2);
  float text_height = HEADER_HEIGHT;
  if (creating(box, ChannelKind::Text)) {
    text_section.push(channel_name_box(*box, ChannelKind::Text));
    // An open name box is counted as one channel row in the estimate, here and in the voice
    // section.
    text_height += SECTION_SPACING + CHANNEL_ROW_HEIGHT;
  }
  auto voice_section =
      toolkit::column<AppMsg>({new_channel_header("VOICE", ChannelKind::Voice, box)}).spacing(2);
  float voice_height = HEADER_HEIGHT;
  if (creating(box, ChannelKind::Voice)) {
    voice_section.push(channel_name_box(*box, ChannelKind::Voice));
    voice_height += SECTION_SPACING + CHANNEL_ROW_HEIGHT;
  }
  // The voice section starts below all text rows, and the directory may mix the two kinds, so the
  // text rows are counted before the main loop.
  for (const Channel& channel : dir.channels)
    if (channel.kind == ChannelKind::Text) text_height += SECTION_SPACING + CHANNEL_ROW_HEIGHT;

  // The estimated top of the next voice entry.
  float top = LISTS_PADDING + text_height + LISTS_SPACING + voice_height;
  std::optional<float> call_room_bottom;
  for (const Channel& channel : dir.channels) {
    const bool rename_here = renaming(box, channel.id);
    if (channel.kind == ChannelKind::Text) {
      text_section.push(rename_here ? channel_name_box(*box, channel.kind)
                                    : text_channel_row(in, channel));
      continue;
    }
    auto entry = toolkit::column<AppMsg>({rename_here ? channel_name_box(*box, channel.kind)
                                                      : voice_channel_row(in.voice, channel)})
                     .spacing(1);
    // After this `top` is the bottom edge of the channel's own row, from which its occupants are
    // counted.
    top += SECTION_SPACING + CHANNEL_ROW_HEIGHT;
    // Only the occupants near the visible part are built; each run of the others is one
    // spacer of their heights and the gaps between them.
    std::size_t skipped = 0;
    // Five skipped rows of 32 px become 5 × 33 - 1 = 164 px: five heights and the four gaps
    // between them. The gaps around the spacer come from the entry's own spacing, hence the -1.
    // With nothing skipped no spacer is added, as it would bring in an extra gap.
    auto flush = [&] {
      if (skipped > 0)
        entry.push(toolkit::space().height(
            Fixed(static_cast<float>(skipped) * (occupant_height + 1) - 1)));
      skipped = 0;
    };
    if (auto room = dir.voice_rooms.find(channel.id); room != dir.voice_rooms.end())
      for (UserId member : room->second) {
        // The 1 px gap that the entry's spacing puts before each child; it is counted for skipped
        // occupants as well, so `top` stays right for those after them.
        top += 1;
        // Skipped only when the row ends above the range or starts below it; one that touches an
        // edge is built.
        if (top + occupant_height < from || top > to) {
          ++skipped;
        } else {
          // The spacer for the rows skipped so far has to go in before this one, or the occupant
          // would slide up into their place.
          flush();
          entry.push(occupant_row(in.voice, settings, scene, member, channel.id, occupant_avatar));
        }
        top += occupant_height;
      }
    // Closes a run that reaches the end of the room; without it the list would be shorter than its
    // content and the scroll range wrong.
    flush();
    voice_section.push(entry);
    // At this point `top` is the bottom of the room's last occupant, or of the channel row when
    // the room is empty. The padding is added so that the room doesn't end flush with the panel.
    if (in_room(in.voice.call, channel.id)) call_room_bottom = top + LISTS_PADDING;
  }

  auto lists = toolkit::column(text_section, voice_section)
                   .spacing(LISTS_SPACING)
                   .padding({LISTS_PADDING, 8})
                   .width(Fill);
  // Scrolling sends the new viewport as a message. The window used above is read from the input,
  // so which occupants are built changes only with the next build that carries a new window.
  Element element =
      toolkit::scrollable(lists).width(Fill).height(Fill).on_scroll([](const toolkit::Viewport& v) {
        return AppMsg(AppMsg::ListScrolled{AppMsg::ListScrolled::List::Channels, v});
      });
  return {std::move(element), call_room_bottom};
}

Element header(std::string_view server_url) {
  auto titles =
      toolkit::column(
          toolkit::text("ZARNU").size(20).color(theme::ACCENT),
          toolkit::text(std::string(shown_address(server_url))).size(11).color(theme::MUTED))
          .spacing(2)
          .width(Fill);
  // This header belongs to the open sidebar, so the button is always the one that folds it.
  return toolkit::row(titles, fold_button(false))
      .padding({14, 8, 14, 14})
      .align_items(Align::Center);
}

Element text_button(std::size_t glyph, std::string label, toolkit::ButtonStyle style,
                    AppMsg message) {
  auto content =
      toolkit::row(widgets::icon(glyph).size(12), toolkit::text(std::move(label)).size(12))
          .spacing(6)
          .align_items(Align::Center);
  return toolkit::button<AppMsg>(content).padding({4, 8}).style(style).on_press(std::move(message));
}

// One line, so the buttons above stay where they were clicked; a longer text (a failed
// check's reason) is clipped and shown whole in its tooltip.
Element version_footer(std::string line) {
  const bool long_line = line.size() > VERSION_LINE_CHARS;
  Element text =
      toolkit::container(
          toolkit::text(line).size(11).color(theme::MUTED).wrapping(toolkit::Wrapping::None))
          .width(Fill)
          .clip();
  if (!long_line) return text;
  return widgets::tip_owned(std::move(text), std::move(line), TooltipSide::Top);
}

// Shows the link state, the own profile and the page buttons, with feedback, logout and the
// version line below. The button of the open page is accented through `variant`.
Element footer(const SidebarInput& in, const app::UpdateState& update) {
  const LinkLook link = link_look(in.voice.directory.link_state);
  const app::User& me = in.voice.directory.me;
  const auto variant = [&](app::Page page) {
    return in.page == page ? theme::IconButton::Accent : theme::IconButton::Plain;
  };

  auto own = toolkit::mouse_area(
                 toolkit::row(voice::avatar(in.voice, me.id, me.username, FOOTER_AVATAR),
                              voice::cut_label(me.username, FOOTER_NAME_BUDGET, 13, theme::TEXT))
                     .spacing(6)
                     .align_items(Align::Center))
                 .on_press(AppMsg::OpenProfile{me.id})
                 .cursor(toolkit::CursorShape::Pointer);
  // While a check or a download runs, the refresh button is given no message, so a second check
  // can't be asked for from here.
  const bool update_busy = update.checking() || update.downloading();
  auto top = toolkit::row<AppMsg>(
                 {widgets::tip_text(widgets::icon(link.icon).size(12).color(link.colour),
                                    link.long_text, TooltipSide::Top),
                  own,
                  widgets::icon_button(icon::SETTINGS, "Settings", AppMsg::OpenSettings{},
                                       variant(app::Page::Settings)),
                  widgets::icon_button(icon::SPARKLES, "What's new", AppMsg::OpenWhatsNew{},
                                       variant(app::Page::WhatsNew)),
                  widgets::icon_button(
                      icon::REFRESH_CW, "Check for updates",
                      update_busy ? std::nullopt : std::optional<AppMsg>(AppMsg::CheckForUpdates{}),
                      theme::IconButton::Plain)})
                 .spacing(6)
                 .align_items(Align::Center);

  auto out = toolkit::column<AppMsg>({top}).spacing(4).padding({10, 14});
  // Present only while connecting or offline, so a working connection takes no extra line.
  if (link.short_text) out.push(toolkit::text(*link.short_text).size(11).color(link.colour));
  auto buttons =
      toolkit::row(
          text_button(icon::MEGAPHONE, "Feedback",
                      theme::selectable(in.page == app::Page::Feedback), AppMsg::OpenFeedback{}),
          text_button(icon::LOG_OUT, "Log out", theme::danger_ghost(), AppMsg::LogOut{}))
          .spacing(4);
  out.push(toolkit::column(buttons, version_footer(version_line(update))).spacing(4));
  return out;
}

}  // namespace

// Keeps the badge narrow: 99 stays "99", and 100 or more becomes "99+".
std::string unread_text(std::uint32_t count) {
  return count >= 100 ? "99+" : std::to_string(count);
}

// Strips the scheme for display, also when it is repeated. The result is a view into the argument,
// so the caller must keep that string alive or copy it, as header does.
std::string_view shown_address(std::string_view server) {
  while (server.starts_with("https://")) server.remove_prefix(8);
  while (server.starts_with("http://")) server.remove_prefix(7);
  return server;
}

// Maps the link state to an icon, a colour, a tooltip text and an optional short line. Connected
// is what remains after the other two states, and the only one without a short text.
LinkLook link_look(const app::LinkState& state) {
  if (state.connecting())
    return {icon::REFRESH_CW, theme::AMBER, "Connecting to the server\u2026", "connecting\u2026"};
  if (const auto* off = state.offline()) {
    // The cast drops fractions, so a wait of 2.9 s shows 2; the lower bound of 1 keeps a wait of
    // 400 ms from reading as 0 s.
    const auto seconds = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(off->retry_in).count(), 1);
    // The brackets belong to the reason, so an empty one leaves "Offline." without a stray pair.
    const std::string reason = off->reason.empty() ? "" : " (" + off->reason + ")";
    return {icon::WIFI_OFF, theme::DANGER,
            fmt::format("Offline{}. Zarnu tries again in {} s.", reason, seconds),
            fmt::format("offline \u00B7 retry in {}s", seconds)};
  }
  return {icon::WIFI, theme::ACCENT, "Connected to the server", std::nullopt};
}

// Gives the list its normal share of the height, or more if the call's room reaches further down,
// but leaves the panel at least its minimum share. With shares of, say, 0.5 and 0.25 and a height
// of 800, a room ending at 550 lies between 400 and 600, so the panel may take 250. std::clamp
// needs MIN_PANEL_SHARE to be no larger than PANEL_SHARE.
float panel_max_height(float middle, std::optional<float> call_room_bottom) {
  float lists = middle * (1 - PANEL_SHARE);
  if (call_room_bottom)
    lists = std::clamp(*call_room_bottom, lists, middle * (1 - MIN_PANEL_SHARE));
  return std::floor(middle - lists);
}

// The 4 is the ring's padding on both sides and the 8 the gap before the name. An avatar of 24
// with 99 px reserved leaves 180 - 36 - 99 = 45 px, which is 5 characters. Badges wider than the
// row give 0, as the lower bound keeps a negative width out of the unsigned cast.
unsigned occupant_name_budget(float avatar, float reserve) {
  const float free = std::max(OCCUPANT_ROW_WIDTH - (4 + avatar + 8) - reserve, 0.0f);
  return static_cast<unsigned>(std::floor(free / CHARACTER_WIDTH));
}

// For callers that have no scene at hand: derives it from the voice input and passes it on.
Element view(const SidebarInput& in, const config::Config& settings,
             const app::UpdateState& update) {
  return view(in, settings, update, voice::scene_of(in.voice));
}

Element view(const SidebarInput& in, const config::Config& settings, const app::UpdateState& update,
             const voice::VoiceScene& scene) {
  // The parts are built now; only the panel's box waits for the height between the header
  // and the footer: in a call the voice panel takes at most a share of it, and a taller one
  // (the LIVE box, an open friend card, a large UI scale) scrolls, so the channel list
  // keeps its room.
  Element head = header(in.server_url);
  ChannelLists lists = channel_lists(in, settings, scene);
  Element foot = footer(in, update);
  // Stays empty without a call, and the callback below then gives the whole middle to the lists.
  std::optional<Element> panel;
  if (!in.voice.call.is_idle()) {
    const shell::RowMetrics metrics = shell::row_metrics(settings.rows);
    panel = toolkit::scrollable(voice::panel(in.voice, scene, settings.show_activity,
                                             metrics.voice_avatar, metrics.voice_ring))
                .width(Fill);
  }
  // The callback runs later, when the size is known, so it captures the elements and the room's
  // bottom by value; a reference to a local or to `in` could outlive what it points at.
  auto middle = widgets::sized_area([lists = lists.element, room = lists.call_room_bottom,
                                     panel](toolkit::Size size) {
    auto column = toolkit::column<AppMsg>({lists}).width(Fill).height(Fill);
    // Only the panel's height is limited. The lists fill what it leaves, so a short panel gives
    // its unused share back to them.
    if (panel)
      column.push(
          toolkit::container(*panel).width(Fill).max_height(panel_max_height(size.height, room)));
    return Element(column);
  });
  // Header and footer stay outside the sized area, so the height it reports is the middle alone,
  // which is what panel_max_height expects.
  auto body = toolkit::column<AppMsg>({head, Element(middle), foot}).width(Fill).height(Fill);
  return toolkit::container(body).width(Fixed(WIDTH)).height(Fill).style(theme::panel());
}

}  // namespace zarnu::ui::sidebar
