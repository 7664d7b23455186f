/*
 * Builds the profile page of one user from a ProfileInput. Every profile shows the identity block;
 * the editor follows only when the user is the directory's own user and the server supports
 * profiles. The editor changes nothing itself: it sends messages, and the page shows the result
 * when it is next built. While a save runs, the controls that would start another change are drawn
 * without a message, though the status text can still be typed. presence_line and status_of make
 * the identity block's texts.
 */
#include "ui/pages/profile.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "avatar/avatar.hpp"
#include "text/unicode.hpp"
#include "ui/theme/theme.hpp"
#include "ui/voice/voice.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::pages {

namespace {

using app::AppMsg;
using net::proto::UserId;
using Element = toolkit::Element<AppMsg>;
using toolkit::Align;
using toolkit::Fill;

constexpr float AVATAR = 96;
constexpr float BODY_MAX_WIDTH = 680;

Element header() {
  auto back = toolkit::button<AppMsg>(toolkit::text("Back to chat").size(12))
                  .padding({5, 12})
                  .style(theme::ghost())
                  .on_press(AppMsg::ProfileClosed{});
  return toolkit::container(
             toolkit::row<AppMsg>(
                 {toolkit::text("PROFILE").size(16).color(theme::ACCENT).width(Fill), back})
                 .align_items(Align::Center))
      .width(Fill)
      .padding({10, 16})
      .style(theme::panel());
}

// The avatar, the name and both lines below it are read from the directory on each build, so they
// follow its changes without any state kept here.
Element identity(const voice::People& people, UserId user) {
  const std::string name = voice::user_name(people.directory, user);
  const net::proto::Profile* profile = people.directory.profile_of(user);
  // A missing profile and an empty status count alike. This must stay the same test as in
  // status_of, or the "No status" text would get the colour of a real status.
  const bool has_status = profile != nullptr && !profile->status.empty();
  auto lines =
      toolkit::column(
          toolkit::text(name).size(22).color(theme::TEXT),
          toolkit::text(status_of(people.directory, user))
              .size(14)
              .color(has_status ? theme::TEXT : theme::SUBTLE),
          toolkit::text(presence_line(people.directory, user)).size(12).color(theme::MUTED))
          .spacing(4);
  return toolkit::row<AppMsg>({voice::avatar(people, user, name, AVATAR), lines})
      .spacing(18)
      .align_items(Align::Center);
}

// One row holds the Default swatch and one swatch for each entry of ACCENTS. Default shows the
// placeholder colour worked out from the user's id.
Element swatches(bool saving, UserId user, const net::proto::Profile* profile) {
  const std::optional<std::string> stored = profile ? profile->accent : std::nullopt;
  // A stored accent that accent_color cannot read counts as none, so Default is then the selected
  // swatch. One that it reads but that matches no entry of ACCENTS leaves every swatch unselected.
  const bool known = avatar::accent_color(stored).has_value();

  std::optional<AppMsg> reset;
  // With no known accent there is nothing to reset, so Default sends a message only when one is
  // stored and no save runs.
  if (known && !saving) reset = AppMsg::AccentPicked{{""}};
  auto row = toolkit::row<AppMsg>({widgets::swatch_button(avatar::placeholder_color(user.value),
                                                          !known, std::move(reset), "Default")})
                 .spacing(8)
                 .align_items(Align::Center);
  for (const avatar::Accent& accent : avatar::ACCENTS) {
    const std::string value(accent.value);
    // The comparison ignores ASCII case, so an accent stored as "AB" still selects the entry "ab".
    const bool selected = stored && text::ascii_iequals(*stored, value);
    std::optional<AppMsg> pick;
    if (!selected && !saving) pick = AppMsg::AccentPicked{{value}};
    // The colour is dereferenced without a check, so every value in ACCENTS must be one that
    // accent_color can read. Keep to this when adding an entry.
    row.push(widgets::swatch_button(*avatar::accent_color(value), selected, std::move(pick),
                                    std::string(accent.name)));
  }
  return row;
}

Element editor(const ProfileInput& in) {
  const bool saving = in.saving;
  const net::proto::Profile* profile = in.people.directory.profile_of(in.user);

  auto picture =
      toolkit::row<AppMsg>(
          {toolkit::text("Picture: paste an image (Ctrl+V) or drop an image file here. It is "
                         "cropped to a square and made small before it leaves your PC.")
               .size(12)
               .color(theme::MUTED)
               .width(Fill)})
          .spacing(10)
          .align_items(Align::Center);
  // The remove button exists only when there is a picture to remove. During a save it stays in
  // place without a message, so the row does not change its layout.
  if (profile != nullptr && profile->avatar.has_value()) {
    std::optional<AppMsg> remove;
    if (!saving) remove = AppMsg::AvatarRemoved{};
    picture.push(toolkit::button<AppMsg>(toolkit::text("Remove picture").size(12))
                     .padding({5, 12})
                     .style(theme::ghost())
                     .on_press_maybe(std::move(remove)));
  }

  auto input =
      toolkit::text_input<AppMsg>("A status line, e.g. back at 9", std::string(in.status_text))
          .on_input([](const std::string& text) { return AppMsg::StatusEdited{{text}}; })
          .size(13)
          .padding(8)
          .style(theme::text_input());
  // Enter and the Save button are enabled together. During a save neither sends StatusSaved, while
  // on_input stays set so that typing is not lost.
  std::optional<AppMsg> save;
  if (!saving) {
    input.on_submit(AppMsg::StatusSaved{});
    save = AppMsg::StatusSaved{};
  }
  auto status = toolkit::row<AppMsg>({input, toolkit::button<AppMsg>(toolkit::text("Save"))
                                                 .padding({7, 14})
                                                 .style(theme::primary_button())
                                                 .on_press_maybe(std::move(save))})
                    .spacing(8)
                    .align_items(Align::Center);

  auto fields =
      toolkit::column<AppMsg>(
          {picture, toolkit::text("YOUR PROFILE").size(11).color(theme::MUTED), status,
           toolkit::text("Accent colour").size(12).color(theme::MUTED),
           swatches(saving, in.user, profile),
           toolkit::text("Friends see it on your ring, your name while you talk, and your "
                         "initial when you have no picture.")
               .size(11)
               .color(theme::MUTED)})
          .spacing(10);
  return toolkit::container(fields).width(Fill).padding({12, 14}).style(theme::card());
}

}  // namespace

// A user in the listed channel "Lounge" with the game "Chess" gives "online · in Lounge · playing
// Chess". Each part is added on its own, so a user outside voice gives "online · playing Chess".
std::string presence_line(const app::ServerDirectory& dir, UserId user) {
  const bool online =
      std::ranges::any_of(dir.online, [&](const app::User& u) { return u.id == user; });
  // Returning here means that a voice channel or game still recorded for an offline user is not
  // shown.
  if (!online) return "offline";
  std::string line = "online";
  if (const auto channel = dir.voice_channel_of(user)) {
    const app::Channel* listed = dir.find_channel(*channel);
    line += " \u00B7 in ";
    line += listed != nullptr ? listed->name : "voice";
  }
  if (const auto game = dir.activities.find(user); game != dir.activities.end())
    line += " \u00B7 playing " + game->second;
  return line;
}

// Returns a copy, so the text stays valid when the directory changes later.
std::string status_of(const app::ServerDirectory& directory, UserId user) {
  const net::proto::Profile* profile = directory.profile_of(user);
  return profile != nullptr && !profile->status.empty() ? profile->status : "No status";
}

Element profile_page(const ProfileInput& in) {
  const app::ServerDirectory& dir = in.people.directory;
  auto body = toolkit::column<AppMsg>({identity(in.people, in.user)}).spacing(18);
  // Other users' profiles end after the identity block. On the own profile, a server without
  // profile support gets a line of explanation in place of an editor whose changes it could not
  // take.
  if (in.user == dir.me.id) {
    if (!dir.profiles_supported) {
      body.push(toolkit::text("Pictures and status lines need the updated server.")
                    .size(12)
                    .color(theme::SUBTLE));
    } else {
      body.push(editor(in));
      // A running save hides the notice, so the result of the previous save is not read as that of
      // the current one.
      if (in.saving)
        body.push(toolkit::text("Saving\u2026").size(12).color(theme::MUTED));
      else if (in.notice)
        body.push(toolkit::text(*in.notice).size(12).color(theme::AMBER));
    }
  }
  // The limit of 680 applies to the content inside the scrollable, which itself fills the width.
  // The header stays outside it and does not scroll away.
  auto framed = toolkit::container(body).width(Fill).padding({20, 24}).max_width(BODY_MAX_WIDTH);
  return toolkit::column<AppMsg>({header(), toolkit::scrollable(framed).width(Fill).height(Fill)})
      .width(Fill)
      .height(Fill);
}

}  // namespace zarnu::ui::pages
