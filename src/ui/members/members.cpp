#include "ui/members/members.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "ui/shell/layout.hpp"
#include "ui/theme/theme.hpp"
#include "ui/voice/live_box.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::members {

namespace {

using app::AppMsg;
using app::Session;
using app::User;
using toolkit::Align;
using toolkit::Fill;
using toolkit::Fixed;
using widgets::TooltipSide;

constexpr std::size_t VOLUME_2 = 6;
constexpr std::size_t GAMEPAD_2 = 29;

constexpr float ROW_WIDTH = 176;
constexpr float CHARACTER_WIDTH = 7.8f;
constexpr float PLAYING_RESERVE = 21;
constexpr float MUTED_RESERVE = 19;
constexpr float LIVE_RESERVE = 44;
constexpr float WATCHING_RESERVE = 27;

// The avatar with the presence dot in its bottom-right corner.
Element avatar_block(const Session& session, const User& user, bool online, float avatar) {
  const float dot = std::max(std::round(0.34f * avatar), 8.0f);
  auto disc = toolkit::container(toolkit::space())
                  .width(Fixed(dot))
                  .height(Fixed(dot))
                  .style(theme::status_dot(online ? theme::ACCENT : theme::OFFLINE, dot));
  auto corner =
      toolkit::container(widgets::tip(disc, online ? "Online" : "Offline", TooltipSide::Bottom))
          .width(Fixed(avatar))
          .height(Fixed(avatar))
          .align_x(Align::End)
          .align_y(Align::End);
  return toolkit::stack<AppMsg>({voice::avatar(session, user.id, user.username, avatar), corner});
}

}  // namespace

unsigned name_budget(float avatar, float reserves) {
  const float free = std::max(ROW_WIDTH - (8 + avatar) - reserves, 0.0f);
  return static_cast<unsigned>(std::floor(free / CHARACTER_WIDTH));
}

namespace {

// "Streaming {}" with the title, then " · {} watching" with the viewers: for a friend when
// someone watches, for the own stream whenever its viewer count is known.
std::string streaming_tip(const net::proto::LiveStream& stream, bool own,
                          std::optional<std::size_t> own_viewers) {
  std::string tip = "Streaming " + stream.title;
  const std::optional<std::size_t> watching =
      own ? own_viewers
          : (stream.viewers.empty() ? std::nullopt : std::optional(stream.viewers.size()));
  if (watching) tip += fmt::format(" \u00B7 {} watching", *watching);
  return tip;
}

}  // namespace

Element row(const Session& session, const User& user, bool online, bool show_activity, float avatar,
            std::optional<std::size_t> own_viewers) {
  const app::ServerDirectory& dir = session.directory;
  const bool own = user.id == dir.me.id;
  const bool muted = voice::muted_for_me(session, user.id);

  // The trailing badge: a live stream first, else the game being played.
  const net::proto::LiveStream* stream = online ? session.stream.live_stream_of(user.id) : nullptr;
  const auto activity = dir.activities.find(user.id);
  const bool playing =
      stream == nullptr && online && show_activity && activity != dir.activities.end();
  std::optional<Element> eye = online ? voice::watching_badge(session, user.id) : std::nullopt;
  float reserves = stream != nullptr ? LIVE_RESERVE : playing ? PLAYING_RESERVE : 0;
  if (eye) reserves += WATCHING_RESERVE;
  if (muted) reserves += MUTED_RESERVE;

  const toolkit::Color name_colour = !online ? theme::SUBTLE : (own ? theme::ACCENT : theme::TEXT);
  auto name_line =
      toolkit::row<AppMsg>(
          {voice::cut_label(user.username, name_budget(avatar, reserves), 13, name_colour)})
          .spacing(6)
          .align_items(Align::Center);
  name_line = voice::muted_for_you_badge(std::move(name_line), muted, 11);
  if (eye) name_line.push(std::move(*eye));
  auto names = toolkit::column<AppMsg>({name_line}).spacing(1).width(Fill);

  if (const auto room = dir.voice_channel_of(user.id); online && room) {
    const app::Channel* channel = dir.find_channel(*room);
    const auto state = dir.voice_states.find(user.id);
    auto voice_line =
        toolkit::row<AppMsg>({widgets::icon(VOLUME_2).size(10).color(theme::MUTED),
                              toolkit::text(fmt::format("in {}", channel ? channel->name : "voice"))
                                  .size(11)
                                  .color(theme::MUTED)})
            .spacing(4)
            .align_items(Align::Center);
    voice_line =
        voice::state_badges(std::move(voice_line), false,
                            state == dir.voice_states.end() ? nullptr : &state->second, 10);
    names.push(voice_line);
  }

  auto out = toolkit::row<AppMsg>({avatar_block(session, user, online, avatar), names})
                 .padding(4)
                 .spacing(8)
                 .align_items(Align::Center);
  if (stream != nullptr)
    out.push(widgets::tip_wide(voice::live_badge(), streaming_tip(*stream, own, own_viewers),
                               TooltipSide::Left));
  else if (playing)
    out.push(widgets::tip_text(widgets::icon(GAMEPAD_2).size(13).color(theme::MUTED),
                               "Playing " + activity->second, TooltipSide::Left));
  return voice::friend_menu(session, app::FriendMenu::MEMBERS_RAIL, user.id, out, show_activity);
}

Element column(const Session& session, const config::Config& settings) {
  const app::ServerDirectory& dir = session.directory;
  // The own running stream's viewer count, read by the own row only.
  std::optional<std::size_t> own_viewers;
  if (const auto& mine = session.stream.mine()) own_viewers = mine->viewers.size();
  const float avatar = shell::row_metrics(settings.rows).members_avatar;

  auto list = toolkit::column<AppMsg>().padding(8).spacing(2).width(Fill);
  list.push(toolkit::container(toolkit::text(fmt::format("ONLINE \u2014 {}", dir.online.size()))
                                   .size(11)
                                   .color(theme::MUTED))
                .padding({6, 8}));
  for (const User& user : dir.online)
    list.push(row(session, user, true, settings.show_activity, avatar, own_viewers));

  // A set, not a search of the online list per user: the lists can hold thousands.
  std::unordered_set<app::UserId> online_ids;
  for (const User& user : dir.online) online_ids.insert(user.id);
  std::vector<const User*> offline;
  for (const User& user : dir.users)
    if (!online_ids.contains(user.id)) offline.push_back(&user);
  if (!offline.empty()) {
    list.push(toolkit::container(toolkit::text(fmt::format("OFFLINE \u2014 {}", offline.size()))
                                     .size(11)
                                     .color(theme::MUTED))
                  .padding({14, 8, 6, 8}));
    for (const User* user : offline)
      list.push(row(session, *user, false, settings.show_activity, avatar));
  }

  return toolkit::container(toolkit::scrollable(list).width(Fill).height(Fill))
      .width(Fixed(WIDTH))
      .height(Fill)
      .style(theme::panel());
}

}  // namespace zarnu::ui::members
