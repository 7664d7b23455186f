/*
 * Names, badges and avatars for the voice views. An avatar is drawn in two steps: avatar_look
 * chooses between a cached picture and an accent colour, and avatar draws that choice as an image
 * or as a disc with an initial. The only state kept is the per-thread table of image handles in
 * handle_of.
 */
#include "ui/voice/voice.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "avatar/avatar.hpp"
#include "text/unicode.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::voice {

namespace {

using toolkit::Fixed;
using widgets::TooltipSide;

// These three repeat the numbers of the same names in the glyph namespace of parts.hpp; change
// both together.
constexpr std::size_t HEADPHONE_OFF = 3;
constexpr std::size_t MIC_OFF = 1;
constexpr std::size_t VOLUME_X = 25;

Row badge(Row row, std::size_t icon, toolkit::Color colour, std::string_view tip, float size) {
  row.push(widgets::tip(widgets::icon(icon).size(size).color(colour), tip, TooltipSide::Right));
  return row;
}

// White space at the end of UTF-8 text removed.
std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the first byte of the last character.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto d = text::decode_utf8(s, start);
    // A tail that does not decode to exactly the bytes up to `end` stops the trimming, so
    // malformed text is kept as it is.
    if (!d || start + d->len != end || !text::is_white_space(d->cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

// Image handles of the cached pictures, made once per picture so that the renderer sees
// the same picture from frame to frame. Views run on the UI thread.
toolkit::ImageHandle handle_of(const std::shared_ptr<const attachments::Picture>& picture) {
  struct Held {
    std::weak_ptr<const attachments::Picture> picture;
    toolkit::ImageHandle handle;
  };
  constexpr std::size_t MAX_HELD = 256;
  thread_local std::unordered_map<const attachments::Picture*, Held> held;
  auto it = held.find(picture.get());
  // A new picture can get the address of a freed one, so the key alone proves nothing. The weak
  // pointer has to lock to this same picture, otherwise a stale handle would be shown.
  if (it != held.end() && it->second.picture.lock() == picture) return it->second.handle;
  // Expired entries go first. If 256 live ones remain, the whole table is emptied and handles are
  // made again as pictures are drawn.
  if (held.size() >= MAX_HELD) {
    std::erase_if(held, [](const auto& entry) { return entry.second.picture.expired(); });
    if (held.size() >= MAX_HELD) held.clear();
  }
  toolkit::ImageHandle handle = toolkit::ImageHandle::rgba(
      static_cast<int>(picture->width), static_cast<int>(picture->height), picture->rgba);
  held.insert_or_assign(picture.get(), Held{picture, handle});
  return handle;
}

}  // namespace

// Looks at the own user first, then `users`, then `online`; an unknown id 42 gives "user#42".
std::string user_name(const app::ServerDirectory& directory, net::proto::UserId user) {
  if (user == directory.me.id) return directory.me.username;
  for (const auto* list : {&directory.users, &directory.online}) {
    auto it = std::ranges::find(*list, user, &app::User::id);
    if (it != list->end()) return it->username;
  }
  return fmt::format("user#{}", user.value);
}

// The ellipsis counts towards the budget, and budgets below 4 act as 3. "Anna Lee" with a budget
// of 6 keeps five characters, loses the trailing space and becomes "Anna…".
Shortened shortened_name(std::string_view text, unsigned budget) {
  const std::size_t b = budget < 4 ? 3 : budget;
  if (text::count_chars(text) <= b) return {std::string(text), false};
  std::string out(trim_end(text.substr(0, text::prefix_bytes(text, b - 1))));
  out += "\u2026";
  return {std::move(out), true};
}

Element cut_label(std::string_view text, unsigned budget, float size, toolkit::Color colour) {
  Shortened s = shortened_name(text, budget);
  Element label = toolkit::text(std::move(s.text)).size(size).color(colour);
  if (!s.cut) return label;
  return widgets::tip_owned(std::move(label), std::string(text), TooltipSide::Top);
}

Row muted_for_you_badge(Row row, bool muted_for_you, float size) {
  if (!muted_for_you) return row;
  return badge(std::move(row), VOLUME_X, theme::AMBER, "Muted for you", size);
}

// "Muted for you" is independent of the friend's own state and comes first. Of the other two at
// most one appears, as deafened covers muted. A null state adds neither.
Row state_badges(Row row, bool muted_for_you, const net::proto::VoiceMemberState* state,
                 float size) {
  row = muted_for_you_badge(std::move(row), muted_for_you, size);
  if (state == nullptr) return row;
  if (state->deafened)
    return badge(std::move(row), HEADPHONE_OFF, theme::DANGER, "Sound off (and so mic off)", size);
  if (state->muted) return badge(std::move(row), MIC_OFF, theme::AMBER, "Mic off", size);
  return row;
}

AvatarLook avatar_look(const People& people, net::proto::UserId user) {
  const net::proto::Profile* profile = people.directory.profile_of(user);
  if (profile == nullptr) return {};
  if (profile->avatar) {
    const auto* entry = people.avatars.get(*profile->avatar);
    const auto* picture =
        entry ? std::get_if<std::shared_ptr<const attachments::Picture>>(entry) : nullptr;
    // The pixel data must be exactly width × height × 4 bytes, computed in 64 bits so that large
    // sizes do not wrap. Any mismatch falls back to the accent colour.
    if (picture != nullptr && *picture && (*picture)->width > 0 && (*picture)->height > 0 &&
        (*picture)->rgba.size() == std::uint64_t{(*picture)->width} * (*picture)->height * 4)
      return {*picture, std::nullopt};
  }
  return {nullptr, profile->accent};
}

Element avatar(const People& people, net::proto::UserId user, std::string_view name, float size) {
  return avatar(avatar_look(people, user), user, name, size);
}

Element avatar(const AvatarLook& look, net::proto::UserId user, std::string_view name, float size) {
  if (look.picture)
    return toolkit::image(handle_of(look.picture))
        .width(Fixed(size))
        .height(Fixed(size))
        .content_fit(toolkit::ContentFit::Contain);
  // Without an accent the disc colour derives from the user id, so it stays the same for a user
  // whose name changes.
  const std::optional<toolkit::Color> accent = avatar::accent_color(look.accent);
  const toolkit::Color disc = accent ? *accent : avatar::placeholder_color(user.value);
  const toolkit::Color letter = accent ? theme::BG : toolkit::Color::hex(0xFFFFFF);
  auto initial = toolkit::text(avatar::initial(name)).size(std::round(size * 0.5f)).color(letter);
  return toolkit::container(initial)
      .width(Fixed(size))
      .height(Fixed(size))
      .align_x(toolkit::Align::Center)
      .align_y(toolkit::Align::Center)
      .style(theme::avatar_disc(disc, size));
}

bool muted_for_me(const zarnu::voice::model::VoiceModel& call, net::proto::UserId user) {
  return call.audio().muted_friends.contains(user.value);
}

}  // namespace zarnu::ui::voice
