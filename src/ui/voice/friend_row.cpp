/*
 * Turns one friend's state in the call into a drawn row and keeps recent results. row_look settles
 * colours and character budgets from estimated widths, row_inputs copies those and the other
 * values the row shows into a comparable RowInputs, and row_element draws from that copy alone.
 * friend_row ties them together: it wraps the drawn row in the friend's menu and asks a per-thread
 * RowMemo for an equal earlier result before building. While the menu is open on this row, the
 * memo is bypassed. The owner of the friend list is expected to call keep_rows_of so that entries
 * for departed friends go away.
 */
#include "ui/voice/friend_row.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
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

// These widths are estimates in pixels that row_look subtracts from the name column; nothing is
// measured, so a change to a badge's drawn size needs a matching change here.
constexpr float EYE_WIDTH = 27;
constexpr float MEMBER_BADGE_WIDTH = 19;
constexpr float LIVE_WIDTH = 44;
constexpr float LIVE_WATCH_WIDTH = 80;
// Equals the 19 px that row_look sets aside beside the game text plus six characters at 7.6 px, so
// LIVE goes on the info line only when about six characters of the game's name still fit.
constexpr float GAME_WIDTH = 64.6f;

std::optional<toolkit::Color> accent_of(const app::ServerDirectory& directory, UserId user) {
  const net::proto::Profile* p = directory.profile_of(user);
  return avatar::accent_color(p != nullptr ? p->accent : std::nullopt);
}

// Points into the directory's map, or is null for a friend without an entry; use it at once and
// copy what must last longer.
const net::proto::VoiceMemberState* member_state(const app::ServerDirectory& directory,
                                                 UserId user) {
  const auto it = directory.voice_states.find(user);
  return it == directory.voice_states.end() ? nullptr : &it->second;
}

}  // namespace

RowLook row_look(const VoiceInput& in, const VoiceScene& scene, UserId user,
                 const model::FriendLink& link, bool show_activity, float avatar_size,
                 float ring_width) {
  const model::VoiceModel& m = in.call;
  RowLook look;
  const std::optional<toolkit::Color> accent = accent_of(in.directory, user);
  // Speaking wins over the link's phase: a speaking friend gets their accent on ring and name even
  // if the link is not Connected, with the theme's colours as fallback.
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
      // Each phase other than Connected and Failed lands here, so a newly added phase shows amber
      // until it gets its own case.
      default:
        look.ring = theme::AMBER;
        break;
    }
    look.name = theme::TEXT.with_alpha(0.8f);
  }

  look.relayed = link_relayed(link);
  // The text depends on the current time as well as on the link. Only the resulting LinkText is
  // stored, so a kept row stays valid until the wording, icon or colour really changes.
  look.link = link_text(link_view_of(link, m.waiting_friends().contains(user), scene.now));

  // With a 28 px avatar and a 2 px ring, b is 200 - 40 - 34 = 126 px.
  const float b = row_name_width(avatar_size, ring_width);
  const net::proto::VoiceMemberState* state = member_state(in.directory, user);
  look.watching_badge = watched_streamer(in.stream, user).has_value();
  look.member_badge = state != nullptr && (state->muted || state->deafened);
  const float w_eye = look.watching_badge ? EYE_WIDTH : 0;
  const float w_badge = look.member_badge ? MEMBER_BADGE_WIDTH : 0;
  // For b = 126 this gives 16 characters without badges and 10 with both (80 / 7.8). The clamp to
  // zero comes before the cast because converting a negative float to unsigned is undefined.
  look.name_chars = static_cast<unsigned>(std::floor(std::max(b - w_eye - w_badge, 0.0f) / 7.8f));

  const net::proto::LiveStream* stream = in.stream.live_stream_of(user);
  look.live = stream != nullptr;
  // Watching is offered only when the user is in a call in the same channel as the stream;
  // elsewhere the friend still gets the LIVE badge, without the button.
  look.in_room = look.live && !m.is_idle() && m.channel() == stream->channel_id;
  const float w_link = (look.link.label ? 55.0f : 21.0f) + (look.relayed ? 21.0f : 0.0f);
  const float w_live = look.in_room ? LIVE_WATCH_WIDTH : LIVE_WIDTH;
  const auto activity = in.directory.activities.find(user);
  look.game = show_activity && activity != in.directory.activities.end();
  // With b = 126 and a labelled direct link (55), a plain LIVE badge fits inline (99), but not
  // beside a game (163.6) nor with the Watch button (135). When it does not fit, row_element gives
  // it a line of its own.
  look.live_inline = look.live && b >= w_live + w_link + (look.game ? GAME_WIDTH : 0.0f);
  // The game's name gets what the link and an inline LIVE leave over, so live_inline has to be
  // settled first. With b = 126, a 55 px link and LIVE on its own line, that is 52 / 7.6, or 6
  // characters.
  if (look.game)
    look.game_chars = static_cast<unsigned>(
        std::floor(std::max(b - w_link - (look.live_inline ? w_live : 0.0f) - 19, 0.0f) / 7.6f));
  return look;
}

SpeakerLook speaker_look(const VoiceInput& in, UserId user) {
  const std::string name = user_name(in.directory, user);
  if (in.call.is_muted_for_me(user))
    return {glyph::VOLUME_X, theme::AMBER,
            fmt::format("{} is muted for you. Click to unmute.", name)};
  // The icon is picked from the same rounded percentage the tooltip prints, so the two agree:
  // 0.004 rounds to 0 and shows VOLUME, 0.4 shows VOLUME_1, and 1.0 or more shows VOLUME_2.
  const long p = std::lround(in.call.friend_volume(user) * 100);
  const std::size_t icon = p < 1 ? glyph::VOLUME : p < 100 ? glyph::VOLUME_1 : glyph::VOLUME_2;
  return {icon, theme::MUTED,
          fmt::format("Your volume for {}: {} %. Click to mute {} for you only ({} is not told).",
                      name, p, name, name)};
}

namespace {

// Everything a friend's row is built from, besides the user.
struct RowInputs {
  // The defaulted comparison below covers each field, so whatever row_element draws has to be a
  // field here; a value read from elsewhere could change without the kept row being rebuilt.
  RowLook look;
  std::string name;
  AvatarLook avatar;
  // A copy, not the directory's pointer: a kept row is compared in later frames, when the
  // directory's entry may have changed or gone.
  std::optional<net::proto::VoiceMemberState> member;
  std::optional<std::string> watching;   // the streamer the friend watches, by name
  std::optional<std::string> game;       // while shown
  std::optional<std::string> relay_tip;  // while relayed
  std::optional<std::string> stream_title;
  bool watched = false;  // the user watches the friend's stream
  SpeakerLook speaker;
  // The speaker button sends the opposite of this flag, fixed when the row is built. Being part of
  // the comparison, a change of the flag leads to a button with the right message.
  bool muted_for_me = false;
  std::optional<float> volume;  // the slider, while the levels show
  float avatar_size = 0;
  float ring_width = 0;
  bool operator==(const RowInputs&) const = default;
};

RowInputs row_inputs(const VoiceInput& v, const VoiceScene& scene, UserId user,
                     const model::FriendLink& link, bool show_activity, float avatar_size,
                     float ring_width, bool menu_here) {
  RowInputs in;
  in.look = row_look(v, scene, user, link, show_activity, avatar_size, ring_width);
  in.name = user_name(v.directory, user);
  in.avatar = avatar_look(v, user);
  if (const net::proto::VoiceMemberState* state = member_state(v.directory, user))
    in.member = *state;
  if (const std::optional<UserId> streamer = watched_streamer(v.stream, user))
    in.watching = user_name(v.directory, *streamer);
  // at() cannot throw here, since row_look sets game only after finding this user's entry in the
  // same map.
  if (in.look.game) in.game = v.directory.activities.at(user);
  if (in.look.relayed) {
    const std::optional<std::string> reason = relay_reason_text(link);
    in.relay_tip = reason ? "Not direct: " + *reason
                          : std::string("Not direct: this link runs through the relay");
  }
  if (const net::proto::LiveStream* stream = v.stream.live_stream_of(user))
    in.stream_title = stream->title;
  in.watched = scene.streams.watching.contains(user);
  in.speaker = speaker_look(v, user);
  in.muted_for_me = v.call.is_muted_for_me(user);
  // Clamped to the slider's own range of 0 to 2. It stays empty while the levels are folded or the
  // menu is open on this row, and then no slider is drawn.
  if (!v.levels_folded && !menu_here)
    in.volume = std::clamp(v.call.friend_volume(user), 0.0f, 2.0f);
  in.avatar_size = avatar_size;
  in.ring_width = ring_width;
  return in;
}

// Takes no VoiceInput or VoiceScene on purpose of the memo: the result depends on the user and
// `in` alone, which is what makes equal inputs interchangeable.
Element row_element(UserId user, const RowInputs& in) {
  const RowLook& look = in.look;

  // Name line.
  auto name_line = toolkit::row(cut_label(in.name, look.name_chars, 13, look.name))
                       .spacing(6)
                       .align_items(Align::Center);
  name_line = state_badges(std::move(name_line), false, in.member ? &*in.member : nullptr, 12);
  if (in.watching) name_line.push(watching_eye(*in.watching));

  // Info line.
  auto info = toolkit::row<AppMsg>().spacing(6).align_items(Align::Center);
  // The name is cut to the character budget first; the maximum width and the clip then catch
  // letters wider than the 7.6 px estimate, so they cannot push the link mark aside.
  if (in.game) {
    auto game_text =
        toolkit::container(toolkit::text(shortened_name(*in.game, look.game_chars).text)
                               .size(11)
                               .color(theme::MUTED)
                               .wrapping(toolkit::Wrapping::None))
            .max_width(look.game_chars * 7.6f + 2)
            .clip();
    auto game_row =
        toolkit::row(widgets::icon(glyph::GAMEPAD).size(12).color(theme::MUTED), game_text)
            .spacing(4)
            .align_items(Align::Center);
    info.push(widgets::tip_owned(game_row, "Playing " + *in.game, TooltipSide::Bottom));
  }
  auto link_mark = toolkit::row(widgets::icon(look.link.icon).size(12).color(look.link.colour))
                       .spacing(4)
                       .align_items(Align::Center);
  if (look.link.label)
    link_mark.push(toolkit::text(*look.link.label).size(11).color(look.link.colour));
  info.push(widgets::tip_wide(link_mark, look.link.long_text, TooltipSide::Bottom));
  if (in.relay_tip)
    info.push(widgets::tip_wide(widgets::icon(glyph::CLOUD).size(12).color(theme::AMBER),
                                *in.relay_tip, TooltipSide::Bottom));
  // Views into in.stream_title, or is empty without a stream, so it must not be used beyond the
  // life of `in`.
  const std::string_view title = in.stream_title ? std::string_view(*in.stream_title) : "";
  if (look.live_inline) {
    info.push(live_badge());
    if (look.in_room) info.push(watch_button(in.watched, user, title, true));
  }

  // Speaker button.
  auto speaker_button =
      toolkit::button<AppMsg>(widgets::icon(in.speaker.icon).size(13).color(in.speaker.colour))
          .padding({3, 5})
          .style(theme::icon_button_style(theme::IconButton::Plain))
          .on_press(AppMsg::SettingChanged{
              app::SettingChange{app::SettingChange::FriendMuted{user, !in.muted_for_me}}});

  auto main = toolkit::row(
                  ringed_avatar(in.avatar, user, in.name, in.avatar_size, look.ring, in.ring_width),
                  toolkit::column(name_line, info).spacing(2).width(Fill),
                  widgets::tip_wide(speaker_button, in.speaker.tooltip, TooltipSide::Left))
                  .spacing(8)
                  .align_items(Align::Center);

  auto col = toolkit::column(main).spacing(2).padding({2, 4});
  // The counterpart of the inline case above; live_inline decides between them, so the badge is
  // drawn once. The left padding is ring, avatar and the 8 px gap, which lines the badge up with
  // the name.
  if (look.live && !look.live_inline) {
    auto live_line = toolkit::row(live_badge()).spacing(8).align_items(Align::Center);
    if (look.in_room) live_line.push(watch_button(in.watched, user, title, false));
    col.push(
        toolkit::container(live_line).padding({0, 0, 0, 2 * in.ring_width + in.avatar_size + 8}));
  }
  // Dragging sends a volume message per change, and the save goes out only on release, so a drag
  // does not ask for a save at each 0.05 step.
  if (in.volume)
    col.push(toolkit::slider<AppMsg>(0.0f, 2.0f, *in.volume)
                 .step(0.05f)
                 .height(10)
                 .width(Fill)
                 .on_change([user](float v) -> AppMsg {
                   // The user is captured by value because the handler lives on in the element
                   // after this function has returned.
                   return AppMsg::FriendVolumeSet{user, v};
                 })
                 .on_release(AppMsg::AudioSettingsSave{}));
  return col;
}

// The rows built lately: per friend the last two looks, each with what it was built from.
// Views run on the main thread.
class RowMemo {
 public:
  // Looks for equal inputs in the friend's two slots and calls `build` only when neither matches,
  // then replaces the slot used longest ago. With two slots, a friend who alternates between
  // speaking and silent hits the memo both ways as long as nothing else changes.
  template <class Build>
  Element row(UserId user, RowInputs in, const Build& build) {
    std::array<Kept, 2>& kept = rows_[user];
    ++tick_;
    // An unfilled slot holds default inputs, so the check for an element has to come before the
    // comparison.
    for (Kept& k : kept)
      if (k.element && k.inputs == in) {
        k.used = tick_;
        return *k.element;
      }
    // Building has to come before the move into the slot below, which empties `in`.
    Element e = build(in);
    // Unfilled slots have used = 0 while ticks start at 1, so both slots fill up before anything
    // is overwritten; on a tie the first is taken.
    Kept& slot = kept[0].used <= kept[1].used ? kept[0] : kept[1];
    slot = {std::move(in), e, tick_};
    return e;
  }

  void keep_only(const std::map<UserId, model::FriendLink>& links) {
    std::erase_if(rows_, [&](const auto& kv) { return !links.contains(kv.first); });
  }
  void clear() { rows_.clear(); }

  static RowMemo& get() {
    // One memo per thread, so no lock is needed; keep_rows_of and forget_rows reach only the rows
    // of the thread that calls them.
    thread_local RowMemo memo;
    return memo;
  }

 private:
  struct Kept {
    RowInputs inputs;
    std::optional<Element> element;
    std::uint64_t used = 0;
  };
  std::map<UserId, std::array<Kept, 2>> rows_;
  std::uint64_t tick_ = 0;
};

}  // namespace

Element friend_row(const VoiceInput& v, const VoiceScene& scene, UserId user,
                   const model::FriendLink& link, bool show_activity, float avatar_size,
                   float ring_width) {
  const app::FriendMenu& menu = v.menu;
  // Both place and user must match: the same friend's menu may be open at another place, and this
  // row then stays an ordinary, kept one.
  const bool menu_here = menu.place == app::FriendMenu::CALL_TILE && menu.user == user;
  RowInputs in =
      row_inputs(v, scene, user, link, show_activity, avatar_size, ring_width, menu_here);
  // Captures by reference, which is fine because it is called before friend_row returns and the
  // memo stores its result, not the callable.
  const auto build = [&](const RowInputs& i) {
    return friend_menu(v, scene, app::FriendMenu::CALL_TILE, user, row_element(user, i),
                       show_activity);
  };
  // The open menu shows the friend's card in the row's place, built from the whole input.
  if (menu_here) return build(in);
  return RowMemo::get().row(user, std::move(in), build);
}

void keep_rows_of(const std::map<UserId, model::FriendLink>& links) {
  RowMemo::get().keep_only(links);
}

void forget_rows() {
  RowMemo::get().clear();
}

}  // namespace zarnu::ui::voice
