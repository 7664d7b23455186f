// The call's messages: joining and leaving, the audio controls, the friend menu, "I hear
// echo", the call tick, the voice engine's feed, the link notes and the call summary.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "app/tasks.hpp"
#include "audio/debugtap.hpp"
#include "config/daily_quota.hpp"
#include "log/log.hpp"

namespace zarnu::app {

namespace {

namespace cmd = voice::commands::cmd;
namespace event = voice::commands::event;
namespace note = voice::model::note;
using voice::model::CallSummary;
using voice::model::FinishedSummary;

// Spent when a finished debug recording is about to be uploaded, see AudioDebugWritten below.
constexpr std::uint32_t DEBUG_UPLOADS_A_DAY = 5;
// One allowance for all callers of send_summary_report(): stream, viewer, voice link and call
// reports draw on the same three.
constexpr std::uint32_t SUMMARIES_A_DAY = 3;

// Whole days since 1970-01-01 UTC.
std::string today() {
  // The number serves as the day's key for the quotas, so they renew at midnight UTC, not at local
  // midnight. Any time on 2 January 1970 gives "1".
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return std::to_string(days.time_since_epoch().count());
}

// Ids 3 and 17 give "3,17"; an empty list gives an empty text.
std::string ids_text(const std::vector<UserId>& ids) {
  std::vector<std::int64_t> values;
  for (const UserId id : ids) values.push_back(id.value);
  return fmt::format("{}", fmt::join(values, ","));
}

// One decimal: 12.34 gives "12.3".
std::string secs(double s) {
  return fmt::format("{:.1f}", s);
}

std::string summary_text(const Session& s, const FinishedSummary& f) {
  const auto whole = [](voice::model::Duration d) {
    // Fractions are cut off, not rounded: 59.9 seconds are shown as 59.
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  std::string out =
      fmt::format("call {} s, {}\n", whole(f.length),
                  f.friends.size() == 1 ? std::string("1 friend")
                                        : fmt::format("{} friends", f.friends.size()));
  for (const auto& p : f.friends) {
    // The share is taken of all packets that should have come: 950 received and 50 lost make 5.0
    // %. A friend from whom nothing was expected gets 0.0 instead of a division by zero.
    const std::uint64_t all = p.received + p.lost;
    const double share = all == 0 ? 0.0 : double(p.lost) / double(all) * 100.0;
    // The arguments are matched to the text by position only, so a value added or moved in one has
    // to be added or moved in the other.
    out += fmt::format(
        "  {}: received {}, lost {} ({:.1f} %), concealed {} ({} rebuilt from FEC), {} from RED "
        "copies, {} missing in speech, late {}, buffer {} ms, drops {}, {}\n",
        s.user_name(p.user), p.received, p.lost, share, p.concealed, p.fec, p.from_red,
        p.missing_in_speech, p.late, p.buffer_ms, p.drops, p.route);
  }
  out += fmt::format("  devices: {}; sent {:.1f} kbps\n", voice::model::audio_stats_text(f.audio),
                     CallSummary::sent_kbps(f));
  // The lines on reopened devices and dropped connections appear only when there is something to
  // count, which keeps the summary of a quiet call short.
  if (f.devices_reopened > 0)
    out += fmt::format("  devices reopened {}\n", voice::model::count_text(f.devices_reopened));
  if (f.our_drops > 0)
    out += fmt::format("  our connection dropped {}\n", voice::model::count_text(f.our_drops));
  // The canceller's figure is optional; without one it is called idle.
  out += fmt::format("  echo: heard our speakers for {} s, canceller {}\n", whole(f.echo_heard),
                     f.max_echo_reduction_db
                         ? fmt::format("took out up to {:.0f} dB", *f.max_echo_reduction_db)
                         : std::string("idle"));
  out += fmt::format("  detectors: {}\n", CallSummary::detector_line(f));
  const auto flagged =
      CallSummary::flagged_lines(f, [&](UserId user) { return s.user_name(user); });
  if (!flagged.empty()) out += fmt::format("  flagged: {}\n", fmt::join(flagged, "; "));
  return out;
}

// "voice link with …; this PC: …" and the note's details.
std::string link_report_text(const Session& s, UserId user, const std::string& details) {
  // Stays 0 unless the call is in the InCall state, as only that state has links to count.
  std::size_t friends = 0;
  if (const auto* call = std::get_if<voice::model::state::InCall>(&s.call.voice.state()))
    friends = call->links.size();
  std::string ours = "not streaming";
  // Reads like "streaming 1920x1080@60 at 6000 kbps". Until the first statistics are in, the rate
  // is given as 0.
  if (const auto& mine = s.streams.stream.mine())
    ours = fmt::format("streaming {}x{}@{} at {} kbps", mine->width, mine->height, mine->fps,
                       mine->stats_present ? mine->stats_kbps : 0);
  std::vector<std::string> watched;
  for (const auto& [streamer, watch] : s.streams.stream.watches())
    watched.push_back(s.user_name(streamer));
  return fmt::format(
      "voice link with {}; this PC: {}, {}, friends in the call: {}; {} {}\n{}", s.user_name(user),
      ours,
      watched.empty() ? std::string("watching nothing")
                      : fmt::format("watching {}", fmt::join(watched, ", ")),
      friends,
      s.streams.stream.is_watching(user) ? "we watch their stream" : "we do not watch them",
      s.streams.stream.live.contains(user) ? "and they stream" : "and they do not stream", details);
}

}  // namespace

// Turns one note into a log line or a report. Losing a link and getting it back are only logged; a
// Report is appended to `reports`, and sending it is left to the caller.
void describe_link_event(const Session& s, UserId user, const voice::model::LinkNote& link_note,
                         std::vector<std::string>& reports) {
  const std::string who = std::to_string(user.value);
  std::visit(
      Overloaded{
          [&](const note::Dropped& d) {
            log::warn(TARGET,
                      fmt::format("voice link lost: {}; {}", voice::model::trouble_text(d.trouble),
                                  d.text),
                      {{"user", who}, {"why", voice::model::trouble_code(d.trouble)}});
          },
          [&](const note::Back& b) {
            std::string how;
            if (b.recovery != voice::model::Recovery::None)
              how = fmt::format(" ({} took {} s)",
                                b.recovery == voice::model::Recovery::IceRestart ? "ICE restart"
                                                                                 : "new connection",
                                secs(b.recovery_secs));
            // `how` is empty when the link came back without help. Otherwise the line reads like
            // "voice link back after 4.2 s (ICE restart took 1.5 s)".
            log::info(TARGET, fmt::format("voice link back after {} s{}", secs(b.down_secs), how),
                      {{"user", who}, {"why", voice::model::trouble_code(b.trouble)}});
          },
          [&](const note::Report& r) { reports.push_back(link_report_text(s, user, r.text)); },
      },
      link_note);
}

Task send_summary_report(App& app, std::string_view context, std::string text) {
  Session* s = app.session();
  // Asked before the quota, so that a report which may not be sent does not use up one of the
  // day's.
  if (s == nullptr || !logring::report_context().reports_enabled || s->reports.reports_refused)
    return {};
  // Asking also takes one from the day's allowance, so this must be called once per report and
  // only when it is really going out.
  if (!config::take_daily_quota(app.config.stream_reports_today, today(), SUMMARIES_A_DAY)) {
    log::info(TARGET, "stream report not sent: today's are used up", {{"context", context}});
    return {};
  }
  // Saved right away, or a restart would forget how many were sent today.
  config::Config::save(app.config, *app.services.store);
  return report_task_of(s->send_error_report(context, text, logring::summary_report));
}

Task report_voice_links(App& app, std::vector<std::string> texts) {
  std::vector<Task> tasks;
  // Each text is a report of its own and takes its own share of the quota. With four texts and a
  // fresh day the first three go out and the fourth is only noted in the log.
  for (std::string& text : texts)
    tasks.push_back(send_summary_report(app, "voice-link", std::move(text)));
  return Task::batch(std::move(tasks));
}

// Takes the notes the call model has gathered and logs or reports them. Call it after anything
// that may add notes: a tick, leaving, or an engine event.
Task App::drain_link_notes() {
  Session* s = session();
  if (s == nullptr) return {};
  std::vector<std::string> reports;
  for (const auto& [user, link_note] : s->call.voice.take_link_notes())
    describe_link_event(*s, user, link_note, reports);
  return report_voice_links(*this, std::move(reports));
}

Task App::file_call_summary() {
  Session* s = session();
  if (s == nullptr) return {};
  // Nothing to do unless a call has ended since the last time this was asked.
  const auto finished = s->call.voice.take_finished_summary();
  if (!finished) return {};
  const std::string text = summary_text(*s, *finished);
  // The summary is always written to the log, but it is sent as a report only if the call had
  // trouble.
  const bool file = CallSummary::has_trouble(*finished);
  log::info(TARGET, "call summary:\n" + text, {{"file", file ? "true" : "false"}});
  if (!file) return {};
  return send_summary_report(*this, "voice-call", text);
}

Task App::on_echo_heard() {
  Session* s = session();
  // Without a call there are no friends who could be heard as an echo.
  if (s == nullptr || s->call.voice.is_idle()) return {};
  log::info(TARGET, "I hear echo", {{"debug_on", config.audio.debug_mode ? "true" : "false"}});
  std::optional<std::string> refused;
  if (s->server_debug_audio)
    refused = offer(*s, net::proto::ClientMsg{net::proto::client::EchoHeard{}});
  // Our own recording depends only on our debug mode; it is asked for even if the message to the
  // friends was refused.
  if (config.audio.debug_mode)
    s->send_voice_cmd(cmd::SaveAudioDebug{voice::commands::DebugReason::HeardEcho});
  // Thanked only when the friends were told.
  s->chat.composer_notice =
      refused ? "Could not send: " + *refused
              : "Thanks: friends who have audio debug mode on send what their microphone heard.";
  return {};
}

Task App::on_voice_message(call::Msg msg) {
  // The branches below use `s` without checking it. That holds because a missing session gets past
  // this line only with AudioDebugUploaded, whose branch does not touch `s`; a new branch that
  // does the same would need its own exception here.
  Session* s = session();
  // An echo recording's upload still logs its outcome after a log out.
  if (s == nullptr && !std::holds_alternative<call::AudioDebugUploaded>(msg.value)) return {};
  const Instant now = services.now();
  // Copies the call model's audio values into the config before saving, so it has to run after the
  // change it is meant to keep.
  auto save_audio = [&] {
    config.audio.store_engine_values(s->call.voice.audio());
    config::Config::save(config, *services.store);
  };
  return std::visit(
      Overloaded{
          [&](AppMsg::JoinVoice& m) -> Task {
            // Joining is settled with the server, so it is refused up front while the link is
            // down.
            if (!s->directory.link_online()) {
              s->chat.composer_notice = "Offline: cannot join voice.";
              return {};
            }
            // Another room: the stream and the watches of this one end first.
            if (!s->call.voice.is_idle() && s->call.voice.channel() != m.channel)
              s->run_stream_effects(s->streams.stream.reset());
            // Joining the room we are already in skips the reset above, so a running stream and
            // open watches are left alone.
            s->apply_voice_outputs(s->call.voice.join(m.channel, now));
            return {};
          },
          [&](AppMsg::LeaveVoice&) -> Task {
            s->leave_voice(now);
            // A refresh that was put off is made up for now that the call has been left.
            if (s->call.ice_refresh_pending) refresh_ice(*s);
            // The notes have to be collected here: once the call is idle, CallTick returns before
            // it gets to them.
            return drain_link_notes();
          },
          [&](AppMsg::CallTick&) -> Task {
            if (s->call.voice.is_idle()) return {};
            s->apply_voice_outputs(s->call.voice.tick(now));
            return drain_link_notes();
          },
          [&](AppMsg::MuteSet& m) -> Task {
            // What the setters return has to go through apply_voice_outputs(); calling the setter
            // alone would leave the commands it produced undelivered.
            s->apply_voice_outputs(s->call.voice.set_muted(m.on));
            return {};
          },
          [&](AppMsg::DeafenSet& m) -> Task {
            s->apply_voice_outputs(s->call.voice.set_deafened(m.on));
            return {};
          },
          [&](AppMsg::InputGainSet& m) -> Task {
            // Not saved here: a slider sends many of these while it is dragged. The file is
            // written when AudioSettingsSave arrives or another audio setting is saved.
            s->apply_voice_outputs(s->call.voice.set_input_gain(m.gain));
            return {};
          },
          [&](AppMsg::OutputGainSet& m) -> Task {
            s->apply_voice_outputs(s->call.voice.set_output_gain(m.gain));
            return {};
          },
          [&](AppMsg::FriendVolumeSet& m) -> Task {
            s->apply_voice_outputs(s->call.voice.set_friend_volume(m.user, m.volume));
            return {};
          },
          [&](AppMsg::NoiseFilterSet& m) -> Task {
            s->apply_voice_outputs(s->call.voice.set_denoise(m.on));
            // A switch changes once per click, so unlike the gains it is saved at once.
            save_audio();
            return {};
          },
          [&](AppMsg::AutoLevelSet& m) -> Task {
            s->apply_voice_outputs(s->call.voice.set_normalize(m.on));
            save_audio();
            return {};
          },
          [&](AppMsg::AudioSettingsSave&) -> Task {
            save_audio();
            return {};
          },
          [&](AppMsg::LevelsFolded&) -> Task {
            // The session's copy and the config's copy are changed together so that they cannot
            // disagree.
            s->call.levels_folded = !s->call.levels_folded;
            config.levels_folded = s->call.levels_folded;
            config::Config::save(config, *services.store);
            return {};
          },
          [&](AppMsg::FriendMenuToggled& m) -> Task {
            // There is no friend menu for ourselves.
            if (m.user == s->directory.me.id) return {};
            // The same friend at the same place closes the menu. Another friend, or the same one
            // at another place, moves it there.
            if (s->call.friend_menu.open() && s->call.friend_menu.place == m.place &&
                s->call.friend_menu.user == m.user)
              s->call.friend_menu = FriendMenu{};
            else
              s->call.friend_menu = FriendMenu{m.place, m.user, true};
            return {};
          },
          [&](AppMsg::FriendMenuHovered& m) -> Task {
            // A hover message that arrives after the menu has closed is ignored, so the next menu
            // does not start out as hovered.
            if (s->call.friend_menu.open()) s->call.friend_menu.hovered = m.hovered;
            return {};
          },
          [&](AppMsg::FriendMenuDismiss&) -> Task {
            if (!s->call.friend_menu.open()) return {};
            // A click on the menu itself must not close it, hence the hover check. If the friend
            // it belongs to is no longer shown, it closes even under the pointer.
            if (!s->menu_target_present().first || !s->call.friend_menu.hovered)
              s->call.friend_menu = FriendMenu{};
            return {};
          },
          [&](AppMsg::IHearEcho&) -> Task { return on_echo_heard(); },
          [&](AppMsg::PushToTalk& m) -> Task { return on_push_to_talk(m.held); },
          [&](AppMsg::AudioDebugUploaded& m) -> Task {
            if (m.result)
              log::info(TARGET, "audio debug recording sent", {{"name", *m.result}});
            else
              log::warn(TARGET, "audio debug recording not sent", {{"error", m.result.error()}});
            return {};
          },
      },
      msg.value);
}

Task App::on_voice_event(voice::commands::VoiceFeed feed) {
  Session* s = session();
  // On the login screen a handed-over sender is released with the feed.
  if (s == nullptr) return {};
  const Instant now = services.now();
  namespace feed_kind = voice::commands::feed;

  // The engine has started and knows nothing of our settings, so they are all sent from here. The
  // sender must be installed first, as the commands that follow go through it.
  if (auto* ready = std::get_if<feed_kind::Ready>(&feed)) {
    s->install_voice_sender(std::move(ready->sender));
    s->call.debug_mode = config.audio.debug_mode;
    s->send_voice_cmd(cmd::SetAudioDebug{std::nullopt, config.audio.debug_mode, true});
    std::vector<UserId> relayed;
    // The config keeps plain numbers and the engine takes UserId; RememberedRelayed below converts
    // the other way.
    for (const std::int64_t id : config.relayed_friends) relayed.push_back(UserId{id});
    s->send_voice_cmd(cmd::SetRememberedRelayed{std::move(relayed)});
    s->apply_voice_outputs(s->call.voice.settings_commands());
    // Stays false until this engine reports AudioStarted, whatever was known from before.
    s->call.audio_running = false;
    if (s->call.monitor_on) s->sync_monitor();
    return {};
  }
  if (auto* failed = std::get_if<feed_kind::Failed>(&feed)) {
    log::error(TARGET, "voice engine failed", {{"error", failed->text}});
    // The user sees the notice, and the same text goes out as a report. No event is handled for
    // this feed.
    s->call.voice.set_voice_notice("Voice engine failed: " + failed->text);
    return report_task_of(s->send_error_report("voice", "voice engine failed: " + failed->text));
  }

  // Ready and Failed have returned above, so the feed holds an Event here; std::get would throw
  // otherwise.
  voice::commands::VoiceEvent& ev = std::get<feed_kind::Event>(feed).event;
  std::vector<Task> tasks;
  // Set by the branches whose events do not concern the call model. Events that leave it false are
  // also passed to apply_event() at the end.
  bool ends_here = false;
  // The visit compiles only if each kind of event has a branch. A new kind must therefore be
  // placed here on purpose: handled, or left empty like the last group for the call model alone.
  std::visit(
      Overloaded{
          [&](event::Signal& e) { s->apply_voice_outputs({voice::model::send(e.msg)}); },
          [&](event::Speaking& e) {
            log::debug(TARGET, "speaking",
                       {{"user", e.who ? std::to_string(e.who->value) : std::string("me")},
                        {"speaking", e.speaking ? "true" : "false"}});
          },
          [&](event::MicMeter& e) { s->call.mic_meter = e; },
          [&](event::VoiceFirstShare& e) {
            s->run_stream_effects(s->streams.stream.voice_share_cmd(e.share));
          },
          [&](event::AudioStarted&) {
            // Audio that runs again clears the error an earlier AudioFailed left behind.
            s->call.audio_running = true;
            s->call.audio_error.reset();
          },
          [&](event::AudioStopped&) {
            // Without this the meter would go on showing the last level after the microphone has
            // stopped.
            s->call.mic_meter.reset();
            s->call.audio_running = false;
          },
          [&](event::AudioFailed& e) {
            s->call.audio_running = false;
            // Kept, and so still to be shown, until the devices open after all.
            s->call.audio_error = e.message;
            tasks.push_back(report_task_of(
                s->send_error_report("voice", "audio devices could not open: " + e.message)));
          },
          // The voice-message recorder and player (handlers_voice_note.cpp).
          [&](event::VoiceNoteDone& e) {
            // Necessary here beyond saving work: the event's content is moved out below, so the
            // model must not read it afterwards.
            ends_here = true;
            tasks.push_back(on_voice_note_done(std::move(e)));
          },
          [&](event::VoiceNoteLevel& e) {
            ends_here = true;
            s->voice_note.voice_notes.on_level(e.db);
          },
          [&](event::VoiceMessageEnded& e) {
            ends_here = true;
            s->voice_note.voice_notes.on_playback_ended(AttachmentId{e.message}, e.error);
          },
          [&](event::RememberedRelayed& e) {
            ends_here = true;
            std::vector<std::int64_t> ids;
            for (const UserId id : e.friends) ids.push_back(id.value);
            // An unchanged list, in the same order, writes neither log nor file. The return leaves
            // only this branch.
            if (ids == config.relayed_friends) return;
            log::info(TARGET, "friends remembered as relayed", {{"ids", ids_text(e.friends)}});
            config.relayed_friends = std::move(ids);
            config::Config::save(config, *services.store);
          },
          [&](event::AudioDebugWritten& e) {
            // Set before the early returns, so that each of them also keeps the event from the
            // call model.
            ends_here = true;
            // Nothing was recorded, so there is nothing to upload.
            if (!e.recording) return;
            // Asked before the quota, so a recording the server does not take costs nothing of the
            // day's allowance.
            if (!s->server_debug_audio) {
              log::info(TARGET, "audio debug recording kept back: this server does not take them");
              return;
            }
            if (!config::take_daily_quota(config.debug_uploads_today, today(),
                                          DEBUG_UPLOADS_A_DAY)) {
              log::info(TARGET, "audio debug recording not sent: today's are used up");
              return;
            }
            // The count is saved before the upload starts, so an upload that fails has still used
            // one of the five.
            config::Config::save(config, *services.store);
            const auto& r = *e.recording;
            // The sidecar's bytes are viewed as text and added to the WAV as a JSON chunk, so the
            // sound and its details travel as one file. The result is a buffer of its own, which
            // can be moved into the task after the event is gone.
            std::vector<std::uint8_t> wav = audio::debugtap::append_json_chunk(
                r.wav, std::string_view(reinterpret_cast<const char*>(r.sidecar.data()),
                                        r.sidecar.size()));
            const std::string reason(voice::commands::debug_reason_text(r.reason));
            log::info(TARGET, "sending an audio debug recording",
                      {{"reason", reason}, {"bytes", std::to_string(wav.size())}});
            tasks.push_back(debug_audio_task(s->api, s->token, std::move(wav), reason));
          },
          // The call model takes these below.
          [&](event::LinkState&) {},
          [&](event::Recovering&) {},
          [&](event::UplinkEconomy&) {},
          [&](event::AudioStatsEvent&) {},
          [&](event::LinkStatsEvent&) {},
          [&](event::MicHearsSpeakers&) {},
          [&](event::EchoCancelling&) {},
          [&](event::AudioDeviceLost&) {},
          [&](event::AudioHint&) {},
          [&](event::DeviceTrouble&) {},
          [&](event::MicFailed&) {},
          [&](event::DevicesSwitched&) {},
          [&](event::LocalTrouble&) {},
          [&](event::Notice&) {},
      },
      ev.value);
  // Tasks gathered by the branches are returned on both ways out; leaving here skips only the call
  // model.
  if (ends_here) return Task::batch(std::move(tasks));

  // Told before the event is applied, so the model judges it knowing whether we are streaming now.
  s->call.voice.set_we_are_live(s->streams.stream.live_or_starting());
  s->call.voice.apply_event(ev, now);
  // Comes after apply_event(), since the event itself may have added the notes that are collected
  // here.
  tasks.push_back(drain_link_notes());
  return Task::batch(std::move(tasks));
}

}  // namespace zarnu::app
