/*
 * Ties the server link, the voice engine and the page state of one login together. Server messages
 * go through the stream model before the directory, and actions of the call model become frames
 * for the link or commands for the engine, which wait in a queue while no engine sender is
 * installed. Own messages move from unconfirmed, where they await an echo, to unheard when the
 * link drops; the history then confirms them or their texts return to the composer.
 */
#include "app/session.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/handlers.hpp"
#include "log/log.hpp"
#include "logring/logring.hpp"

namespace zarnu::app {

bool cue_switch_on(const config::CueSwitches& switches, audio::pipeline::Cue cue);

Session::Session(ServerDirectory directory, std::string server_url, platform::Secret token,
                 net::api::Api api)
    : directory(std::move(directory)),
      server_url(std::move(server_url)),
      token(std::move(token)),
      api(std::move(api)) {}

Session Session::start(const config::Config& settings, std::string server_url,
                       platform::Secret token, User me) {
  // Both this call and the API client read server_url, so they must come before it is moved into
  // the session.
  logring::set_report_server(server_url);
  net::api::Api api(server_url);
  Session session(ServerDirectory(std::move(me)), std::move(server_url), std::move(token),
                  std::move(api));
  session.call.voice = voice::model::VoiceModel(settings.audio.clamped_engine_values());
  session.call.ice_settings = settings.ice;
  session.call.ice_config = config::ice_servers(settings.ice);
  session.call.device_choice = settings.audio.engine_settings();
  session.call.levels_folded = settings.levels_folded;
  session.call.debug_mode = settings.audio.debug_mode;
  session.profile.activity.sharing = settings.share_activity;
  // Taken as already sent, so sync_viewer_prefs has a baseline and sends a line only once the
  // values differ from these.
  session.streams.viewer_prefs_sent = settings.stream.viewer;
  session.streams.viewer_rect = settings.stream.viewer_window;
  return session;
}

FollowUps Session::apply_server_msg(ServerMsg msg) {
  return apply_server_msg(std::move(msg), WallClock::now());
}

FollowUps Session::apply_server_msg(ServerMsg msg, WallInstant now) {
  // Runs first, while msg is still whole and the directory still holds the state from before this
  // message.
  run_stream_effects(on_stream_server_msg(msg));
  // Points into msg, so what "ready" says must be copied out before msg is moved into the
  // directory below.
  if (const auto* ready = std::get_if<net::proto::server::Ready>(&msg.value)) {
    ready_seen = true;
    upload_types = ready->upload_types;
    server_debug_audio = ready->debug_audio;
    profile.activity.on_ready(ready->activities.has_value());
  }
  return directory.apply(std::move(msg), now);
}

std::string Session::user_name(UserId user) const {
  if (user == directory.me.id) return directory.me.username;
  for (const auto* list : {&directory.users, &directory.online}) {
    auto it = std::ranges::find(*list, user, &User::id);
    if (it != list->end()) return it->username;
  }
  return fmt::format("user#{}", user.value);
}

std::pair<bool, UserId> Session::menu_target_present() const {
  const UserId user = call.friend_menu.user;
  const auto listed = [&](const std::vector<User>& users) {
    return std::ranges::find(users, user, &User::id) != users.end();
  };
  bool present = false;
  switch (call.friend_menu.place) {
    case FriendMenu::CALL_TILE:
      // A tile exists only during a call, so being in the member list is not enough without
      // in_call().
      present = call.voice.in_call() &&
                std::ranges::find(call.voice.members(), user) != call.voice.members().end();
      break;
    case FriendMenu::VOICE_ROOM:
      present = directory.voice_channel_of(user).has_value();
      break;
    case FriendMenu::MEMBERS_RAIL:
      present = listed(directory.online) || listed(directory.users);
      break;
    default:
      break;
  }
  return {present, user};
}

bool Session::accepts_voice_messages() const {
  // False until a "ready" has filled upload_types, since the list starts empty.
  return std::ranges::find(upload_types, std::string_view("audio/ogg")) != upload_types.end();
}

void Session::send_voice_cmd(voice::commands::VoiceCmd cmd) {
  std::string_view error;
  // Owns the text that error may view, so it has to live until the log call below.
  std::string refused;
  if (!call.voice_sender) {
    // A successful push ends here without a notice; only a refusal by the pending queue is
    // reported like a refused send.
    auto kept = call.pending_cmds.push(std::move(cmd));
    if (kept) return;
    refused = std::move(kept.error());
    error = refused;
  } else {
    auto sent = call.voice_sender->try_send(std::move(cmd));
    if (sent) return;
    error = voice::commands::send_error_text(sent.error());
  }
  log::error(TARGET, "voice engine command dropped", {{"error", error}});
  call.voice.set_voice_notice(std::string(ENGINE_NOT_RESPONDING));
}

void Session::install_voice_sender(std::shared_ptr<voice::commands::CommandSender> sender) {
  call.voice_sender.reset();
  call.voice_sender = std::move(sender);
  // Goes back through send_voice_cmd, which now finds the new sender, so a command it refuses is
  // logged and shown like any other.
  for (voice::commands::VoiceCmd& cmd : call.pending_cmds.take()) send_voice_cmd(std::move(cmd));
}

void Session::apply_voice_outputs(voice::model::VoiceActions actions) {
  namespace action = voice::model::action;
  for (voice::model::VoiceAction& a : actions) {
    // A return inside a handler leaves only that handler, so the loop goes on with the next action
    // after a dropped frame.
    std::visit(Overloaded{
                   [&](action::Send& send) {
                     if (!link_sender) {
                       log::warn(TARGET, "offline; voice frame dropped");
                       return;
                     }
                     if (!link_sender->try_send(std::move(send.msg))) {
                       const std::string error = link_sender->refusal();
                       log::warn(TARGET, "voice frame not sent", {{"error", error}});
                       chat.composer_notice = "Could not send: " + error;
                     }
                   },
                   [&](action::Cmd& c) { send_voice_cmd(std::move(c.cmd)); },
                   [&](action::OpenCallAudio&) {
                     send_voice_cmd(voice::commands::cmd::OpenCallAudio{call.device_choice});
                   },
                   [&](action::CloseCallAudio&) {
                     send_voice_cmd(voice::commands::cmd::CloseCallAudio{});
                   },
               },
               a.value);
  }
}

void Session::leave_voice(voice::model::Instant now) {
  // The stream and the watches end first: the server drops them before the room.
  run_stream_effects(streams.stream.reset());
  apply_voice_outputs(call.voice.leave(now));
  streams.share_picker.reset();
  // The picker's state was just reset, so its page cannot stay open; other pages are left as they
  // are.
  if (page == Page::SharePicker) page = Page::Chat;
  call.mic_meter.reset();
}

bool Session::use_ice_config(config::IceConfig ice) {
  const auto same = [](const config::IceConfig& a, const config::IceConfig& b) {
    if (a.force_relay != b.force_relay || a.stun != b.stun ||
        a.turn.has_value() != b.turn.has_value())
      return false;
    // Both sides have a TURN server or neither has, as checked above, so b.turn may be read
    // whenever a.turn is set.
    return !a.turn || (a.turn->url == b.turn->url && a.turn->username == b.turn->username &&
                       a.turn->credential.expose() == b.turn->credential.expose());
  };
  // An equal configuration leaves the sender in place, so a running engine is not replaced for
  // nothing.
  if (same(ice, call.ice_config)) return false;
  call.ice_config = std::move(ice);
  call.voice_sender.reset();
  return true;
}

void Session::sync_monitor() {
  send_voice_cmd(voice::commands::cmd::SetLevelMeter{call.monitor_on});
  send_voice_cmd(voice::commands::cmd::Monitor{
      call.monitor_on ? std::optional<config::DeviceChoice>(call.device_choice) : std::nullopt});
}

void Session::play_alert(const config::CueSwitches& switches, audio::pipeline::Cue cue) {
  using audio::pipeline::Cue;
  // The two link cues are turned away here whatever their switches say.
  if (!call.voice.audio().sounds || cue == Cue::LinkUp || cue == Cue::LinkLost) return;
  if (!cue_switch_on(switches, cue)) return;
  send_voice_cmd(
      voice::commands::cmd::PlayAlert{call.device_choice, static_cast<std::uint8_t>(cue)});
}

void Session::confirm_sent(ChannelId channel) {
  // The list is in sending order, so the first match is the oldest. With sends to channels 4, 7
  // and 4, an echo from 4 removes the first entry. An echo with no entry waiting changes nothing.
  auto it = std::ranges::find(chat.unconfirmed, channel, &UnconfirmedSend::channel);
  if (it != chat.unconfirmed.end()) chat.unconfirmed.erase(it);
}

void Session::hold_unconfirmed() {
  if (chat.unconfirmed.empty()) return;
  log::info(TARGET, "messages sent but not confirmed before the link dropped; the history decides",
            {{"count", std::to_string(chat.unconfirmed.size())}});
  // Appended behind those still unheard from an earlier drop, which keeps the oldest in front.
  // Beyond MAX_UNCONFIRMED entries the oldest are let go.
  for (UnconfirmedSend& u : chat.unconfirmed) chat.unheard.push_back(std::move(u));
  chat.unconfirmed.clear();
  while (chat.unheard.size() > MAX_UNCONFIRMED) chat.unheard.pop_front();
}

void Session::unheard_asked(FollowUps& follow_ups) {
  for (UnconfirmedSend& u : chat.unheard) {
    // resolve_unheard skips entries without this mark, so a page that arrives before the fresh
    // history was asked for cannot decide their fate.
    u.asked = true;
    // Only a fetch without before asks for the newest page; one for older messages does not count.
    // Two unheard messages of one channel lead to one fetch, because the second finds the one
    // added for the first.
    const bool fetched = std::ranges::any_of(follow_ups, [&](const ChatFollowUp& f) {
      const auto* fetch = std::get_if<ChatFollowUp::FetchHistory>(&f.value);
      return fetch != nullptr && fetch->channel == u.channel && !fetch->before;
    });
    if (fetched || !directory.find_channel(u.channel)) continue;
    directory.stores[u.channel].fetching = true;
    follow_ups.push_back(ChatFollowUp{ChatFollowUp::FetchHistory{u.channel, std::nullopt}});
  }
  // A channel that is gone has no history to ask: its texts come back now.
  std::vector<ChannelId> gone;
  // Collected before resolving, because resolve_unheard erases from chat.unheard and would break a
  // loop running over it. Each channel is listed once.
  for (const UnconfirmedSend& u : chat.unheard)
    if (!directory.find_channel(u.channel) && std::ranges::find(gone, u.channel) == gone.end())
      gone.push_back(u.channel);
  for (ChannelId channel : gone) resolve_unheard(channel, nullptr);
}

void Session::resolve_unheard(ChannelId channel, const std::vector<Message>* page) {
  std::vector<UnconfirmedSend> back;
  // Each history message can confirm one send only. If "ok" was sent twice and the page holds it
  // once, the first send is confirmed and the second goes back to the composer.
  std::vector<MessageId> taken;
  std::size_t confirmed = 0;
  std::erase_if(chat.unheard, [&](UnconfirmedSend& u) {
    if (u.channel != channel || !u.asked) return false;
    if (page != nullptr) {
      const auto held = std::ranges::find_if(*page, [&](const Message& m) {
        return m.author_id == directory.me.id && m.content == u.sent &&
               (!u.after || m.id > *u.after) && std::ranges::find(taken, m.id) == taken.end();
      });
      if (held != page->end()) {
        taken.push_back(held->id);
        ++confirmed;
        return true;
      }
    }
    back.push_back(std::move(u));
    return true;
  });
  if (confirmed > 0)
    log::info(TARGET, "messages confirmed by the history after the link came back",
              {{"count", std::to_string(confirmed)}});
  give_back(std::move(back));
}

void Session::restore_unconfirmed() {
  // The unheard ones were sent before those still unconfirmed, so they go first to keep the texts
  // in sending order.
  std::vector<UnconfirmedSend> back(std::make_move_iterator(chat.unheard.begin()),
                                    std::make_move_iterator(chat.unheard.end()));
  for (UnconfirmedSend& u : chat.unconfirmed) back.push_back(std::move(u));
  chat.unheard.clear();
  chat.unconfirmed.clear();
  give_back(std::move(back));
}

void Session::give_back(std::vector<UnconfirmedSend> sends) {
  if (sends.empty()) return;
  std::string texts;
  for (const UnconfirmedSend& u : sends) {
    if (!texts.empty()) texts += '\n';
    texts += u.text;
  }
  const bool one = sends.size() == 1;
  log::warn(TARGET, "messages sent but not confirmed before the link dropped",
            {{"count", std::to_string(sends.size())}});
  // Returned texts go above what was typed since: "a" and "b" with "c" in the box give three
  // lines, a, b, c. Nothing already in the composer is lost.
  chat.composer = chat.composer.empty() ? std::move(texts) : texts + '\n' + chat.composer;
  chat.composer_notice = one ? "The connection dropped before the server confirmed your message; "
                               "its text is back in the box."
                             : "The connection dropped before the server confirmed your messages; "
                               "their text is back in the box.";
}

void Session::send_activity(std::optional<net::proto::ClientMsg> frame) {
  if (!frame) return;
  log::debug(TARGET, "activity", {{"frame", fmt::format("{}", *frame)}});
  if (!link_sender) {
    log::debug(TARGET, "offline; activity frame dropped");
    return;
  }
  // A refused activity frame is only logged; unlike a voice frame it puts no notice in the
  // composer.
  if (!link_sender->try_send(std::move(*frame)))
    log::warn(TARGET, "activity frame not sent", {{"error", link_sender->refusal()}});
}

std::optional<ReportJob> Session::send_error_report(std::string_view context,
                                                    std::string_view message,
                                                    const ReportBuilder& build) {
  const logring::ReportContext snapshot = logring::report_context();
  if (!snapshot.reports_enabled || reports.reports_refused) return std::nullopt;
  // Asked last, so a report already ruled out by the settings or by the server's refusal never
  // reaches the gate.
  if (!reports.report_gate.allow(context, message)) return std::nullopt;
  log::info(TARGET, "error report", {{"context", context}});
  net::api::NewReport report =
      build(snapshot, std::string(context), message, logring::ring_lines());
  // The job owns copies of the API client and the token along with the report, so it does not
  // touch the session while it runs on the blocking pool and may outlive it.
  return ReportJob([api = api, token = token, report = std::move(report)] {
    return report_task(api, token, report);
  });
}

}  // namespace zarnu::app
