// The main window's event sources: window events, the keyboard and its filters, the tray
// tick while there is a tray, show requests and stop signals, the server link, the voice engine and
// the call tick, the viewers' lines, the update check and download, the kept reports, the
// activity scan and the global keys.
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "app/keys.hpp"
#include "hotkey/subscription.hpp"
#include "net/ws.hpp"
#include "single_instance/single_instance.hpp"
#include "stream/engine/engine.hpp"
#include "voice/engine/engine.hpp"
#include "wake/doorbell.hpp"

namespace zarnu::app {

namespace {

using toolkit::Event;
using toolkit::Status;

constexpr std::chrono::milliseconds TRAY_TICK{250};
constexpr std::chrono::hours UPDATE_CHECK_TICK{6};
constexpr std::chrono::seconds REPORTS_TICK{30};
constexpr std::chrono::seconds ACTIVITY_TICK{10};
constexpr auto LINK_POLL = std::chrono::milliseconds(20);
constexpr std::chrono::seconds CALL_TICK{1};
constexpr std::chrono::milliseconds PLAYBACK_TICK{200};

// Runs the WebSocket session of `server` on this thread and hands its events over until
// the source stops or the session ends.
void run_link(std::string server, platform::Secret token, toolkit::Sender<net::ws::LinkEvent> out) {
  boost::asio::io_context io;
  std::optional<net::ws::LinkStream> stream;
  stream.emplace(io.get_executor(), std::move(server), std::move(token));
  const std::stop_token stop = out.stop_token();
  while (!stop.stop_requested()) {
    io.run_one_for(LINK_POLL);
    while (auto event = stream->try_next())
      if (!out.send(std::move(*event))) return;
    if (io.stopped()) break;  // the session returned (rejected)
  }
  stream.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
}

// Downloads and stages the update on a thread of its own and hands its events over, the
// channel's capacity pacing the download; a stopped source ends the download.
void run_update_download(const update::Manifest& manifest, const update::Options& options,
                         toolkit::Sender<update::DownloadEvent> out) {
  update::DownloadQueue events(update::EVENT_QUEUE_CAPACITY);
  std::thread worker([&] { update::download_and_stage(manifest, events, options); });
  while (auto event = update::next_event(events)) {
    if (!out.send(std::move(*event))) {
      events.close_receiving();
      break;
    }
  }
  worker.join();
}

// Hands over each show request of another launch and each stop signal as it is set, until
// the source stops.
void run_outside_requests(toolkit::Sender<AppMsg::OutsideRequest::Kind> out) {
  using Kind = AppMsg::OutsideRequest::Kind;
  const std::stop_token stop = out.stop_token();
  do {
    if (single_instance::SHOW_REQUESTED.exchange(false) && !out.send(Kind::Show)) return;
    if (STOP_REQUESTED.exchange(false) && !out.send(Kind::Stop)) return;
  } while (wake::REQUESTS.wait(stop));
}

// The link's source key: the server and a digest of the token, never the token.
std::string link_key(const Session& s) {
  return fmt::format("{}#{:016x}", s.server_url, std::hash<std::string_view>{}(s.token.expose()));
}

// The voice engine's source key: the ICE configuration, its TURN credential as a digest.
std::string voice_key(const config::IceConfig& ice) {
  std::string key = fmt::format("voice {} relay={}", fmt::join(ice.stun, ","), ice.force_relay);
  if (ice.turn)
    key += fmt::format(" turn={} user={} #{:016x}", ice.turn->url, ice.turn->username,
                       std::hash<std::string_view>{}(ice.turn->credential.expose()));
  return key;
}

// What the key hook watches: a capture on the settings page, else the push-to-talk key in
// the push modes and the shortcuts while in a voice channel; none when nothing is watched.
std::optional<hotkey::HotkeyCommand> hotkey_watch(const Session& s, const config::Config& cfg) {
  auto capture = hotkey::CaptureState::None;
  if (s.settings.key_capture == CAPTURE_PUSH_TO_TALK)
    capture = hotkey::CaptureState::PushToTalk;
  else if (s.settings.key_capture < config::SHORTCUT_ACTIONS.size())
    capture = hotkey::CaptureState::Shortcut;
  const auto send = cfg.audio.send;
  const bool push_mode =
      send == config::SendMode::PushToTalk || send == config::SendMode::PushToMute;
  hotkey::ShortcutSlots shortcuts{};
  if (!s.call.voice.is_idle())
    for (std::size_t i = 0; i < shortcuts.size(); ++i)
      if (const auto& slot = cfg.shortcuts.slot(config::SHORTCUT_ACTIONS[i]))
        shortcuts[i] = hotkey::to_hotkey(*slot);
  return hotkey::watch_for(capture, push_mode ? cfg.audio.ptt_key : std::nullopt, shortcuts);
}

}  // namespace

Subscription App::subscription() const {
  std::vector<Subscription> subs;
  subs.push_back(Subscription::window_events(
      [](toolkit::WindowId window, const Event& e) -> std::optional<AppMsg> {
        return AppMsg::Window{e, window};
      }));
  if (tray)
    subs.push_back(
        Subscription::every(TRAY_TICK, [](toolkit::Instant) { return AppMsg::TrayTick{}; }));
  subs.push_back(Subscription::channel<AppMsg::OutsideRequest::Kind>(
      "outside requests", 1, run_outside_requests,
      [](AppMsg::OutsideRequest::Kind kind) -> std::optional<AppMsg> {
        return AppMsg::OutsideRequest{kind};
      }));
  // Keys no widget took go to the general key handling.
  subs.push_back(Subscription::keyboard([](const Event& e, Status status) -> std::optional<AppMsg> {
    if (status == Status::Captured || !std::holds_alternative<toolkit::KeyPressed>(e))
      return std::nullopt;
    return AppMsg::Key{e};
  }));
  subs.push_back(Subscription::keyboard(keys::ui_scale_filter));

  const Session* s = session();
  if (s == nullptr) return Subscription::batch(std::move(subs));

  subs.push_back(Subscription::keyboard(keys::sidebar_filter));
  const bool own_profile =
      s->page == Page::Profile && s->profile.profile_user == s->directory.me.id;
  if (s->page == Page::Chat || own_profile)
    subs.push_back(Subscription::keyboard(keys::paste_filter));
  if (s->chat.emoji_picker_open && s->page == Page::Chat)
    subs.push_back(Subscription::keyboard(keys::emoji_esc_filter));
  if (s->chat.edit) subs.push_back(Subscription::keyboard(keys::edit_esc_filter));
  if (s->channels.channel_box) subs.push_back(Subscription::keyboard(keys::channel_box_esc_filter));
  if (s->call.friend_menu.open())
    subs.push_back(Subscription::events(keys::friend_menu_click_filter));

  subs.push_back(Subscription::channel<net::ws::LinkEvent>(
      link_key(*s), net::ws::EVENT_CAPACITY,
      [server = s->server_url, token = s->token](toolkit::Sender<net::ws::LinkEvent> out) {
        run_link(server, token, std::move(out));
      },
      [](net::ws::LinkEvent event) -> std::optional<AppMsg> {
        return AppMsg::Link{std::move(event)};
      }));
  if (!s->call.waits_for_server_ice())
    subs.push_back(Subscription::channel<voice::commands::VoiceFeed>(
        voice_key(s->call.ice_config), voice::engine::WINDOW_SLOTS,
        [ice = s->call.ice_config](toolkit::Sender<voice::commands::VoiceFeed> out) {
          voice::engine::feed_events(
              ice, [&out](voice::commands::VoiceFeed item) { return out.send(std::move(item)); },
              {}, [&out] { return out.stopped(); });
        },
        [](voice::commands::VoiceFeed item) -> std::optional<AppMsg> {
          return AppMsg::Voice{std::move(item)};
        }));
  // The stream engine lives as long as the session; its thread starts with the first run.
  subs.push_back(Subscription::channel<stream::engine::Feed>(
      "stream engine", stream::engine::WINDOW_SLOTS,
      [](toolkit::Sender<stream::engine::Feed> out) {
        stream::engine::spawn(
            [&out](stream::engine::Feed item) { return out.send(std::move(item)); },
            [&out] { return out.stopped(); });
      },
      [](stream::engine::Feed item) -> std::optional<AppMsg> {
        return AppMsg::Stream{std::move(item)};
      }));
  // Each open viewer's lines and the end of its output.
  for (const auto& [streamer, process] : s->streams.viewers)
    subs.push_back(viewer::host::event_subscription<AppMsg>(
        process, [streamer = streamer](viewer::host::ViewerEvent event) -> std::optional<AppMsg> {
          if (auto* line = std::get_if<FromViewer>(&event))
            return AppMsg::Viewer{streamer, std::move(*line)};
          return AppMsg::Viewer{streamer, ViewerEnded{}};
        }));
  if (!s->call.voice.is_idle())
    subs.push_back(
        Subscription::every(CALL_TICK, [](toolkit::Instant) { return AppMsg::CallTick{}; }));
  if (s->voice_note.voice_notes.ticking())
    subs.push_back(Subscription::every(PLAYBACK_TICK,
                                       [](toolkit::Instant) { return AppMsg::PlaybackTick{}; }));
  if (config.error_reports && !s->reports.reports_refused)
    subs.push_back(
        Subscription::every(REPORTS_TICK, [](toolkit::Instant) { return AppMsg::ReportsTick{}; }));
  if (s->profile.activity.active())
    subs.push_back(Subscription::every(ACTIVITY_TICK,
                                       [](toolkit::Instant) { return AppMsg::ActivityTick{}; }));
  if (const auto* down = std::get_if<UpdateState::Downloading>(&update.value))
    subs.push_back(Subscription::channel<update::DownloadEvent>(
        "update download " + down->manifest.version, update::EVENT_QUEUE_CAPACITY,
        [manifest = down->manifest,
         options = services.update_options](toolkit::Sender<update::DownloadEvent> out) {
          run_update_download(manifest, options, std::move(out));
        },
        [](update::DownloadEvent event) -> std::optional<AppMsg> {
          return AppMsg::UpdateProgress{std::move(event)};
        }));
  if (auto watch = hotkey_watch(*s, config))
    subs.push_back(
        hotkey::subscription<AppMsg>(*watch, [](HotkeyEvent event) -> std::optional<AppMsg> {
          if (const auto* ptt = std::get_if<HotkeyEvent::PushToTalk>(&event.value))
            return AppMsg::PushToTalk{ptt->held};
          return AppMsg::Hotkey{std::move(event)};
        }));
  subs.push_back(Subscription::every(UPDATE_CHECK_TICK,
                                     [](toolkit::Instant) { return AppMsg::UpdateCheckTick{}; }));
  return Subscription::batch(std::move(subs));
}

}  // namespace zarnu::app
