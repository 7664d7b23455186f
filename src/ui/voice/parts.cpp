/*
 * Turns call and stream state into the short texts, colours and small widgets that the voice views
 * share. A friend's link record is first flattened by link_view_of into a LinkView, and link_text
 * then picks sentence, label, colour and icon from that view alone. The microphone works the same
 * way: mic_look decides, mic_and_sound_buttons draws. Nothing is kept between calls, so each
 * result follows from the arguments, and clicks leave as AppMsg values.
 */
#include "ui/voice/parts.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "hotkey/bindings.hpp"
#include "rtc_stats/diagnose.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::voice {

namespace {

using toolkit::Align;
using toolkit::Fill;
using widgets::TooltipSide;
namespace model = zarnu::voice::model;
using zarnu::voice::commands::LinkPhase;

// Compared with both local_kind and remote_kind in link_relayed, so it has to match the numbering
// those fields use.
constexpr std::uint8_t CANDIDATE_RELAY = 3;

// Whole units, rounded down: 59 gives "59 s", 119 gives "1 min", 7199 gives "1 h". Zero is raised
// to "1 s", so a link that has just gone down never reads "0 s".
std::string duration_text(std::uint64_t down_for_s) {
  const std::uint64_t d = std::max<std::uint64_t>(down_for_s, 1);
  if (down_for_s < 60) return fmt::format("{} s", d);
  if (down_for_s < 3600) return fmt::format("{} min", d / 60);
  return fmt::format("{} h", d / 3600);
}

}  // namespace

// Tests waiting first, then the state. The short label is the try count where one is given; a
// connected link has none, and neither has a link with no tries yet.
LinkText link_text(const LinkView& v) {
  std::optional<std::string> try_label;
  if (v.tries > 0) try_label = fmt::format("try {}", v.tries);

  // A connected link ignores the waiting flag; in the other states waiting hides the tries and the
  // trouble.
  if (v.waiting && v.state != LinkState::Connected)
    return {
        "Their connection dropped; waiting for them. Zarnu calls again as soon as they are "
        "back.",
        "waiting", theme::AMBER, glyph::WIFI_OFF};

  const std::optional<std::string_view> trouble =
      v.trouble ? std::optional(model::trouble_text(*v.trouble)) : std::nullopt;
  switch (v.state) {
    case LinkState::Connected: {
      // Parts without a value are left out. With 24 ms, a relay, a 60 ms buffer and a correction
      // of 2.7 this reads "Connected, 24 ms, via relay · 60 ms buffer · +3 dB".
      std::string s = "Connected";
      if (v.rtt_ms) s += fmt::format(", {} ms", *v.rtt_ms);
      s += v.relayed ? ", via relay" : ", direct";
      if (v.buffer_ms > 0) s += fmt::format(" · {} ms buffer", v.buffer_ms);
      // The sign is printed for gains too, and corrections smaller than half a dB either way are
      // dropped as noise in the line.
      if (std::abs(v.level_db) >= 0.5f) s += fmt::format(" · {:+.0f} dB", v.level_db);
      return {std::move(s), std::nullopt, theme::ACCENT, glyph::WIFI};
    }
    case LinkState::Signaling:
    case LinkState::Connecting:
    case LinkState::Disconnected: {
      constexpr std::string_view R = "Zarnu retries by itself.";
      std::string s;
      // A known trouble outranks the state's own wording, and a try count turns "Connecting" into
      // "Reconnecting". Signaling with two tries and no trouble gives "Reconnecting (try 2),
      // finding a path. Zarnu retries by itself."
      if (trouble && v.tries > 0) {
        s = fmt::format("Reconnecting (try {}): {}. {}", v.tries, *trouble, R);
      } else if (trouble) {
        s = fmt::format("Reconnecting: {}. {}", *trouble, R);
      } else if (v.tries > 0) {
        const std::string_view what = v.state == LinkState::Signaling      ? "finding a path"
                                      : v.state == LinkState::Disconnected ? "the link dropped"
                                                                           : "connecting";
        s = fmt::format("Reconnecting (try {}), {}. {}", v.tries, what, R);
      } else {
        s = v.state == LinkState::Signaling      ? "Connecting: finding a path…"
            : v.state == LinkState::Disconnected ? "The link dropped; it comes back by itself."
                                                 : "Connecting…";
      }
      return {std::move(s), try_label, theme::AMBER, glyph::REFRESH};
    }
    // Leaves the switch for the text below. A number outside the enum, which the cast in
    // link_view_of would let through, ends up there as well.
    case LinkState::Failed:
      break;
  }
  // Down for 125 seconds after three tries, with no trouble known: "No link for 2 min. Zarnu
  // retries by itself (try 3)."
  std::string s = "No link for " + duration_text(v.down_for_s);
  if (trouble) s += fmt::format(" ({})", *trouble);
  s += ". Zarnu retries by itself";
  if (v.tries > 0) s += fmt::format(" (try {})", v.tries);
  s += ".";
  return {std::move(s), try_label, theme::DANGER, glyph::CIRCLE_ALERT};
}

// Without a latest sample the answer is false, even for a connected link. One relayed end is
// enough, since the traffic then passes through the relay whichever side chose it.
bool link_relayed(const model::FriendLink& link) {
  if (!link.connected() || !link.latest) return false;
  return link.latest->relay_reason.has_value() || link.latest->local_kind == CANDIDATE_RELAY ||
         link.latest->remote_kind == CANDIDATE_RELAY;
}

// Does not look at the phase, unlike link_relayed: a recorded reason gives its text on a link that
// is down too.
std::optional<std::string> relay_reason_text(const model::FriendLink& link) {
  if (!link.latest || !link.latest->relay_reason) return std::nullopt;
  const zarnu::voice::commands::RelayReason& r = *link.latest->relay_reason;
  return zarnu::rtc_stats::diagnose::why_relay_text({r.code, r.count});
}

// Without a latest sample the figures keep their defaults: no round trip time, no buffer and no
// level correction, which link_text then leaves out.
LinkView link_view_of(const model::FriendLink& link, bool waiting, Instant now) {
  LinkView v;
  if (link.latest) {
    v.rtt_ms = link.latest->rtt_ms;
    v.buffer_ms = link.latest->buffer_ms;
    v.level_db = link.latest->level_correction_db;
  }
  // The episode's start wins over dropped_at, which serves only while no episode is recorded.
  const std::optional<Instant> down =
      link.episode ? std::optional(link.episode->down_since) : link.dropped_at;
  // The test keeps a start later than `now` at 0 seconds. Without it the negative count would wrap
  // to a huge unsigned number and show as an absurd number of hours.
  if (down && now > *down)
    v.down_for_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - *down).count());
  v.tries = link.retries;
  v.relayed = link_relayed(link);
  v.waiting = waiting;
  // Converted by number, so LinkPhase and LinkState must list their values in the same order; a
  // change to one needs the same change in the other.
  v.state = static_cast<LinkState>(link.phase);
  // An episode may still be recorded once the link is up, so its trouble is passed on only while
  // the link is not connected.
  if (!link.connected() && link.episode) v.trouble = link.episode->trouble;
  return v;
}

std::optional<UserId> watched_streamer(const app::StreamModel& streams, UserId user) {
  for (const auto& [streamer, stream] : streams.live)
    for (UserId viewer : stream.viewers)
      if (viewer == user) return streamer;
  return std::nullopt;
}

// Empty when the user watches no one, so a caller can skip the badge. A streamer the directory
// does not list appears in the tooltip as "user#" and the number.
std::optional<Element> watching_badge(const VoiceInput& in, UserId user) {
  const std::optional<UserId> streamer = watched_streamer(in.stream, user);
  if (!streamer) return std::nullopt;
  return watching_eye(user_name(in.directory, *streamer));
}

Element watching_eye(std::string_view streamer_name) {
  return widgets::tip_owned(widgets::icon(glyph::EYE).size(11).color(theme::MUTED),
                            "watching " + std::string(streamer_name), TooltipSide::Top);
}

Element watch_button(const StreamView& streams, UserId streamer, std::string_view title,
                     bool compact) {
  return watch_button(streams.watching.contains(streamer), streamer, title, compact);
}

// One button with two roles: it stops watching when `watching` is set, else it starts. The compact
// form shows the icon alone, and the tooltip then carries the meaning.
Element watch_button(bool watching, UserId streamer, std::string_view title, bool compact) {
  auto icon = widgets::icon(watching ? glyph::MONITOR : glyph::PLAY).size(11);
  Element content = icon;
  if (!compact)
    content = toolkit::row(icon, toolkit::text(watching ? "Watching" : "Watch").size(11))
                  .spacing(4)
                  .align_items(Align::Center);
  auto b = toolkit::button<app::AppMsg>(content).padding({2, 6});
  if (watching) {
    b.style(theme::icon_button_style(theme::IconButton::Accent))
        .on_press(app::AppMsg::StopWatching{streamer});
    return widgets::tip(b, "Stop watching (closes the viewer window)", TooltipSide::Top);
  }
  b.style(theme::danger_button()).on_press(app::AppMsg::Watch{streamer});
  return widgets::tip_owned(b, fmt::format("Watch {} in a new window", title), TooltipSide::Top);
}

// The push modes count only while the push hook is live. Without it neither ptt nor ptm is set,
// and the look is that of an open microphone.
MicLook mic_look(const model::VoiceModel& model) {
  const config::AudioValues& a = model.audio();
  const bool by_choice = a.muted || a.deafened;
  const bool hook = model.push_hook_live();
  const bool ptt = a.send == config::SendMode::PushToTalk && hook;
  const bool ptm = a.send == config::SendMode::PushToMute && hook;
  bool mic_off = by_choice;
  // Push to talk is off until the key is held, push to mute is off while it is held. Muting or
  // deafening outweighs the key in both.
  if (ptt) mic_off = by_choice || !model.push_held();
  if (ptm) mic_off = by_choice || model.push_held();

  MicLook look;
  look.mic_off = mic_off;
  // Order matters: a mute by choice shows Danger, silence that comes only from the key shows Dim.
  // Accent then marks an open push to talk microphone or our own speech.
  if (by_choice)
    look.variant = theme::IconButton::Danger;
  else if (mic_off)
    look.variant = theme::IconButton::Dim;
  else if (ptt || model.we_speak())
    look.variant = theme::IconButton::Accent;
  else
    look.variant = theme::IconButton::Plain;

  // The message holds the wanted value and is not a toggle, so sending it twice does no harm.
  // While deafened there is none, and the tooltip tells the user to turn sound on first.
  if (!a.deafened) look.on_press = app::AppMsg::MuteSet{!a.muted};
  if (a.deafened)
    look.tooltip = "Turn sound on first";
  else if (a.muted)
    look.tooltip = "Unmute microphone";
  else if (ptt)
    look.tooltip = a.ptt_key ? fmt::format("Push to talk: hold {} (click to mute)",
                                           hotkey::key_name(*a.ptt_key))
                             : "Push to talk: no key set yet (Settings → Your microphone)";
  else if (ptm)
    look.tooltip = a.ptt_key ? fmt::format("Push to mute: hold {} to stay silent (click to mute)",
                                           hotkey::key_name(*a.ptt_key))
                             : "Push to mute: no key set yet (Settings → Your microphone)";
  else
    look.tooltip = "Mute microphone";
  return look;
}

// The icon follows mic_off, so it also changes with the push key, while a click changes only the
// mute setting.
std::vector<Element> mic_and_sound_buttons(const model::VoiceModel& call) {
  const MicLook look = mic_look(call);
  auto mic = toolkit::button<app::AppMsg>(
                 widgets::icon(look.mic_off ? glyph::MIC_OFF : glyph::MIC).size(15))
                 .padding(6)
                 .style(theme::icon_button_style(look.variant))
                 .on_press_maybe(look.on_press);
  const bool deafened = call.audio().deafened;
  return {widgets::tip_owned(mic, look.tooltip, TooltipSide::Top),
          widgets::icon_button(deafened ? glyph::HEADPHONE_OFF : glyph::HEADPHONES,
                               deafened ? "Turn sound on" : "Turn sound off",
                               app::AppMsg::DeafenSet{!deafened},
                               deafened ? theme::IconButton::Danger : theme::IconButton::Plain)};
}

Element stop_streaming_button() {
  auto b = toolkit::button<app::AppMsg>(widgets::icon(glyph::SQUARE).size(10))
               .padding({3, 6})
               .style(theme::danger_button())
               .on_press(app::AppMsg::StopStreaming{});
  return widgets::tip(b, "Stop streaming", TooltipSide::Top);
}

// Rounds to the nearest whole percent: 1.254 gives "125%".
std::string percent_text(float value) {
  return fmt::format("{}%", static_cast<long>(std::lround(100.0f * value)));
}

// The text shows the value as given, the bar holds it within 0 to 2: a value of 2.5 reads "250%"
// with the bar at its right end.
Element level_slider(std::string label, float value, GainMsg on_change) {
  auto head = toolkit::row(toolkit::text(std::move(label)).size(11).color(theme::MUTED).width(Fill),
                           toolkit::text(percent_text(value)).size(11).color(theme::MUTED))
                  .align_items(Align::Center);
  // Dragging sends on_change's message for each new value; the save message goes out once, on
  // release, so a drag does not save at every step.
  auto bar = toolkit::slider<app::AppMsg>(0.0f, 2.0f, std::clamp(value, 0.0f, 2.0f))
                 .step(0.05f)
                 .height(10)
                 .width(Fill)
                 .on_change([on_change](float v) { return on_change(v); })
                 .on_release(app::AppMsg::AudioSettingsSave{});
  return toolkit::column(head, bar).spacing(2).padding({2, 4});
}

// Without a label only the icon is drawn, and the long text is reached through the tooltip.
Element live_item(const LiveItem& item) {
  auto row = toolkit::row(widgets::icon(item.icon).size(12).color(item.icon_colour))
                 .spacing(4)
                 .align_items(Align::Center);
  if (item.label) row.push(toolkit::text(*item.label).size(11).color(item.label_colour));
  return widgets::tip_wide(row, item.long_text, TooltipSide::Top);
}

Element icon_line(std::size_t icon, toolkit::Color colour, std::string text) {
  return toolkit::row(widgets::icon(icon).size(13).color(colour),
                      toolkit::text(std::move(text)).size(12).color(theme::TEXT).width(Fill))
      .spacing(8)
      .align_items(Align::Start);
}

Element ringed_avatar(const People& people, UserId user, std::string_view name, float size,
                      toolkit::Color colour, float ring_width) {
  return ringed_avatar(avatar_look(people, user), user, name, size, colour, ring_width);
}

// The padding equals the ring's width, so the border lies around the avatar and not over it. The
// radius is half the outer size, which makes the ring a circle: size 32 and ring 2 give 36 across
// and a radius of 18.
Element ringed_avatar(const AvatarLook& look, UserId user, std::string_view name, float size,
                      toolkit::Color colour, float ring_width) {
  toolkit::ContainerStyle ring;
  ring.border.color = colour;
  ring.border.width = ring_width;
  ring.border.radius = (size + 2 * ring_width) / 2;
  return toolkit::container(avatar(look, user, name, size)).padding(ring_width).style(ring);
}

}  // namespace zarnu::ui::voice
