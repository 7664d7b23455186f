// Boot, the update entry with its post-step, the dispatch over `AppMsg` and the title.
#include "app/app.hpp"
#include "app/handlers.hpp"
#include "app/settings/effects.hpp"
#include "app/tasks.hpp"
#include "emoji/emoji.hpp"

#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include <toolkit/window.hpp>

#include "app/ui_scale.hpp"
#include "config/data_dir.hpp"
#include "config/session_token.hpp"
#include "log/log.hpp"
#include "logring/pending_reports.hpp"
#include "logring/reports.hpp"
#include "sysinfo/sysinfo.hpp"
#include "ui/theme/theme.hpp"

extern char** environ;

namespace zarnu::app {

std::expected<void, std::string> xdg_open(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // xdg-open returns once it handed the link over; reap it off the UI thread.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

namespace {

std::optional<std::filesystem::path> config_file() {
  if (auto dir = config::data_dir()) return *dir / "config.json";
  return std::nullopt;
}

config::Config load_settings(platform::credentials::Store& store) {
  if (auto file = config_file()) return config::Config::load_from(*file, store);
  return config::Config{};
}

CueSnapshot snapshot_of(const Session& session) {
  CueSnapshot s;
  const voice::model::VoiceModel& call = session.call.voice;
  s.in_room = !call.is_idle();
  if (s.in_room) s.room = call.channel();
  s.joined = call.in_call();
  if (s.joined) {
    s.members.insert(call.members().begin(), call.members().end());
    if (const auto* in_call = std::get_if<voice::model::state::InCall>(&call.state()))
      for (const auto& [user, link] : in_call->links)
        if (link.connected()) s.links_up.insert(user);
  }
  s.muted = call.audio().muted;
  s.deafened = call.audio().deafened;
  const config::SendMode send = call.audio().send;
  s.ptt_active = s.in_room && call.push_held() && call.push_hook_live() &&
                 (send == config::SendMode::PushToTalk || send == config::SendMode::PushToMute);
  // Only the room's friends go live with a cue; the lookups keep a frame's cost apart
  // from the number of streams the server announced.
  for (UserId member : s.members)
    if (member != session.directory.me.id)
      if (const auto* live = session.streams.stream.live_stream_of(member);
          live != nullptr && live->channel_id == s.room)
        s.streamers.insert(member);
  return s;
}

}  // namespace

// ---- services ----------------------------------------------------------------------

Services Services::system() {
  Services s;
  s.store = &platform::credentials::system_store();
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.make_tray = [](bool close_to_tray) { return tray::Tray::create(close_to_tray); };
  s.open_link = xdg_open;
  s.keep_awake_backend = platform::keep_awake::system;
  return s;
}

// ---- event sounds ------------------------------------------------------------------

bool cue_switch_on(const config::CueSwitches& s, audio::pipeline::Cue cue) {
  using audio::pipeline::Cue;
  switch (cue) {
    case Cue::Joined:
    case Cue::Left:
      return s.my_joins;
    case Cue::FriendJoined:
    case Cue::FriendLeft:
      return s.friend_joins;
    case Cue::FriendLive:
      return s.friend_live;
    case Cue::Muted:
    case Cue::Unmuted:
      return s.mute;
    case Cue::Deafened:
    case Cue::Undeafened:
      return s.deafen;
    case Cue::PttOn:
    case Cue::PttOff:
      return s.push_to_talk;
    case Cue::Message:
      return s.messages;
    case Cue::Disconnected:
    case Cue::Reconnected:
      return s.connection;
    case Cue::LinkUp:
    case Cue::LinkLost:
      return s.links;
  }
  return false;
}

std::vector<audio::pipeline::Cue> cues_between(const std::optional<CueSnapshot>& before,
                                               const CueSnapshot& now) {
  using audio::pipeline::Cue;
  std::vector<Cue> cues;
  if (!before) return cues;
  const CueSnapshot& was = *before;
  if (was.in_room && !now.in_room) cues.push_back(Cue::Left);
  if (now.in_room && (!was.in_room || was.room != now.room)) cues.push_back(Cue::Joined);
  const bool same_room = was.in_room == now.in_room && was.room == now.room;
  if (same_room && was.joined && now.joined) {
    const auto any_new = [](const std::set<UserId>& a, const std::set<UserId>& b) {
      return std::any_of(a.begin(), a.end(), [&](UserId u) { return !b.contains(u); });
    };
    if (any_new(now.members, was.members)) cues.push_back(Cue::FriendJoined);
    if (any_new(was.members, now.members)) cues.push_back(Cue::FriendLeft);
    if (any_new(now.streamers, was.streamers)) cues.push_back(Cue::FriendLive);
    if (std::any_of(now.links_up.begin(), now.links_up.end(),
                    [&](UserId u) { return !was.links_up.contains(u) && now.members.contains(u); }))
      cues.push_back(Cue::LinkUp);
    if (std::any_of(was.links_up.begin(), was.links_up.end(),
                    [&](UserId u) { return !now.links_up.contains(u) && now.members.contains(u); }))
      cues.push_back(Cue::LinkLost);
  }
  if (was.muted != now.muted) cues.push_back(now.muted ? Cue::Muted : Cue::Unmuted);
  if (was.deafened != now.deafened) cues.push_back(now.deafened ? Cue::Deafened : Cue::Undeafened);
  if (was.ptt_active != now.ptt_active) cues.push_back(now.ptt_active ? Cue::PttOn : Cue::PttOff);
  return cues;
}

// ---- boot --------------------------------------------------------------------------

std::pair<App, Task> App::create(Services services) {
  App app;
  app.services = std::move(services);
  platform::credentials::Store& store = *app.services.store;

  // 1-2: the settings and their scale.
  config::Config settings = load_settings(store);
  log::info(TARGET, "ui scale", {{"ui_scale", ui_scale::percent_text(settings.ui_scale)}});

  // 3: the theme.
  app.theme = ui::theme::theme();

  // 4: the version seen before this start.
  bool changed = false;
  if (!settings.last_seen_version.empty()) {
    app.previous_version = settings.last_seen_version;
    changed = settings.last_seen_version != VERSION;
  } else {
    changed = true;
    app.previous_version = settings.username.empty() ? "" : "0.4.0";
  }
  if (settings.last_seen_version != VERSION) {
    settings.last_seen_version = std::string(VERSION);
    config::Config::save(settings, store);
  }

  // 5: resume the stored session, or the login form.
  bool resumed = false;
  if (!settings.username.empty()) {
    if (auto token = config::load_session_token(store, settings.server, settings.username)) {
      log::info(TARGET, "resuming session",
                {{"user", settings.username}, {"server", settings.server}});
      auto session = std::make_unique<Session>(Session::start(
          settings, settings.server, std::move(*token), User{UserId{0}, settings.username}));
      if (changed) session->page = Page::WhatsNew;
      app.screen = SessionScreen{std::move(session)};
      resumed = true;
    }
  }
  if (!resumed) {
    LoginForm form;
    form.server = settings.server;
    form.username = settings.username;
    app.screen = LoginScreen{std::move(form)};
  }

  // 6: the tray icon.
  if (app.services.make_tray) {
    auto made = app.services.make_tray(settings.close_to_tray);
    if (made) {
      app.tray.emplace(std::move(*made));
    } else {
      log::warn(TARGET, "no tray icon; the close button quits", {{"error", made.error()}});
    }
  }

  // 7-8.
  app.config = std::move(settings);
  app.rejoin_note = update::take_rejoin_note();
  app.whats_new = changelog::entries();
  app.keep_awake = viewer::awake::KeepAwake(
      "in a voice call", viewer::awake::disabled(),
      app.services.keep_awake_backend ? app.services.keep_awake_backend() : nullptr);
  app.update = UpdateState{};
  app.show_whats_new_after_login = changed && !resumed;

  // 9: the start-up tasks.
  std::vector<Task> tasks;
  tasks.push_back(toolkit::window::latest<AppMsg>(
      [](const std::optional<toolkit::WindowId>& id) { return AppMsg::WindowFound{id}; }));
  tasks.push_back(Task::blocking([] {
    return AppMsg::SystemInfo{sysinfo::os_version(), sysinfo::gpu_name()};
  }));
  if (resumed) tasks.push_back(app.check_for_update(false));
  return {std::move(app), Task::batch(std::move(tasks))};
}

// ---- update ------------------------------------------------------------------------

Session* App::session() {
  auto* s = std::get_if<SessionScreen>(&screen);
  return s ? s->session.get() : nullptr;
}
const Session* App::session() const {
  const auto* s = std::get_if<SessionScreen>(&screen);
  return s ? s->session.get() : nullptr;
}
App::SessionScreen* App::session_screen() {
  return std::get_if<SessionScreen>(&screen);
}
LoginForm* App::login_form() {
  auto* l = std::get_if<LoginScreen>(&screen);
  return l ? &l->form : nullptr;
}

Task App::update_with(AppMsg msg) {
  Task handled = handle(std::move(msg));
  Task after = post_step();
  if (handled.is_unchanged() && after.empty()) return handled;
  return Task::batch({std::move(handled), std::move(after)});
}

Task App::handle(AppMsg msg) {
  return dispatch(std::move(msg));
}

Task App::post_step() {
  SessionScreen* current = session_screen();
  Session* s = current ? current->session.get() : nullptr;
  // 1: keep-awake while in a call, when asked for.
  keep_awake.set(s != nullptr && config.keep_awake_in_call && !s->call.voice.is_idle());
  if (s == nullptr) return {};

  // 2: event sounds from the change of the snapshot.
  CueSnapshot now = snapshot_of(*s);
  const std::vector<audio::pipeline::Cue> cues = cues_between(current->cue_snapshot, now);
  current->cue_snapshot = std::move(now);
  for (audio::pipeline::Cue cue : cues)
    if (cue_switch_on(config.audio.cue_switches, cue))
      s->send_voice_cmd(voice::commands::cmd::PlayCue{static_cast<std::uint8_t>(cue)});

  // 3: the summary of a call that ended.
  return file_call_summary();
}

std::string App::title() const {
  const Session* s = session();
  if (s == nullptr) return "Zarnu";
  const std::uint32_t unread = s->directory.total_unread();
  if (unread == 0) return "Zarnu";
  return "(" + std::to_string(unread) + ") Zarnu";
}

Task App::window_task(const std::function<Task(toolkit::WindowId)>& make) const {
  if (!window_id) return {};
  return make(*window_id);
}

// ---- dispatch ----------------------------------------------------------------------

Task App::dispatch(AppMsg msg) {
  return std::visit(
      Overloaded{
          [&](login::Msg m) -> Task { return on_login(std::move(m)); },
          [&](chat::Msg m) -> Task { return on_chat(std::move(m)); },
          [&](channels::Msg m) -> Task { return on_channels(std::move(m)); },
          [&](pictures::Msg m) -> Task { return on_pictures(std::move(m)); },
          [&](voice_note::Msg m) -> Task { return on_voice_note_message(std::move(m)); },
          [&](call::Msg m) -> Task { return on_voice_message(std::move(m)); },
          [&](streams::Msg m) -> Task { return on_stream_message(std::move(m)); },
          [&](settings::Msg m) -> Task { return on_settings(std::move(m)); },
          [&](profile::Msg m) -> Task { return on_profile_message(std::move(m)); },
          [&](feedback::Msg m) -> Task { return on_feedback_message(std::move(m)); },
          [&](reports::Msg m) -> Task { return on_reports(std::move(m)); },
          [&](updater::Msg m) -> Task { return on_updater(std::move(m)); },
          [&](window::Msg m) -> Task { return on_window(std::move(m)); },
          [&](pages::Msg m) -> Task { return on_pages(std::move(m)); },
          [&](AppMsg::Link m) -> Task { return on_link_event(std::move(m.event)); },
          [&](AppMsg::Voice m) -> Task { return on_voice_event(std::move(m.feed)); },
          [&](AppMsg::Stream m) -> Task { return on_stream_feed(std::move(m)); },
          [&](AppMsg::Viewer m) -> Task { return on_viewer(std::move(m)); },
      },
      std::move(msg.value));
}

// ---- settings ----------------------------------------------------------------------

Task App::on_setting_changed(SettingChange change) {
  Session* s = session();
  if (s == nullptr) return {};
  const bool send_mode_change = std::holds_alternative<SettingChange::SendMode>(change.kind);
  const bool shortcut_change = std::holds_alternative<SettingChange::Shortcut>(change.kind);
  settings::SettingEffects fx = settings::push_to_engine(config, s->call.voice, change);
  std::vector<Task> tasks;

  if (fx.error_reports) {
    logring::set_reports_enabled(*fx.error_reports);
    if (!*fx.error_reports)
      if (const auto folder = logring::reports_dir()) logring::delete_pending_reports(*folder);
  }
  if (shortcut_change) s->settings.shortcut_notice = fx.notice;
  // Open viewers follow these.
  if (config.stream.viewer != s->streams.viewer_prefs_sent)
    s->sync_viewer_prefs(config.stream.viewer);
  s->apply_voice_outputs(std::move(fx.commands));
  if (send_mode_change) {
    s->settings.key_hook_text.reset();
    const config::SendMode mode = s->call.voice.audio().send;
    const bool push = mode == config::SendMode::PushToTalk || mode == config::SendMode::PushToMute;
    s->settings.key_capture =
        push && !s->call.voice.audio().ptt_key ? CAPTURE_PUSH_TO_TALK : CAPTURE_NONE;
  }
  if (fx.engine_values) {
    s->call.device_choice = config.audio.engine_settings();
    if (fx.reopen_audio && s->call.monitor_on)
      s->send_voice_cmd(voice::commands::cmd::Monitor{s->call.device_choice});
    else if (fx.reopen_audio && !s->call.voice.is_idle())
      s->send_voice_cmd(voice::commands::cmd::SwitchDevices{s->call.device_choice});
  }
  if (fx.ice_changed) {
    s->call.ice_settings = config.ice;
    s->call.ice_refresh_pending = true;
    if (s->call.voice.is_idle()) refresh_ice(*s);
  }
  if (fx.close_to_tray && tray) tray->set_close_to_tray(*fx.close_to_tray);
  if (fx.share_activity) {
    s->send_activity(s->profile.activity.set_sharing(*fx.share_activity, services.now()));
    if (*fx.share_activity && s->profile.activity.active())
      tasks.push_back(activity_scan_task(s->profile.detection));
  }
  if (fx.debug_mode) {
    s->call.debug_mode = config.audio.debug_mode;
    s->send_voice_cmd(
        voice::commands::cmd::SetAudioDebug{std::nullopt, config.audio.debug_mode, true});
  }
  // Stream quality, game audio, codec and boost reach a stream of ours that runs or starts;
  // the next stream starts from the stored settings.
  if (fx.quality) s->run_stream_effects(s->streams.stream.quality_cmd(*fx.quality));
  if (fx.game_audio) s->run_stream_effects(s->streams.stream.game_audio_cmd(*fx.game_audio));
  if (fx.codec) s->run_stream_effects(s->streams.stream.codec_cmd(*fx.codec));
  if (fx.boost) s->run_stream_effects(s->streams.stream.boost_cmd(*fx.boost));
  if (fx.scale_changed) tasks.push_back(apply_window_minimum());
  if (fx.save) config::Config::save(config, *services.store);
  return Task::batch(std::move(tasks));
}

// The ICE configuration from the user's entries when there are any; otherwise the
// server's servers stay and only the relay-only flag follows the settings.
void App::refresh_ice(Session& s) {
  s.call.ice_refresh_pending = false;
  if (!s.call.ice_settings.stun.empty() || s.call.ice_settings.turn_url) {
    s.use_ice_config(config::ice_servers(s.call.ice_settings));
  } else {
    config::IceConfig ice = s.call.ice_config;
    ice.force_relay = config::force_relay(s.call.ice_settings);
    s.use_ice_config(std::move(ice));
  }
}

// The kept reports go out one pass at a time, while reports are on, the server has not
// refused them and the link is up.
Task App::on_reports_tick() {
  Session* s = session();
  if (s == nullptr || !config.error_reports || s->reports.reports_refused ||
      s->reports.reports_uploading || !s->link_up())
    return {};
  const auto folder = logring::reports_dir();
  if (!folder) return {};
  s->reports.reports_uploading = true;
  return Task::blocking([folder = *folder, server = s->server_url, api = s->api, token = s->token] {
    return AppMsg::ErrorReportsSent{kept_reports_task(folder, server, api, token)};
  });
}

Task focus_composer() {
  return Task::batch(
      {Task::focus(std::string(COMPOSER_ID)), Task::move_cursor_to_end(std::string(COMPOSER_ID))});
}

Task scroll_messages_to_newest() {
  return Task::scroll_to(std::string(MESSAGES_ID), toolkit::Vector{0, 0});
}

// The error reports and the system they name.
Task App::on_reports(reports::Msg msg) {
  return std::visit(
      Overloaded{
          [&](AppMsg::SystemInfo m) -> Task {
            logring::set_report_system(m.os, m.gpu);
            return {};
          },
          [&](AppMsg::ReportsTick) -> Task { return on_reports_tick(); },
          [&](AppMsg::ErrorReportsSent m) -> Task {
            Session* s = session();
            if (s != nullptr) s->reports.reports_uploading = false;
            if (std::holds_alternative<ReportOutcome::Unsupported>(m.outcome.value)) {
              log::info(TARGET, "the server takes no error reports yet; kept for later");
              if (s != nullptr) s->reports.reports_refused = true;
            } else if (const auto sent = std::get<ReportOutcome::Sent>(m.outcome.value).count) {
              log::info(TARGET, "error reports sent", {{"sent", std::to_string(sent)}});
            }
            return {};
          },
      },
      std::move(msg.value));
}

}  // namespace zarnu::app
