#include "ui/voice/friend_card.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "avatar/avatar.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::voice {

namespace {

using app::AppMsg;
using app::SettingChange;
using toolkit::Align;
using toolkit::Fill;
using widgets::TooltipSide;
namespace model = zarnu::voice::model;

constexpr std::string_view MODE_NAMES[] = {"Off", "Gentle", "Firm"};
constexpr std::uint8_t LIKE_EVERYONE = 255;

bool online(const app::ServerDirectory& directory, UserId user) {
  return std::ranges::any_of(directory.online, [&](const app::User& u) { return u.id == user; });
}

const model::FriendLink* call_link(const model::VoiceModel& call, UserId user) {
  return call.in_call() ? call.link(user) : nullptr;
}

std::string like_everyone(config::LevelingMode global) {
  return fmt::format("Like everyone ({})", MODE_NAMES[static_cast<std::size_t>(global)]);
}

}  // namespace

std::optional<std::string> played_for(std::int64_t s) {
  if (s < 60) return std::nullopt;
  const std::int64_t h = s / 3600;
  const std::int64_t m = (s / 60) % 60;
  if (s >= 3600) return m == 0 ? fmt::format("for {} h", h) : fmt::format("for {} h {} min", h, m);
  return fmt::format("for {} min", m);
}

std::vector<CardLine> card_lines(const VoiceInput& in, const VoiceScene& scene, UserId user,
                                 bool show_activity) {
  const app::ServerDirectory& d = in.directory;
  const model::VoiceModel& m = in.call;
  const bool on = online(d, user);
  std::vector<CardLine> out;

  if (const net::proto::LiveStream* stream = in.stream.live_stream_of(user); on && stream) {
    CardLine line{glyph::MONITOR, theme::DANGER, "Streaming " + stream->title, std::nullopt, false};
    if (!m.is_idle() && m.channel() == stream->channel_id)
      line.watch_title = stream->title;
    else
      line.join_hint = true;
    out.push_back(std::move(line));
  }
  if (const auto game = d.activities.find(user);
      show_activity && on && game != d.activities.end()) {
    std::string text = "Playing " + game->second;
    if (const auto since = d.activity_since.find(user); since != d.activity_since.end()) {
      const std::int64_t s =
          scene.wall_now > since->second
              ? std::chrono::duration_cast<std::chrono::seconds>(scene.wall_now - since->second)
                    .count()
              : 0;
      if (auto time = played_for(s)) text += " " + *time;
    }
    out.push_back({glyph::GAMEPAD, theme::MUTED, std::move(text), std::nullopt, false});
  }
  if (const auto room = d.voice_channel_of(user); on && room) {
    const net::proto::Channel* channel = d.find_channel(*room);
    std::string text = "In " + (channel ? channel->name : std::string("voice"));
    if (const auto st = d.voice_states.find(user); st != d.voice_states.end()) {
      if (st->second.deafened)
        text += ", sound off";
      else if (st->second.muted)
        text += ", mic off";
    }
    out.push_back({glyph::VOLUME_2, theme::MUTED, std::move(text), std::nullopt, false});
  }
  if (const model::FriendLink* link = call_link(m, user)) {
    const LinkText lt =
        link_text(link_view_of(*link, m.waiting_friends().contains(user), scene.now));
    std::string text = lt.long_text;
    if (link->connected())
      if (const auto [counted, percent] = link->recent_concealed_percent(); counted)
        // A no-break space keeps the figure and its unit on one line.
        text += fmt::format(" · {:.1f}\u00A0% loss", percent);
    out.push_back({lt.icon, lt.colour, std::move(text), std::nullopt, false});
    if (link_relayed(*link)) {
      const std::optional<std::string> reason = relay_reason_text(*link);
      out.push_back({glyph::CLOUD, theme::AMBER, reason ? "Via relay: " + *reason : "Via relay",
                     std::nullopt, false});
    }
  }
  return out;
}

std::vector<std::string> shout_entries(config::LevelingMode global) {
  return {like_everyone(global), "Off", "Gentle", "Firm"};
}

std::string shout_selected(const model::VoiceModel& call, UserId user) {
  const config::AudioValues& a = call.audio();
  const auto own = a.friend_leveling.find(user.value);
  if (own == a.friend_leveling.end()) return like_everyone(a.leveling);
  return std::string(MODE_NAMES[static_cast<std::size_t>(own->second)]);
}

std::uint8_t shout_value(const std::string& entry) {
  for (std::uint8_t i = 0; i < 3; ++i)
    if (entry == MODE_NAMES[i]) return i;
  return LIKE_EVERYONE;
}

std::optional<std::string> brought_down(const model::VoiceModel& call, UserId user) {
  const model::FriendLink* link = call_link(call, user);
  if (link == nullptr || !link->latest) return std::nullopt;
  float deepest = 0;
  for (float r : link->latest->reductions_db) deepest = std::max(deepest, r);
  if (deepest < 0.5f || call.leveling_for(user) == config::LevelingMode::Off) return std::nullopt;
  return fmt::format("Brought down {} dB just now", std::max(1L, std::lround(deepest)));
}

Element friend_card(const VoiceInput& in, const VoiceScene& scene, UserId user,
                    bool show_activity) {
  const std::string name = user_name(in.directory, user);
  const net::proto::Profile* profile = in.directory.profile_of(user);
  const toolkit::Color colour =
      avatar::accent_color(profile ? profile->accent : std::nullopt).value_or(theme::ACCENT);

  auto names = toolkit::column(toolkit::text(name).size(15).color(colour)).spacing(2);
  if (profile && !profile->status.empty())
    names.push(toolkit::text(profile->status).size(12).color(theme::MUTED));
  auto card = toolkit::column(toolkit::row(ringed_avatar(in, user, name, 60, colour, 3), names)
                                  .spacing(10)
                                  .align_items(Align::Center))
                  .spacing(10);

  const std::vector<CardLine> lines = card_lines(in, scene, user, show_activity);
  if (!lines.empty()) {
    card.push(widgets::hrule());
    auto info = toolkit::column<AppMsg>().spacing(6);
    for (const CardLine& line : lines) {
      info.push(icon_line(line.icon, line.colour, line.text));
      if (line.watch_title)
        info.push(toolkit::container(watch_button(scene.streams, user, *line.watch_title, false))
                      .padding({0, 0, 0, 21}));
      else if (line.join_hint)
        info.push(toolkit::container(
                      toolkit::text("Join their room to watch").size(11).color(theme::MUTED))
                      .padding({0, 0, 0, 21}));
    }
    card.push(info);
  }
  card.push(widgets::hrule());

  // Volume.
  const float volume = in.call.friend_volume(user);
  const bool changed = std::abs(volume - 1.0f) >= std::numeric_limits<float>::epsilon();
  auto reset = toolkit::button<AppMsg>(widgets::icon(glyph::ROTATE_CCW).size(11))
                   .padding({2, 4})
                   .style(theme::icon_button_style(theme::IconButton::Plain));
  if (changed)
    reset.on_press(AppMsg::SettingChanged{SettingChange{SettingChange::FriendVolume{user, 1.0f}}});
  card.push(toolkit::column(
                toolkit::row(toolkit::text("Volume for you").size(12).color(theme::TEXT),
                             toolkit::text(fmt::format("{} %", std::lround(100 * volume)))
                                 .size(11)
                                 .color(theme::MUTED))
                    .spacing(6)
                    .align_items(Align::Center),
                toolkit::row(toolkit::slider<AppMsg>(0.0f, 2.0f, std::clamp(volume, 0.0f, 2.0f))
                                 .step(0.05f)
                                 .height(10)
                                 .width(Fill)
                                 .on_change([user](float v) -> AppMsg {
                                   return AppMsg::FriendVolumeSet{user, v};
                                 })
                                 .on_release(AppMsg::AudioSettingsSave{}),
                             widgets::tip(reset, "Back to 100 %", TooltipSide::Left))
                    .spacing(6)
                    .align_items(Align::Center))
                .spacing(4));

  // Mute for me.
  const bool muted = in.call.is_muted_for_me(user);
  card.push(toolkit::row(
                widgets::icon(glyph::VOLUME_X).size(12).color(muted ? theme::AMBER : theme::MUTED),
                toolkit::text("Mute for me").size(12).width(Fill),
                toolkit::checkbox<AppMsg>("", muted).size(16).on_toggle([user](bool v) -> AppMsg {
                  return AppMsg::SettingChanged{SettingChange{SettingChange::FriendMuted{user, v}}};
                }))
                .spacing(6)
                .align_items(Align::Center));

  // Shouts.
  auto shouts =
      toolkit::column(
          toolkit::row(toolkit::text("Shouts").size(12),
                       toolkit::pick_list<AppMsg>(shout_entries(in.call.audio().leveling),
                                                  shout_selected(in.call, user))
                           .text_size(11)
                           .padding({3, 6})
                           .style(theme::pick_list())
                           .on_select([user](const std::string& entry) -> AppMsg {
                             return AppMsg::SettingChanged{SettingChange{
                                 SettingChange::FriendLeveling{user, shout_value(entry)}}};
                           }))
              .spacing(6)
              .align_items(Align::Center))
          .spacing(2);
  if (auto down = brought_down(in.call, user))
    shouts.push(toolkit::text(*down).size(11).color(theme::MUTED));
  card.push(shouts);

  return toolkit::container(
             toolkit::container(card).padding({12, 10}).max_width(340).style(theme::raised()))
      .padding({2, 0});
}

Element friend_menu(const VoiceInput& in, const VoiceScene& scene, std::uint8_t place, UserId user,
                    Element element, bool show_activity) {
  if (user == in.directory.me.id) return element;
  const app::FriendMenu& menu = in.menu;
  const bool open = menu.place == place && menu.user == user;
  auto area = toolkit::mouse_area(open ? friend_card(in, scene, user, show_activity) : element)
                  .on_right_press(AppMsg::FriendMenuToggled{user, place});
  if (place == app::FriendMenu::MEMBERS_RAIL) area.on_press(AppMsg::OpenProfile{user});
  if (open) {
    area.on_enter(AppMsg::FriendMenuHovered{true});
    area.on_exit(AppMsg::FriendMenuHovered{false});
  }
  return area;
}

Element friend_menu(const VoiceInput& in, std::uint8_t place, UserId user, Element element,
                    bool show_activity) {
  return friend_menu(in, scene_of(in), place, user, std::move(element), show_activity);
}

}  // namespace zarnu::ui::voice
