/*
 * Builds the voice panel from top to bottom on each call: title and controls, the user's own LIVE
 * box, warnings, level controls, friends and a closing notice. It keeps no state itself; it reads
 * VoiceInput and VoiceScene, and the controls answer with AppMsg values instead of changing
 * anything directly. Friends' rows come from friend_row, which remembers earlier ones, so panel
 * also tells it which friends are still linked. The text and width helpers at namespace level hold
 * the wording and the budgets that the drawing code relies on.
 */
#include "ui/voice/panel.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "ui/voice/friend_row.hpp"
#include "ui/widgets/widgets.hpp"
#include "voice/upkeep/health.hpp"

namespace zarnu::ui::voice {

namespace {

using toolkit::Align;
using toolkit::Fill;
using widgets::TooltipSide;
namespace model = zarnu::voice::model;
using app::AppMsg;

// The width handed to live_box_view as its budget for the item line; it bounds estimates and does
// not size the drawn box.
constexpr float LIVE_ITEMS_WIDTH = 188;

// Null in any state but InCall, which callers use to tell "no call" from a call with no friends in
// it. The pointer reaches into the model's state and is good only while that state stays.
const std::map<UserId, model::FriendLink>* links_of(const model::VoiceModel& m) {
  const auto* in_call = std::get_if<model::state::InCall>(&m.state());
  return in_call ? &in_call->links : nullptr;
}

Element title_line(const VoiceInput& in) {
  auto row = toolkit::row<AppMsg>(widgets::icon(glyph::AUDIO_LINES).size(12).color(theme::ACCENT),
                                  toolkit::text(room_name(in)).size(12).color(theme::TEXT),
                                  toolkit::text(call_status(in.call)).size(11).color(theme::MUTED))
                 .spacing(8)
                 .align_items(Align::Center);
  // The stretching space goes in only when at least one marker follows, to push it to the right
  // edge.
  if (in.debug_mode || in.server_debug_audio) {
    row.push(toolkit::horizontal_space());
    if (in.debug_mode)
      row.push(widgets::tip(toolkit::text("debug").size(10).color(theme::AMBER),
                            "Audio debug mode is on: the last 20 s of your microphone and "
                            "speakers go to the server when echo is noticed (Settings → Your "
                            "microphone).",
                            TooltipSide::Top));
    if (in.server_debug_audio) {
      auto echo = toolkit::button<AppMsg>(widgets::icon(glyph::WAVES).size(12))
                      .padding({2, 6})
                      .style(theme::icon_button_style(theme::IconButton::Plain))
                      .on_press(AppMsg::IHearEcho{});
      row.push(widgets::tip(echo,
                            "I hear echo: ask friends with audio debug mode on to send what "
                            "their microphone heard",
                            TooltipSide::Top));
    }
  }
  return row;
}

Element controls_line(const VoiceInput& in, const VoiceScene& scene) {
  auto row = toolkit::row<AppMsg>().spacing(4).align_items(Align::Center);
  for (Element& b : mic_and_sound_buttons(in.call)) row.push(b);
  const bool folded = in.levels_folded;
  row.push(widgets::icon_button(glyph::SLIDERS, folded ? "Show levels" : "Hide levels",
                                AppMsg::LevelsFolded{},
                                folded ? theme::IconButton::Plain : theme::IconButton::Accent));
  // Go live is offered only while no stream of the user's is live or starting; in those cases
  // panel shows the LIVE box, which has the stop button.
  if (in.stream.supports_streams && !scene.live() && !scene.starting) {
    auto content =
        toolkit::row(widgets::icon(glyph::MONITOR).size(13), toolkit::text("Go live").size(12))
            .spacing(6)
            .align_items(Align::Center);
    auto go = toolkit::button<AppMsg>(content)
                  .padding({6, 10})
                  .style(theme::icon_button_style(theme::IconButton::Plain))
                  .on_press(AppMsg::OpenSharePicker{});
    row.push(widgets::tip(go, "Share a game or your screen with this room", TooltipSide::Top));
  }
  row.push(toolkit::horizontal_space());
  row.push(widgets::leave_voice_button(AppMsg::LeaveVoice{}));
  return row;
}

Element live_box(const VoiceScene& scene) {
  Element content = toolkit::space();
  // Before the stream's own record exists there is nothing to measure, so a placeholder with a
  // stop button stands in and the start can already be called off.
  if (!scene.own) {
    content = toolkit::row(live_badge(), toolkit::text("Starting…").size(12).width(Fill),
                           stop_streaming_button())
                  .spacing(8)
                  .align_items(Align::Center);
  } else {
    const OwnStream& own = *scene.own;
    // The time has to be worked out before the title, because a longer time leaves the title fewer
    // characters.
    const std::string elapsed = live_time_text(own.started, scene.now);
    auto top = toolkit::row(
                   live_badge(), cut_label(own.title, live_title_budget(elapsed), 12, theme::TEXT),
                   toolkit::text(elapsed).size(11).color(theme::MUTED), stop_streaming_button())
                   .spacing(8)
                   .align_items(Align::Center);
    const LiveBoxView items = live_box_view(own.box, LIVE_ITEMS_WIDTH);
    auto line = toolkit::row(live_item(items.watchers), live_item(items.quality))
                    .spacing(8)
                    .align_items(Align::Center);
    if (items.no_sound) line.push(live_item(*items.no_sound));
    for (const LiveItem& item : items.relayed) line.push(live_item(item));
    auto col = toolkit::column(top, line).spacing(4);
    const auto note = [&](std::string text, toolkit::Color colour) {
      col.push(toolkit::text(std::move(text)).size(11).color(colour));
    };
    if (own.adaptation_notice) note(*own.adaptation_notice, theme::AMBER);
    // The share is a fraction, shown as a rounded percentage: 0.6 reads 60 %.
    if (own.voice_first_share)
      note(fmt::format("Voice first: the stream runs at {} % of its bitrate while your voice "
                       "links are busy.",
                       static_cast<long>(std::lround(*own.voice_first_share * 100))),
           theme::MUTED);
    if (own.fps_advice) note(*own.fps_advice, theme::MUTED);
    if (own.verdict_text) note(*own.verdict_text, own.verdict_calm ? theme::MUTED : theme::AMBER);
    content = col;
  }
  return toolkit::container(content).padding({8, 10}).width(Fill).style(theme::danger_box());
}

Element notice_row(const NoticeLine& line) {
  auto row = toolkit::row(widgets::icon(line.icon).size(11).color(theme::AMBER),
                          toolkit::text(line.text).size(11).color(theme::AMBER))
                 .spacing(6)
                 .padding({2, 4})
                 .align_items(Align::Center);
  return widgets::tip_wide(row, line.tooltip, TooltipSide::Bottom);
}

// `on` is the current setting and picks the look and the word, while `message` has to carry the
// new one; callers therefore pass the negated value.
Element switch_line(std::size_t icon, std::string label, bool on, AppMsg message,
                    std::optional<std::string_view> tip) {
  Element button = toolkit::button<AppMsg>(toolkit::text(on ? "On" : "Off").size(12))
                       .padding({2, 10})
                       .style(theme::selectable(on))
                       .on_press(std::move(message));
  if (tip) button = widgets::tip(button, *tip, TooltipSide::Left);
  return toolkit::row(widgets::icon(icon).size(11).color(theme::MUTED),
                      toolkit::text(std::move(label)).size(11).color(theme::MUTED).width(Fill),
                      button)
      .spacing(6)
      .padding({2, 4})
      .align_items(Align::Center);
}

}  // namespace

// Falls back to "voice" both without a channel and when the directory does not know the channel,
// so the title is not left blank for want of an entry.
std::string room_name(const VoiceInput& in) {
  const std::optional<net::proto::ChannelId> channel = in.call.channel();
  if (channel)
    if (const net::proto::Channel* c = in.directory.find_channel(*channel)) return c->name;
  return "voice";
}

// Empty when the user is neither joining nor in a call. A call without links reads "alone" instead
// of "0/0 connected"; with three links of which two are up it reads "2/3 connected".
std::string call_status(const model::VoiceModel& m) {
  if (std::holds_alternative<model::state::Joining>(m.state())) return "joining…";
  const auto* links = links_of(m);
  if (links == nullptr) return {};
  if (links->empty()) return "alone";
  std::size_t connected = 0;
  for (const auto& [user, link] : *links) connected += link.connected() ? 1 : 0;
  return fmt::format("{}/{} connected", connected, links->size());
}

// Collects the warnings that apply right now, in the order they are shown; several can stand
// together. Nothing is remembered between calls, so a warning disappears as soon as its condition
// in the model no longer holds.
std::vector<NoticeLine> notice_lines(const VoiceInput& in, Instant now) {
  const model::VoiceModel& m = in.call;
  using zarnu::voice::commands::HintKind;
  std::vector<NoticeLine> out;
  // The microphone check can report the same trouble as mic_hears_speakers. Its own, more specific
  // hint is added further down, so the general one is held back to avoid saying it twice.
  const bool hears_finding =
      m.mic_health() && m.mic_health()->kind == HintKind::MicrophoneHearsSpeakers;
  if (m.mic_hears_speakers() && !hears_finding)
    out.push_back({glyph::VOLUME_2, "Your mic hears your speakers",
                   m.audio().echo_guard
                       ? "Friends hear themselves back through you. Zarnu cancels and quietens "
                         "what it catches; headphones or push to talk fix it for good."
                       : "Friends hear themselves back through you. The echo guard is off "
                         "(Settings → Your microphone); headphones or push to talk fix it for "
                         "good."});
  if (m.mic_failure())
    out.push_back({glyph::MIC_OFF, "No microphone: friends can't hear you",
                   zarnu::voice::upkeep::reopen::mic_failed_text(*m.mic_failure())});
  if (m.mic_health())
    out.push_back({glyph::MIC, zarnu::voice::upkeep::health::hint_title(*m.mic_health()),
                   zarnu::voice::upkeep::health::hint_text(*m.mic_health())});
  // One line per friend named as a source, so several can appear at once.
  for (UserId user : m.echo_sources())
    out.push_back(
        {glyph::WIFI,
         fmt::format("{}'s microphone returns the call (echo)", user_name(in.directory, user)),
         "Their speakers reach their microphone: headphones or push to talk fix it. A "
         "Bluetooth or TV speaker, or a virtual output (Sonar, Voicemeeter), is beyond "
         "the echo canceller's reach."});
  // Shown for 90 s after the last report: 89 s ago still counts, 90 s does not. A report stamped
  // later than `now` counts as fresh, since the frame's time may have been taken before it came
  // in.
  if (const auto heard = m.echo_heard_at();
      heard && (*heard > now || now - *heard < std::chrono::seconds(90)))
    out.push_back({glyph::WIFI, "Friends hear themselves through your microphone (echo)",
                   "Your speakers reach your microphone. Headphones or push to talk fix it. If "
                   "your sound goes through a Bluetooth or TV speaker, or a virtual output "
                   "(Sonar, Voicemeeter), Zarnu's echo canceller cannot see it."});
  if (const auto down = m.downlink_trouble())
    out.push_back({glyph::WIFI, "Your connection is dropping what friends send",
                   fmt::format("{} of {} friends reach you with pieces missing (up to {} %), so "
                               "the trouble is most likely your own connection, not theirs: a "
                               "download, an update or a stream on your network or this PC. "
                               "Pausing it usually helps.",
                               down->lossy, down->counted, down->worst_percent)});
  // This status is a plain record and not an optional, so its `on` flag decides whether the
  // figures mean anything.
  if (const model::UplinkStatus& up = m.uplink_trouble(); up.on)
    out.push_back(
        {glyph::WIFI, "Your upload cannot keep up with this call",
         fmt::format("{} of {} friends hear you with pieces missing (up to {} %), so your "
                     "connection's upload is full. Your voice goes to each friend separately, "
                     "about 100 kbps each; until this clears Zarnu sends it leaner (no repeats, "
                     "a lower bitrate). Pausing uploads, backups or a stream on your network "
                     "helps; so does a smaller call.",
                     up.lossy, up.of, up.worst)});
  return out;
}

// How many characters of the stream's title fit beside the elapsed time, at 6.8 px each. "12:34"
// is 31.2 px wide, which leaves 118 - 39.2 = 78.8 px, or 11 characters; "1:02:03" leaves 9. The
// clamp keeps a very long time from giving a negative number to the cast.
unsigned live_title_budget(std::string_view elapsed) {
  const float w = elapsed.empty() ? 8.0f : text_width_estimate(elapsed) + 8.0f;
  return static_cast<unsigned>(std::floor(std::max(118.0f - w, 0.0f) / 6.8f));
}

// The bracket is the avatar with its ring on both sides and the gap of 8 px after it. friend_row
// uses the same sum to indent a separate LIVE line, so the two have to change together. A larger
// avatar shortens names, games and the room for an inline LIVE badge.
float row_name_width(float avatar_size, float ring_width) {
  return 200 - (2 * ring_width + avatar_size + 8) - 34;
}

Element panel(const VoiceInput& in, const VoiceScene& scene, bool show_activity, float avatar_size,
              float ring_width) {
  const model::VoiceModel& m = in.call;
  auto col = toolkit::column(title_line(in), controls_line(in, scene)).spacing(4);
  // Starting counts as well, so the box is there from the first moment and not only once the
  // stream runs.
  if (scene.live() || scene.starting) col.push(live_box(scene));
  for (const NoticeLine& line : notice_lines(in, scene.now)) col.push(notice_row(line));
  // The same flag hides the volume slider in each friend's row, so folding takes away the user's
  // levels and the friends' together.
  if (!in.levels_folded) {
    const config::AudioValues& a = m.audio();
    col.push(level_slider("Mic level", a.input_gain,
                          [](float v) -> AppMsg { return AppMsg::InputGainSet{v}; }));
    col.push(level_slider("Volume", a.output_gain,
                          [](float v) -> AppMsg { return AppMsg::OutputGainSet{v}; }));
    // The switches send the opposite of the value drawn, so pressing one again undoes it once the
    // new setting has reached the model.
    col.push(switch_line(glyph::WAVES, "Noise filter", a.denoise,
                         AppMsg::NoiseFilterSet{!a.denoise}, std::nullopt));
    col.push(switch_line(glyph::ACTIVITY, "Auto-level friends", a.normalize,
                         AppMsg::AutoLevelSet{!a.normalize},
                         "Quiet friends up, loud friends down, before your sliders"));
  }
  // Outside a call there are no rows. In a call, rows follow the map's order by user, so friends
  // do not change places when they speak or reconnect.
  if (const auto* links = links_of(m)) {
    for (const auto& [user, link] : *links)
      col.push(friend_row(in, scene, user, link, show_activity, avatar_size, ring_width));
    // Without this, rows of friends who left would stay in memory, since friend_row adds entries
    // per user and does not drop them itself.
    keep_rows_of(*links);
  }
  if (m.voice_notice()) col.push(toolkit::text(*m.voice_notice()).size(11).color(theme::AMBER));

  toolkit::ContainerStyle frame;
  frame.text_color = theme::TEXT;
  frame.background = theme::PANEL;
  // The border turns red only once the stream is live; while it is starting, the LIVE box already
  // shows but the frame keeps its usual line.
  frame.border = {1, scene.live() ? theme::DANGER.with_alpha(0.45f) : theme::LINE, 10};
  return toolkit::container(col).padding({10, 12}).width(Fill).style(frame);
}

}  // namespace zarnu::ui::voice
