/*
 * Builds the folded sidebar as one narrow column: the fold button, the channels, the call's
 * controls while there is a call, and the own avatar. Only the channel list scrolls and takes the
 * spare height, so the rest stays reachable however many channels there are. Text and voice
 * channels choose their own content, colour and message, then share channel_button for the frame
 * and tooltip. All of it is worked out from the RailInput on each build, and presses leave as
 * messages.
 */
#include "ui/pages/rail.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <toolkit/controls.hpp>

#include "ui/sidebar/sidebar.hpp"
#include "ui/theme/theme.hpp"
#include "ui/voice/live_box.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::pages {

namespace {

using app::AppMsg;
using app::Channel;
using app::ChannelKind;
using toolkit::Align;
using toolkit::Fill;
using toolkit::Fixed;
using widgets::TooltipSide;

namespace icon {
// Numbers that widgets::icon takes to choose a glyph, so they must stay in step with it.
constexpr std::size_t HEADPHONES = 2;
constexpr std::size_t HASH = 5;
constexpr std::size_t VOLUME_2 = 6;
}  // namespace icon

constexpr float BUTTON_WIDTH = 40;
constexpr float GLYPH = 15;
constexpr float COUNT = 9;
constexpr float AVATAR = 30;

// The content is wrapped in a filling container so that it is centred within the fixed button
// width. An empty on_press gives a button that sends nothing but still has its tooltip.
Element channel_button(Element content, bool selected, std::optional<AppMsg> on_press,
                       std::string tip) {
  auto filled = toolkit::container(content).width(Fill).align_x(Align::Center);
  auto button = toolkit::button<AppMsg>(filled)
                    .width(Fixed(BUTTON_WIDTH))
                    .padding({6, 4})
                    .style(theme::selectable(selected))
                    .on_press_maybe(std::move(on_press));
  return widgets::tip_owned(button, std::move(tip), TooltipSide::Right);
}

Element text_channel_button(const RailInput& in, const Channel& channel) {
  const app::ServerDirectory& dir = in.people.directory;
  // The current channel is marked only while the chat page is shown; on another page no text
  // channel looks selected.
  const bool selected = dir.current_channel == channel.id && in.page == app::Page::Chat;
  const std::uint32_t unread = dir.unread_count(channel.id);
  // Unread messages brighten the icon only of a channel that is not selected. The count below
  // appears in both cases.
  const toolkit::Color colour = !selected && unread > 0 ? theme::TEXT : theme::MUTED;
  auto content = toolkit::column<AppMsg>({widgets::icon(icon::HASH).size(GLYPH).color(colour)})
                     .align_items(Align::Center);
  if (unread > 0)
    content.push(toolkit::text(sidebar::unread_text(unread)).size(COUNT).color(theme::ACCENT));
  return channel_button(content, selected, AppMsg::ChannelSelected{channel.id},
                        text_channel_tip(channel.name, unread));
}

Element voice_channel_button(const RailInput& in, const Channel& channel) {
  const app::ServerDirectory& dir = in.people.directory;
  // The idle check comes first, so a channel is not taken for the own one when there is no call.
  const bool in_call = !in.call.is_idle() && in.call.channel() == channel.id;
  const auto room = dir.voice_rooms.find(channel.id);
  // A channel without an entry in voice_rooms has no occupants; find is used so that the lookup
  // adds no entry.
  const std::size_t occupants = room == dir.voice_rooms.end() ? 0 : room->second.size();
  const auto live = static_cast<std::size_t>(std::ranges::count_if(
      in.stream.live, [&](const auto& entry) { return entry.second.channel_id == channel.id; }));

  const auto count = [&] {
    return toolkit::text(std::to_string(occupants)).size(COUNT).color(theme::MUTED);
  };
  // The first case that fits wins. Three occupants and one live stream show the live badge with a
  // 3 below it, three occupants alone show headphones with a 3, and an empty channel shows the
  // speaker without a number. The return type is spelled out because the branches return different
  // types.
  Element content = [&]() -> Element {
    if (live > 0)
      return toolkit::column(voice::live_badge(), count()).spacing(2).align_items(Align::Center);
    if (occupants > 0)
      return toolkit::column<AppMsg>({widgets::icon(icon::HEADPHONES)
                                          .size(GLYPH)
                                          .color(in_call ? theme::ACCENT : theme::TEXT),
                                      count()})
          .align_items(Align::Center);
    return widgets::icon(icon::VOLUME_2).size(GLYPH).color(in_call ? theme::ACCENT : theme::MUTED);
  }();
  // The button of the channel the user is already in sends nothing, so a press there does not join
  // again. From any other channel it sends JoinVoice, even during a call.
  std::optional<AppMsg> join;
  if (!in_call) join = AppMsg::JoinVoice{channel.id};
  return channel_button(content, in_call, std::move(join),
                        voice_channel_tip(channel.name, occupants, live, in_call));
}

// Two passes over the same list put text channels above voice channels with a gap between, and
// keep the directory's order within each kind. A channel of any other kind gets no button.
Element channel_list(const RailInput& in) {
  auto list = toolkit::column<AppMsg>().spacing(4).align_items(Align::Center);
  for (const Channel& channel : in.people.directory.channels)
    if (channel.kind == ChannelKind::Text) list.push(text_channel_button(in, channel));
  list.push(toolkit::space().height(Fixed(8)));
  for (const Channel& channel : in.people.directory.channels)
    if (channel.kind == ChannelKind::Voice) list.push(voice_channel_button(in, channel));
  auto padded = toolkit::container(list).width(Fill).padding({8, 0}).align_x(Align::Center);
  return toolkit::scrollable(padded).width(Fill).height(Fill);
}

// A mouse area and not a button, so the avatar gets no button frame; the pointer cursor shows that
// it can be pressed.
Element own_avatar(const voice::People& people) {
  const app::User& me = people.directory.me;
  auto area = toolkit::mouse_area(voice::avatar(people, me.id, me.username, AVATAR))
                  .on_press(AppMsg::OpenProfile{me.id})
                  .cursor(toolkit::CursorShape::Pointer);
  return toolkit::container(widgets::tip_owned(area, me.username, TooltipSide::Right))
      .width(Fill)
      .padding({10, 0})
      .align_x(Align::Center);
}

// The microphone, sound and leave buttons of the call.
Element call_controls(const zarnu::voice::model::VoiceModel& call) {
  auto buttons = toolkit::column<AppMsg>().spacing(4).align_items(Align::Center);
  for (Element& b : voice::mic_and_sound_buttons(call)) buttons.push(std::move(b));
  buttons.push(widgets::leave_voice_button(AppMsg::LeaveVoice{}));
  return toolkit::container(buttons).width(Fill).padding({8, 0}).align_x(Align::Center);
}

}  // namespace

// "general" with 3 unread gives "#general · 3 unread", and with none just "#general".
std::string text_channel_tip(std::string_view name, std::uint32_t unread) {
  std::string tip = fmt::format("#{}", name);
  if (unread > 0) tip += fmt::format(" \u00B7 {} unread", unread);
  return tip;
}

// Parts with a zero count are left out: "Lounge" with 3 occupants and 1 live stream gives "Lounge
// · 3 in voice · 1 live · click to join", and an empty one gives "Lounge · click to join".
std::string voice_channel_tip(std::string_view name, std::size_t occupants, std::size_t live,
                              bool in_call) {
  std::string tip(name);
  if (occupants > 0) tip += fmt::format(" \u00B7 {} in voice", occupants);
  if (live > 0) tip += fmt::format(" \u00B7 {} live", live);
  if (!in_call) tip += " \u00B7 click to join";
  return tip;
}

Element sidebar_rail(const RailInput& in) {
  auto fold = toolkit::container(sidebar::fold_button(true))
                  .width(Fill)
                  .padding({10, 0})
                  .align_x(Align::Center);
  auto body =
      toolkit::column<AppMsg>({fold, widgets::hrule(), channel_list(in)}).width(Fill).height(Fill);
  // The rule is added together with the controls, so without a call there are not two rules in a
  // row above the avatar.
  if (!in.call.is_idle()) {
    body.push(widgets::hrule());
    body.push(call_controls(in.call));
  }
  body.push(widgets::hrule());
  body.push(own_avatar(in.people));
  return toolkit::container(body).width(Fixed(RAIL_WIDTH)).height(Fill).style(theme::panel());
}

}  // namespace zarnu::ui::pages
