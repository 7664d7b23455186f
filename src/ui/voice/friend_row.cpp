#include "ui/voice/friend_row.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "avatar/avatar.hpp"
#include "ui/voice/friend_card.hpp"
#include "ui/voice/panel.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::voice {

namespace {

using app::AppMsg;
using toolkit::Align;
using toolkit::Fill;
using toolkit::Fixed;
using widgets::TooltipSide;
namespace model = zarnu::voice::model;

constexpr float EYE_WIDTH = 27;
constexpr float MEMBER_BADGE_WIDTH = 19;
constexpr float LIVE_WIDTH = 44;
constexpr float LIVE_WATCH_WIDTH = 80;
constexpr float GAME_WIDTH = 64.6f;

std::optional<toolkit::Color> accent_of(const app::Session& session, UserId user) {
  const net::proto::Profile* p = session.directory.profile_of(user);
  return avatar::accent_color(p != nullptr ? p->accent : std::nullopt);
}

const net::proto::VoiceMemberState* member_state(const app::Session& session, UserId user) {
  const auto it = session.directory.voice_states.find(user);
  return it == session.directory.voice_states.end() ? nullptr : &it->second;
}

}  // namespace

RowLook row_look(const app::Session& session, const VoiceScene& scene, UserId user,
                 const model::FriendLink& link, bool show_activity, float avatar_size,
                 float ring_width) {
  const model::VoiceModel& m = session.voice;
  RowLook look;
  const std::optional<toolkit::Color> accent = accent_of(session, user);
  if (link.speaking) {
    look.ring = accent.value_or(theme::ACCENT);
    look.name = accent.value_or(theme::TEXT);
  } else {
    switch (link.phase) {
      case model::LinkPhase::Connected:
        look.ring = theme::ACCENT.with_alpha(0.45f);
        break;
      case model::LinkPhase::Failed:
        look.ring = theme::DANGER;
        break;
      default:
        look.ring = theme::AMBER;
        break;
    }
    look.name = theme::TEXT.with_alpha(0.8f);
  }

  look.relayed = link_relayed(link);
  look.link = link_text(link_view_of(link, m.waiting_friends().contains(user), scene.now));

  const float b = row_name_width(avatar_size, ring_width);
  const net::proto::VoiceMemberState* state = member_state(session, user);
  look.watching_badge = watched_streamer(session, user).has_value();
  look.member_badge = state != nullptr && (state->muted || state->deafened);
  const float w_eye = look.watching_badge ? EYE_WIDTH : 0;
  const float w_badge = look.member_badge ? MEMBER_BADGE_WIDTH : 0;
  look.name_chars = static_cast<unsigned>(std::floor(std::max(b - w_eye - w_badge, 0.0f) / 7.8f));

  const net::proto::LiveStream* stream = session.stream.live_stream_of(user);
  look.live = stream != nullptr;
  look.in_room = look.live && !m.is_idle() && m.channel() == stream->channel_id;
  const float w_link = (look.link.label ? 55.0f : 21.0f) + (look.relayed ? 21.0f : 0.0f);
  const float w_live = look.in_room ? LIVE_WATCH_WIDTH : LIVE_WIDTH;
  const auto activity = session.directory.activities.find(user);
  look.game = show_activity && activity != session.directory.activities.end();
  look.live_inline = look.live && b >= w_live + w_link + (look.game ? GAME_WIDTH : 0.0f);
  if (look.game)
    look.game_chars = static_cast<unsigned>(
        std::floor(std::max(b - w_link - (look.live_inline ? w_live : 0.0f) - 19, 0.0f) / 7.6f));
  return look;
}

SpeakerLook speaker_look(const app::Session& session, UserId user) {
  const std::string name = session.user_name(user);
  if (session.voice.is_muted_for_me(user))
    return {glyph::VOLUME_X, theme::AMBER,
            fmt::format("{} is muted for you. Click to unmute.", name)};
  const long p = std::lround(session.voice.friend_volume(user) * 100);
  const std::size_t icon = p < 1 ? glyph::VOLUME : p < 100 ? glyph::VOLUME_1 : glyph::VOLUME_2;
  return {icon, theme::MUTED,
          fmt::format("Your volume for {}: {} %. Click to mute {} for you only ({} is not told).",
                      name, p, name, name)};
}

Element friend_row(const app::Session& session, const VoiceScene& scene, UserId user,
                   const model::FriendLink& link, bool show_activity, float avatar_size,
                   float ring_width) {
  const RowLook look = row_look(session, scene, user, link, show_activity, avatar_size, ring_width);
  const std::string name = session.user_name(user);
  const net::proto::LiveStream* stream = session.stream.live_stream_of(user);

  // Name line.
  auto name_line = toolkit::row(cut_label(name, look.name_chars, 13, look.name))
                       .spacing(6)
                       .align_items(Align::Center);
  const auto state_it = session.directory.voice_states.find(user);
  name_line = state_badges(
      std::move(name_line), false,
      state_it == session.directory.voice_states.end() ? nullptr : &state_it->second, 12);
  if (auto eye = watching_badge(session, user)) name_line.push(*eye);

  // Info line.
  auto info = toolkit::row<AppMsg>().spacing(6).align_items(Align::Center);
  if (look.game) {
    const std::string& game = session.directory.activities.at(user);
    auto game_text = toolkit::container(toolkit::text(shortened_name(game, look.game_chars).text)
                                            .size(11)
                                            .color(theme::MUTED)
                                            .wrapping(toolkit::Wrapping::None))
                         .max_width(look.game_chars * 7.6f + 2)
                         .clip();
    auto game_row =
        toolkit::row(widgets::icon(glyph::GAMEPAD).size(12).color(theme::MUTED), game_text)
            .spacing(4)
            .align_items(Align::Center);
    info.push(widgets::tip_owned(game_row, "Playing " + game, TooltipSide::Bottom));
  }
  auto link_mark = toolkit::row(widgets::icon(look.link.icon).size(12).color(look.link.colour))
                       .spacing(4)
                       .align_items(Align::Center);
  if (look.link.label)
    link_mark.push(toolkit::text(*look.link.label).size(11).color(look.link.colour));
  info.push(widgets::tip_wide(link_mark, look.link.long_text, TooltipSide::Bottom));
  if (look.relayed) {
    const std::optional<std::string> reason = relay_reason_text(link);
    info.push(widgets::tip_wide(widgets::icon(glyph::CLOUD).size(12).color(theme::AMBER),
                                reason
                                    ? "Not direct: " + *reason
                                    : std::string("Not direct: this link runs through the relay"),
                                TooltipSide::Bottom));
  }
  if (look.live_inline) {
    info.push(live_badge());
    if (look.in_room) info.push(watch_button(scene.streams, user, stream->title, true));
  }

  // Speaker button.
  const SpeakerLook speaker = speaker_look(session, user);
  auto speaker_button =
      toolkit::button<AppMsg>(widgets::icon(speaker.icon).size(13).color(speaker.colour))
          .padding({3, 5})
          .style(theme::icon_button_style(theme::IconButton::Plain))
          .on_press(AppMsg::SettingChanged{app::SettingChange{
              app::SettingChange::FriendMuted{user, !session.voice.is_muted_for_me(user)}}});

  auto main = toolkit::row(ringed_avatar(session, user, name, avatar_size, look.ring, ring_width),
                           toolkit::column(name_line, info).spacing(2).width(Fill),
                           widgets::tip_wide(speaker_button, speaker.tooltip, TooltipSide::Left))
                  .spacing(8)
                  .align_items(Align::Center);

  auto col = toolkit::column(main).spacing(2).padding({2, 4});
  if (look.live && !look.live_inline) {
    auto live_line = toolkit::row(live_badge()).spacing(8).align_items(Align::Center);
    if (look.in_room) live_line.push(watch_button(scene.streams, user, stream->title, false));
    col.push(toolkit::container(live_line).padding({0, 0, 0, 2 * ring_width + avatar_size + 8}));
  }
  const app::FriendMenu& menu = session.friend_menu;
  const bool menu_here = menu.place == app::FriendMenu::CALL_TILE && menu.user == user;
  if (!session.levels_folded && !menu_here)
    col.push(toolkit::slider<AppMsg>(0.0f, 2.0f,
                                     std::clamp(session.voice.friend_volume(user), 0.0f, 2.0f))
                 .step(0.05f)
                 .height(10)
                 .width(Fill)
                 .on_change([user](float v) -> AppMsg {
                   return AppMsg::FriendVolumeSet{user, v};
                 })
                 .on_release(AppMsg::AudioSettingsSave{}));
  return friend_menu(session, scene, app::FriendMenu::CALL_TILE, user, col, show_activity);
}

}  // namespace zarnu::ui::voice
