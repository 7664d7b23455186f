// The streams' messages: the share picker and going live, watching, the stream engine's
// feed and the viewers' lines; and the session's side of them: the engine's command
// delivery, the viewers it opens and feeds, and the stream model's effects.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <toolkit/window.hpp>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "config/data_dir.hpp"
#include "log/log.hpp"
#include "stream/capture/sources.hpp"
#include "stream/encode/encoders.hpp"

namespace zarnu::app {

namespace {

namespace fx = stream_effect;
namespace from = viewer::host::from_viewer;

// The values are filled in by position, so their order must match Prefs. Settings outside these
// four, such as fullscreen, do not make two results differ.
viewer::host::to_viewer::Prefs prefs_of(const config::ViewerSettings& v) {
  return {v.clamped_delay_ms(), v.wants_auto_delay(), v.show_stats, v.clamped_volume()};
}

// The share picker's sources and the encoder texts, looked up off the main thread.
Task share_sources_task(std::optional<stream::capture::CurrentGame> game) {
  // The closure owns its copy of the game, because it runs off the main thread and must not reach
  // into the session.
  return Task::blocking([game = std::move(game)] {
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    auto sources = stream::capture::list_sources(game, own_pid);
    stream::encode::EncoderTexts encoders = stream::encode::list_encoders();
    return AppMsg::SourcesListed{std::move(sources), std::move(encoders.h264),
                                 std::move(encoders.av1)};
  });
}

// The game the last activity scan found, as the share picker marks its windows.
std::optional<stream::capture::CurrentGame> current_game(
    const std::optional<ActivityDetection>& detection) {
  // No scan yet and a scan that found no game give the same answer.
  if (!detection || !detection->game) return std::nullopt;
  return stream::capture::CurrentGame{detection->game->exe_path, detection->game->pid};
}

// An index rather than an iterator or pointer: the caller moves the list into the picker
// afterwards and uses the index there.
std::optional<std::size_t> first_game(const std::vector<CaptureSource>& sources) {
  const auto it = std::ranges::find_if(sources, &CaptureSource::game);
  if (it == sources.end()) return std::nullopt;
  return static_cast<std::size_t>(it - sources.begin());
}

}  // namespace

// ---- the session's side ----

StreamEffects Session::on_stream_server_msg(const ServerMsg& msg) {
  // The model is handed our own id and the room's members with each message. The effects it
  // returns do nothing until run_stream_effects() gets them.
  return streams.stream.on_server_msg(msg, directory.me.id, call.voice.members());
}

StreamEffects Session::on_stream_event(StreamEvent event, voice::model::Instant now) {
  return streams.stream.on_event(std::move(event), now);
}

// Until the engine has handed over its sender, commands wait in stream_cmd_queue in the order they
// were given. After that they go out at once, and one that cannot be delivered is dropped with a
// notice, not queued again.
void Session::send_stream_cmd(StreamCmd cmd) {
  if (!streams.stream_cmd_tx) {
    streams.stream_cmd_queue.push_back(std::move(cmd));
    return;
  }
  // The command's name only: a Start carries the TURN credential.
  const std::string name(cmd.name());
  // `cmd` is moved away here, which is why its name was copied out first for the log below.
  auto sent = streams.stream_cmd_tx->try_send(std::move(cmd));
  if (sent) return;
  log::error(TARGET, "stream engine command dropped",
             {{"command", name}, {"error", stream_send_error_text(sent.error())}});
  chat.composer_notice = std::string(STREAM_ENGINE_NOT_RESPONDING);
}

void Session::install_stream_sender(std::shared_ptr<StreamCmdSender> sender) {
  // The sender must be in place before the replay, or send_stream_cmd() would put each command
  // back in the queue. The exchange empties the member first, so the loop walks a list of its own.
  streams.stream_cmd_tx = std::move(sender);
  for (StreamCmd& cmd : std::exchange(streams.stream_cmd_queue, {}))
    send_stream_cmd(std::move(cmd));
}

// Carries out the effects in the order the model gave them. The list is taken by value because the
// branches move commands, messages and texts out of it. A viewer that does not start leads to a
// nested call with the effects of its end.
void Session::run_stream_effects(StreamEffects effects) {
  for (StreamEffect& effect : effects) {
    std::visit(
        Overloaded{
            [&](fx::ToServer& e) { apply_voice_outputs({voice::model::send(std::move(e.msg))}); },
            [&](fx::Engine& e) { send_stream_cmd(std::move(e.cmd)); },
            [&](fx::OpenViewer& e) {
              // The settings last passed to sync_viewer_prefs() are used, so a later change is
              // compared with what this viewer was launched with.
              const config::ViewerSettings& v = streams.viewer_prefs_sent;
              // Filled in by position. Without remember_window the viewer gets no place at all,
              // even when viewer_rect holds one from earlier.
              const viewer::host::ViewerLaunch launch{
                  v.remember_window ? streams.viewer_rect : std::nullopt,
                  v.clamped_delay_ms(),
                  v.clamped_volume(),
                  v.fullscreen,
                  v.show_stats,
                  v.wants_auto_delay(),
                  e.no_av1};
              auto started =
                  streams.spawn_viewer(User{e.streamer, e.streamer_name}, e.title,
                                       viewer::host::IceWire::from(call.ice_config), launch);
              if (!started) {
                log::warn(TARGET, "viewer did not start", {{"error", started.error()}});
                chat.composer_notice = "Could not open the viewer: " + started.error();
                // The model asked for this viewer and still counts on it. Telling it that the
                // viewer is gone ends the watch, so a later Watch can try again.
                run_stream_effects(streams.stream.viewer_gone(e.streamer));
                // Leaves only this branch; the loop goes on with the next effect.
                return;
              }
              // A process still held for the same streamer is replaced, so there is one viewer per
              // streamer.
              streams.viewers.insert_or_assign(e.streamer, std::move(*started));
              // A viewer that opened makes the earlier failure notice stale. The prefix check
              // leaves other notices alone, such as "Offline: message not sent."
              if (chat.composer_notice &&
                  chat.composer_notice->starts_with("Could not open the viewer: "))
                chat.composer_notice.reset();
            },
            [&](fx::ToViewer& e) {
              // A message for a streamer whose viewer has already ended is dropped.
              if (auto it = streams.viewers.find(e.user); it != streams.viewers.end())
                it->second.send(e.msg);
            },
            [&](fx::Notice& e) { chat.composer_notice = std::move(e.text); },
        },
        effect.value);
  }
}

void Session::sync_viewer_prefs(const config::ViewerSettings& settings) {
  const auto prefs = prefs_of(settings);
  // Has to be worked out before the next line overwrites the settings it compares with.
  const bool changed = prefs != prefs_of(streams.viewer_prefs_sent);
  // Stored even when the four prefs are equal: fullscreen and remember_window are not part of
  // them, yet the next OpenViewer reads them from here.
  streams.viewer_prefs_sent = settings;
  if (!changed) return;
  for (const auto& [streamer, process] : streams.viewers) process.send({prefs});
}

// ---- the window's messages ----

Task App::on_stream_message(streams::Msg msg) {
  Session* s = session();
  if (s == nullptr) return {};
  const Instant now = services.now();
  // Both ways of opening the picker start the same listing. They differ only in the last flag,
  // which makes SourcesListed go live by itself if it finds a fitting source.
  const auto open_picker = [&](bool shortcut) -> Task {
    // A fresh picker has no sources yet, selects index 0 and is marked as listing, so nothing from
    // an earlier picker carries over.
    s->streams.share_picker = SharePicker{std::nullopt, 0, true, shortcut};
    s->page = Page::SharePicker;
    update_monitor();
    return share_sources_task(current_game(s->profile.detection));
  };
  const auto close_picker = [&]() -> Task {
    // Destroys the sources along with the picker, so a caller that needs one must copy it out
    // first, as GoLive does.
    s->streams.share_picker.reset();
    s->page = Page::Chat;
    return scroll_messages_to_newest();
  };
  return std::visit(
      Overloaded{
          [&](AppMsg::OpenSharePicker&) -> Task { return open_picker(false); },
          [&](AppMsg::StreamShortcut&) -> Task { return open_picker(true); },
          [&](AppMsg::SourcesListed& m) -> Task {
            // A listing that failed names no encoder: what the probe found stays.
            if (!m.h264.empty())
              s->settings.encoder_info = std::pair{std::move(m.h264), std::move(m.av1)};
            // The picker may have been closed while the listing ran. The encoder names above are
            // kept even then; the sources are dropped.
            if (!s->streams.share_picker) return {};
            SharePicker& picker = *s->streams.share_picker;
            // The indices are found before m.sources is moved into the picker below.
            const std::optional<std::size_t> game = first_game(m.sources);
            std::optional<std::size_t> remembered;
            if (config.stream.last_source)
              remembered = stream::capture::find_remembered(m.sources, *config.stream.last_source);
            // A detected game comes first, then the source used last time, then the first in the
            // list. With a game at 2 and a remembered source at 1 the choice is 2; without the
            // game it is 1, and without either it is 0. For an empty list 0 is out of range, which
            // GoLive checks for.
            picker.selected = game ? *game : remembered.value_or(0);
            picker.listing = false;
            picker.sources = std::move(m.sources);
            // The flag is cleared as it is read, so a further listing for this picker cannot start
            // a stream again.
            if (!std::exchange(picker.go_live_when_listed, false)) return {};
            // The shortcut does not accept the fallback to index 0: it goes live only with a game
            // or a remembered source, so an arbitrary first source is never shared unasked.
            if (const auto pick = game ? game : remembered) {
              picker.selected = *pick;
              log::info(TARGET, "stream shortcut: going live",
                        {{"source", (*picker.sources)[*pick].title},
                         {"detected", game ? "true" : "false"}});
              // Sent as a message of its own, so the shortcut passes the same checks as any other
              // GoLive.
              return Task::blocking([] { return AppMsg::GoLive{}; });
            }
            log::info(TARGET, "stream shortcut: no game and no remembered source; the picker opens",
                      {{"listed", std::to_string(picker.sources->size())}});
            // The shortcut may have been pressed while the window was hidden or minimized, and now
            // the user has to choose, so the window is brought up.
            hidden_to_tray = false;
            return window_task([](toolkit::WindowId id) {
              return Task::batch(
                  {toolkit::window::set_mode<AppMsg>(id, toolkit::WindowMode::Windowed),
                   toolkit::window::minimize<AppMsg>(id, false),
                   toolkit::window::present<AppMsg>(id)});
            });
          },
          [&](AppMsg::SourcePicked& m) -> Task {
            // A pick can arrive before the sources are in or with an index from an older list; it
            // is then ignored and the selection stays.
            if (s->streams.share_picker && s->streams.share_picker->sources &&
                m.index < s->streams.share_picker->sources->size())
              s->streams.share_picker->selected = m.index;
            return {};
          },
          [&](AppMsg::GoLive&) -> Task {
            // The call may have ended while the picker was open, so this is asked at the moment of
            // going live.
            if (s->call.voice.is_idle()) {
              s->chat.composer_notice = "Join a voice room first.";
              return close_picker();
            }
            // The listing still runs or found nothing. The picker stays open, unlike in the case
            // above.
            if (!s->streams.share_picker || !s->streams.share_picker->sources ||
                s->streams.share_picker->selected >= s->streams.share_picker->sources->size())
              return {};
            // A copy, since close_picker() on the next line destroys the list it comes from.
            CaptureSource source =
                (*s->streams.share_picker->sources)[s->streams.share_picker->selected];
            Task snap = close_picker();
            // The source is remembered and its title read before it is moved into start() below.
            config.stream.last_source = stream::capture::from_source(source);
            config::Config::save(config, *services.store);
            std::string title = activity::clean_title(source.title);
            const config::StreamSettings& settings = config.stream;
            s->run_stream_effects(s->streams.stream.start(
                {std::move(title), std::move(source), s->call.ice_config, s->directory.me.id,
                 settings.encoder_target(), settings.game_audio, settings.boost, settings.codec}));
            // The scroll task made when the picker closed; the stream's own effects have already
            // been run above.
            return snap;
          },
          [&](AppMsg::SharePickerClosed&) -> Task { return close_picker(); },
          [&](AppMsg::StopStreaming&) -> Task {
            s->run_stream_effects(s->streams.stream.stop());
            return {};
          },
          [&](AppMsg::Watch& m) -> Task {
            const net::proto::LiveStream* live = s->streams.stream.live_stream_of(m.user);
            // The stream may have ended between the list being drawn and the click.
            if (live == nullptr) return {};
            // channel() is empty outside a call and then never equals the stream's channel, so
            // being in no room is refused just like being in another one.
            if (s->call.voice.channel() != live->channel_id) {
              s->chat.composer_notice = "Join their voice room to watch.";
              return {};
            }
            // Copied because `live` points into the stream model, which watch() is about to
            // change.
            const std::string title = live->title;
            s->run_stream_effects(
                s->streams.stream.watch(User{m.user, s->user_name(m.user)}, title));
            return {};
          },
          [&](AppMsg::StopWatching& m) -> Task {
            // Run while the process is still in the map: a ToViewer effect would find no one to
            // send to after the erase below.
            s->run_stream_effects(s->streams.stream.stop_watching(m.user));
            if (auto it = s->streams.viewers.find(m.user); it != s->streams.viewers.end()) {
              it->second.reap();
              // Letting go of the viewer drops what would have told of its end: the watch
              // ends here, or Watch would never open a viewer for this stream again.
              s->streams.viewers.erase(it);
              s->run_stream_effects(s->streams.stream.viewer_gone(m.user));
            }
            return {};
          },
      },
      msg.value);
}

Task App::on_stream_feed(AppMsg::Stream m) {
  Session* s = session();
  if (s == nullptr) return {};
  const Instant now = services.now();
  return std::visit(
      Overloaded{
          [&](StreamCommandSender& handed) -> Task {
            s->install_stream_sender(std::move(handed.sender));
            return {};
          },
          [&](StreamEvent& event) -> Task {
            log::debug(TARGET, "stream engine", {{"event", std::string(event.name())}});
            // Both texts are copied out before the event is moved into the model at
            // on_stream_event(). An event holds one kind, so at most one of the two is set.
            std::optional<std::string> failed;
            std::optional<std::string> drop_report;
            if (const auto* f = std::get_if<stream_event::Failed>(&event.value)) failed = f->text;
            if (const auto* d = std::get_if<stream_event::DropReport>(&event.value))
              drop_report = d->text;
            s->run_stream_effects(s->on_stream_event(std::move(event), now));
            // The model has dealt with the failure by now; what is left is the report. A failure
            // is reported directly, whereas the drop report below goes through
            // send_summary_report() and counts against the daily limit.
            if (failed)
              return report_task_of(s->send_error_report("stream", "stream failed: " + *failed));
            if (drop_report)
              return send_summary_report(
                  *this, "stream",
                  with_game_line(*drop_report,
                                 s->profile.detection ? s->profile.detection->name : std::nullopt));
            return {};
          },
      },
      m.item);
}

Task App::on_viewer(AppMsg::Viewer m) {
  Session* s = session();
  if (s == nullptr) return {};
  return std::visit(Overloaded{
                        [&](ViewerEnded&) -> Task {
                          // Erased before the model is told, so the effects of viewer_gone()
                          // cannot write to a process that has ended.
                          s->streams.viewers.erase(m.streamer);
                          // The place the viewer reported while open wins over the file's.
                          if (const auto dir = config::data_dir()) {
                            const config::Config on_disk =
                                config::Config::load_from(*dir / "config.json", *services.store);
                            // While the viewer is open its place changes only in memory, see
                            // on_viewer_line(). It is written here, once, and only if the file has
                            // a different one.
                            if (on_disk.stream.viewer_window != config.stream.viewer_window)
                              config::Config::save(config, *services.store);
                          }
                          s->run_stream_effects(s->streams.stream.viewer_gone(m.streamer));
                          return {};
                        },
                        [&](FromViewer& line) -> Task { return on_viewer_line(m.streamer, line); },
                    },
                    m.item);
}

// The window keeps the viewer's place and volume and sends its reports; the stream model
// takes the rest.
Task App::on_viewer_line(UserId streamer, const FromViewer& line) {
  Session* s = session();
  if (s == nullptr) return {};
  const auto to_model = [&]() -> Task {
    s->run_stream_effects(s->streams.stream.on_viewer_event(streamer, line));
    return {};
  };
  return std::visit(Overloaded{
                        [&](const from::Report& report) -> Task {
                          // Reports stop here; the stream model does not see them.
                          return send_summary_report(*this, "viewer", report.message);
                        },
                        [&](const from::Window& window) -> Task {
                          // With remember_window off the place is not kept, but the model still
                          // gets the line.
                          if (config.stream.viewer.remember_window) {
                            config.stream.viewer_window = window.rect;
                            // The next viewer opened in this session starts from viewer_rect,
                            // while the config's copy is what gets saved.
                            s->streams.viewer_rect = window.rect;
                          }
                          return to_model();
                        },
                        [&](const from::Volume& volume) -> Task {
                          // NaN would pass through the clamp unchanged and, being unequal to
                          // everything, would be saved on each report.
                          if (std::isfinite(volume.volume)) {
                            // A reported 2.5 is kept as 2.0.
                            const float v = std::clamp(volume.volume, 0.0f, 2.0f);
                            if (v != config.stream.viewer.volume) {
                              config.stream.viewer.volume = v;
                              // Recorded as already sent: otherwise sync_viewer_prefs() would take
                              // the viewer's own volume for a change and send it back to the
                              // viewers.
                              s->streams.viewer_prefs_sent.volume = v;
                              config::Config::save(config, *services.store);
                            }
                          }
                          return to_model();
                        },
                        [&](const from::Answer&) -> Task { return to_model(); },
                        [&](const from::Ice&) -> Task { return to_model(); },
                        [&](const from::Status&) -> Task { return to_model(); },
                        [&](const from::Closed&) -> Task { return to_model(); },
                    },
                    line.value);
}

}  // namespace zarnu::app
