#include "ui/members/members.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ui/shell/layout.hpp"
#include "ui/theme/theme.hpp"
#include "ui/voice/live_box.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::members {

namespace {

using app::AppMsg;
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
Element avatar_block(const voice::People& people, const User& user, bool online, float avatar) {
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
  return toolkit::stack<AppMsg>({voice::avatar(people, user.id, user.username, avatar), corner});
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

Element row(const voice::VoiceInput& in, const User& user, bool online, bool show_activity,
            float avatar, std::optional<std::size_t> own_viewers) {
  const app::ServerDirectory& dir = in.directory;
  const bool own = user.id == dir.me.id;
  const bool muted = voice::muted_for_me(in.call, user.id);

  // The trailing badge: a live stream first, else the game being played.
  const net::proto::LiveStream* stream = online ? in.stream.live_stream_of(user.id) : nullptr;
  const auto activity = dir.activities.find(user.id);
  const bool playing =
      stream == nullptr && online && show_activity && activity != dir.activities.end();
  std::optional<Element> eye = online ? voice::watching_badge(in, user.id) : std::nullopt;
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

  auto out = toolkit::row<AppMsg>({avatar_block(in, user, online, avatar), names})
                 .padding(4)
                 .spacing(8)
                 .align_items(Align::Center);
  if (stream != nullptr)
    out.push(widgets::tip_wide(voice::live_badge(), streaming_tip(*stream, own, own_viewers),
                               TooltipSide::Left));
  else if (playing)
    out.push(widgets::tip_text(widgets::icon(GAMEPAD_2).size(13).color(theme::MUTED),
                               "Playing " + activity->second, TooltipSide::Left));
  return voice::friend_menu(in, app::FriendMenu::MEMBERS_RAIL, user.id, out, show_activity);
}

namespace {

// The list's padding and the gap between its entries.
constexpr float LIST_PADDING = 8;
constexpr float LIST_SPACING = 2;
// Text lines are 1.3 times their size, as the toolkit lays them out.
constexpr float LINE = 1.3f;
// Built beyond the visible part, above and below, so a scroll shows built rows at once.
constexpr float BUILD_MARGIN = 600;

// One entry of the list: a section header, or a member's row.
struct Entry {
  const User* user = nullptr;  // none: the header
  bool online = false;
  float height = 0;  // estimated; an entry not built is a spacer of this height
};

float header_height(bool offline) {
  return 11 * LINE + (offline ? 14 + 6 : 6 + 6);
}

float row_height(bool voice_line, float avatar) {
  const float names = 13 * LINE + (voice_line ? 1 + 11 * LINE : 0);
  return std::max(avatar, names) + 2 * 4;
}

}  // namespace

Element column(const ColumnInput& in, const config::Config& settings) {
  const app::ServerDirectory& dir = in.voice.directory;
  // The own running stream's viewer count, read by the own row only.
  std::optional<std::size_t> own_viewers;
  if (const auto& mine = in.voice.stream.mine()) own_viewers = mine->viewers.size();
  const float avatar = shell::row_metrics(settings.rows).members_avatar;

  // A set, not a search of the online list per user: the lists can hold thousands.
  std::unordered_set<app::UserId> online_ids, in_voice;
  for (const User& user : dir.online) online_ids.insert(user.id);
  for (const auto& [room, members] : dir.voice_rooms)
    in_voice.insert(members.begin(), members.end());
  std::vector<Entry> entries;
  entries.reserve(dir.online.size() + dir.users.size() + 2);
  entries.push_back({nullptr, true, header_height(false)});
  for (const User& user : dir.online)
    entries.push_back({&user, true, row_height(in_voice.contains(user.id), avatar)});
  const std::size_t offline_header = entries.size();
  for (const User& user : dir.users)
    if (!online_ids.contains(user.id)) entries.push_back({&user, false, row_height(false, avatar)});
  const std::size_t offline = entries.size() - offline_header;
  if (offline > 0)
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(offline_header),
                   Entry{nullptr, false, header_height(true)});

  // Only the entries near the visible part are built; each run of the others is one spacer
  // of their heights and the gaps between them.
  const app::ListWindow& window = in.window;
  const float from = window.offset - BUILD_MARGIN;
  const float to = window.offset + window.height + BUILD_MARGIN;
  auto list = toolkit::column<AppMsg>().padding(LIST_PADDING).spacing(LIST_SPACING).width(Fill);
  float top = LIST_PADDING;
  std::optional<float> skipped;  // the height of the current run of unbuilt entries
  auto flush = [&] {
    if (skipped) list.push(toolkit::space().height(Fixed(*skipped)));
    skipped.reset();
  };
  for (const Entry& entry : entries) {
    const float bottom = top + entry.height;
    if (bottom < from || top > to) {
      skipped = skipped ? *skipped + LIST_SPACING + entry.height : entry.height;
    } else {
      flush();
      if (entry.user != nullptr)
        list.push(row(in.voice, *entry.user, entry.online, settings.show_activity, avatar,
                      entry.online ? own_viewers : std::nullopt));
      else
        list.push(
            toolkit::container(
                toolkit::text(entry.online ? fmt::format("ONLINE \u2014 {}", dir.online.size())
                                           : fmt::format("OFFLINE \u2014 {}", offline))
                    .size(11)
                    .color(theme::MUTED))
                .padding(entry.online ? toolkit::Padding{6, 8} : toolkit::Padding{14, 8, 6, 8}));
    }
    top = bottom + LIST_SPACING;
  }
  flush();

  return toolkit::container(
             toolkit::scrollable(list).width(Fill).height(Fill).on_scroll(
                 [](const toolkit::Viewport& v) {
                   return AppMsg(AppMsg::ListScrolled{AppMsg::ListScrolled::List::Members, v});
                 }))
      .width(Fixed(WIDTH))
      .height(Fill)
      .style(theme::panel());
}

}  // namespace zarnu::ui::members
