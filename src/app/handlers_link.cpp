// The server link's events: the link state and sender of the session, every server message
// handed to the models, and what belongs to the link itself (sounds, the five-drops report,
// the rejoin after an update, refused activity frames).
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toolkit/window.hpp>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "app/tasks.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "rtc_config/rtc_config.hpp"

namespace zarnu::app {

namespace {

// Measured from the last time the sound was played, not from the last drop: with a sound at 0 s, a
// new drop at 40 s stays silent and one at 60 s may sound again.
constexpr auto LINK_LOST_SOUND_GAP = std::chrono::seconds(60);
// A message that stays silent does not restart the gap: after a sound at 0 s, one at 2 s is silent
// and one at 3 s sounds again.
constexpr auto MESSAGE_SOUND_GAP = std::chrono::seconds(3);
constexpr std::string_view FIVE_DROPS =
    "the connection to the server dropped five times within two minutes";

// At least `gap` since `then`; false when there is no earlier instant to compare with.
bool at_least(const std::optional<Instant>& then, Instant now, std::chrono::nanoseconds gap) {
  // A `now` before `then` counts as too soon. Both callers treat a missing `then` as "nothing
  // played yet" and test for it themselves, since the false returned here would read as "too
  // soon".
  return then && now >= *then && now - *then >= gap;
}

// The cast cuts off the fraction: 2500 ms reads "2 s" and 900 ms reads "0 s".
std::string seconds_text(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

// The job moves into the task and runs there, off the handler. Without a job the result is an
// empty task, so a caller can return it unchecked.
Task report_task_of(std::optional<ReportJob> job) {
  if (!job) return {};
  return Task::blocking([job = std::move(*job)] { return AppMsg::ErrorReportsSent{job()}; });
}

// Turns what the models asked for into tasks, in the order asked. The visitor has no catch-all, so
// a new kind of follow-up does not compile until it is handled here.
Task App::chat_follow_ups(const FollowUps& follow_ups) {
  Session* s = session();
  if (s == nullptr) return {};
  // Worked out once for the whole list: no window id is left when the setting is off or the window
  // has the focus, and each attention request then adds no task.
  const std::optional<toolkit::WindowId> attention =
      config.flash_taskbar && !focused ? window_id : std::nullopt;
  std::vector<Task> tasks;
  for (const ChatFollowUp& f : follow_ups) {
    std::visit(
        Overloaded{
            [&](const ChatFollowUp::FetchHistory& h) {
              tasks.push_back(history_task(s->api, s->token, h.channel, h.before));
            },
            [&](const ChatFollowUp::ScrollToNewest&) {
              tasks.push_back(scroll_messages_to_newest());
            },
            [&](const ChatFollowUp::RequestAttention&) {
              if (attention)
                tasks.push_back(toolkit::window::request_attention<AppMsg>(*attention));
            },
            [&](const ChatFollowUp::FetchAvatars&) { tasks.push_back(fetch_missing_avatars()); },
        },
        f.value);
  }
  return Task::batch(std::move(tasks));
}

// Handles one link event on the session. The handlers take the event's parts by reference and move
// out of them, so a value needed twice must be read before its move.
Task App::on_link_event(net::ws::LinkEvent event) {
  using LinkEvent = net::ws::LinkEvent;
  const auto* server = std::get_if<LinkEvent::Server>(&event.value);
  const bool ready =
      server != nullptr && std::holds_alternative<net::proto::server::Ready>(server->msg.value);
  std::optional<update::RejoinNote> note;
  // The note is taken before the session check, so the first "ready" uses it up even if no rejoin
  // follows. Other events leave it in place.
  if (ready) note = std::exchange(rejoin_note, std::nullopt);

  SessionScreen* current = session_screen();
  if (current == nullptr) return {};
  Session& s = *current->session;
  // One instant serves the whole event, so the drop count, the sound gaps and the call model agree
  // on the time.
  const Instant now = services.now();

  return std::visit(
      Overloaded{
          [&](LinkEvent::Connected& c) -> Task {
            // Having a sender does not make the session online yet: the directory stays at
            // connecting until the server's "ready" has gone through the models.
            s.link_sender = std::move(c.sender);
            s.directory.set_connecting();
            return {};
          },
          [&](LinkEvent::Disconnected& d) -> Task {
            // A staged update waited for the link to close; a failed swap goes on below.
            if (hand_over) finish_update_hand_over("socket closed");
            // Logged before the reason is moved into the directory further down; the check for our
            // own closed queue needs it whole too.
            log::warn(TARGET, "websocket down",
                      {{"reason", d.reason}, {"retry_in", seconds_text(d.retry_in)}});
            // Each drop is counted here, also one without a sound, but the report waits until the
            // session has been put offline.
            const bool five_drops = s.link_drops.push(now);
            s.link_sender.reset();
            s.hold_unconfirmed();
            // Our own closed queue is no drop of our side.
            if (d.reason != "command channel closed") s.call.voice.mark_our_side(now);
            // Sounds only during a call, once per outage, and at most once per gap. The flag keeps
            // retries that fail in the same outage quiet; the instant covers a link that comes and
            // goes.
            if (!s.call.voice.is_idle() && !current->link_lost_sound &&
                (!current->link_lost_at ||
                 at_least(current->link_lost_at, now, LINK_LOST_SOUND_GAP))) {
              // The flag also owes the user a reconnect sound, and "ready" clears it. A drop that
              // stayed silent leaves it false, so its reconnect is silent as well. The instant
              // outlives the reconnect, because the gap is counted from it.
              current->link_lost_sound = true;
              current->link_lost_at = now;
              s.play_alert(config.audio.cue_switches, audio::pipeline::Cue::Disconnected);
            }
            s.directory.set_offline(std::move(d.reason), d.retry_in);
            s.profile.activity.link_lost();
            s.run_stream_effects(s.streams.stream.reset_and_forget());
            if (!five_drops) return {};
            return report_task_of(s.send_error_report("connection", FIVE_DROPS));
          },
          [&](LinkEvent::Rejected&) -> Task {
            log::warn(TARGET, "session rejected by server");
            // Logging out replaces the screen and destroys the session with it, so `s` and
            // `current` must not be used after this call.
            log_out("Your session expired. Please log in again.");
            return {};
          },
          [&](LinkEvent::Server& m) -> Task {
            namespace server_msg = net::proto::server;
            // 1: per kind, before the models.
            if (const auto* error = std::get_if<server_msg::Error>(&m.msg.value)) {
              // The refusal is known only by its code and the quoted field name in its text. It
              // turns sharing off and shows the user no notice, as they did not ask for that
              // frame.
              if (error->code == "bad_message" &&
                  error->message.find("`activity`") != std::string::npos) {
                log::debug(TARGET, "server refused an activity frame; not sharing",
                           {{"message", error->message}});
                s.profile.activity.refused();
              } else {
                s.chat.composer_notice = net::api::notice_text(error->message) + " (" +
                                         net::api::notice_text(error->code) + ")";
              }
            } else if (const auto* request =
                           std::get_if<server_msg::DebugAudioRequest>(&m.msg.value)) {
              // Only a friend in our own voice room can have heard us.
              const bool in_room = request->by != s.directory.me.id &&
                                   std::ranges::find(s.call.voice.members(), request->by) !=
                                       s.call.voice.members().end();
              // Our own id never counts as in the room, so a request that carries it is ignored
              // like a stranger's. With debug mode off, a valid request does nothing.
              if (!in_room) {
                log::debug(TARGET, "debug audio request from outside our voice room; ignored",
                           {{"by", std::to_string(request->by.value)}});
              } else if (config.audio.debug_mode) {
                log::info(TARGET, "a friend hears echo; cutting our debug recording",
                          {{"by", std::to_string(request->by.value)}});
                s.send_voice_cmd(voice::commands::cmd::SaveAudioDebug{
                    voice::commands::DebugReason::FriendHeard});
              }
            } else if (const auto* hello = std::get_if<server_msg::Ready>(&m.msg.value)) {
              // Set by each "ready", also when the offered servers are not used below.
              s.call.server_ice_seen = true;
              // The link is back: a notice that we are offline is no longer true.
              if (s.chat.composer_notice && s.chat.composer_notice->starts_with("Offline: "))
                s.chat.composer_notice.reset();
              // 1a: the server's ICE servers, unless the user named their own.
              if (s.call.ice_settings.stun.empty() && !s.call.ice_settings.turn_url) {
                // The user's relay setting still counts when the servers themselves come from the
                // server.
                auto offered = rtc_config::ice_from_ready(hello->ice,
                                                          config::force_relay(s.call.ice_settings));
                if (offered) {
                  // Both texts are made before the configuration is moved away, and logged only if
                  // the session took it.
                  const std::string stun = fmt::format("{}", fmt::join(offered->stun, ","));
                  const bool turn = offered->turn.has_value();
                  if (s.use_ice_config(std::move(*offered)))
                    log::info(TARGET, "using the server's ICE servers",
                              {{"stun", stun}, {"turn", turn ? "true" : "false"}});
                }
              }
            }
            // 2: the call model.
            s.apply_voice_outputs(s.call.voice.apply_server_msg(m.msg, now));

            if (const auto* posted = std::get_if<server_msg::MsgNew>(&m.msg.value);
                posted && posted->message.author_id == s.directory.me.id)
              s.confirm_sent(posted->message.channel_id);
            // Noted here for the media prefetch, which has to wait until the models hold the new
            // or edited message.
            const bool chat_changed = std::holds_alternative<server_msg::MsgNew>(m.msg.value) ||
                                      std::holds_alternative<server_msg::MsgEdited>(m.msg.value);
            // 2-4: the models; "ready" puts the link online there and keeps what the server
            // takes (upload types, audio debug recordings, activities).
            FollowUps follow_ups = s.apply_server_msg(std::move(m.msg));
            if (ready) s.unheard_asked(follow_ups);

            // 5: the message sound.
            const bool attention =
                std::any_of(follow_ups.begin(), follow_ups.end(), [](const ChatFollowUp& f) {
                  return std::holds_alternative<ChatFollowUp::RequestAttention>(f.value);
                });
            // One server message gives at most one sound, however many follow-ups ask for
            // attention. The taskbar setting plays no part here: it only decides about the
            // flashing in chat_follow_ups.
            if (attention && !focused) {
              const bool recent = current->last_message_sound &&
                                  !at_least(current->last_message_sound, now, MESSAGE_SOUND_GAP);
              if (!recent) {
                current->last_message_sound = now;
                s.play_alert(config.audio.cue_switches, audio::pipeline::Cue::Message);
              }
            }
            // 6: reconnected.
            if (ready && std::exchange(current->link_lost_sound, false))
              s.play_alert(config.audio.cue_switches, audio::pipeline::Cue::Reconnected);
            // 7: an edited message that is gone ends the edit.
            if (s.chat.edit) {
              const ChannelStore* store = s.directory.channel_store(s.chat.edit->channel);
              if (store == nullptr || store->find(s.chat.edit->message) == nullptr) {
                // The text that stood in the composer before the edit comes back. It lives inside
                // the edit, so it must be moved out before the reset.
                s.chat.composer = std::move(s.chat.edit->saved_composer);
                s.chat.edit.reset();
              }
            }
            // 8: the follow-ups, and for "ready" the kept error reports at once.
            std::vector<Task> tasks;
            tasks.push_back(chat_follow_ups(follow_ups));
            if (chat_changed) tasks.push_back(prefetch_visible_media());
            // The task does no work of its own; it only brings a ReportsTick back as an ordinary
            // message.
            if (ready) tasks.push_back(Task::blocking([] { return AppMsg::ReportsTick{}; }));
            if (ready && s.profile.activity.active())
              tasks.push_back(activity_scan_task(s.profile.detection));
            // 9: the voice channel left for an update.
            if (ready && note && note->user == s.directory.me.id && s.call.voice.is_idle()) {
              // Looked up after "ready" went through the models, so the directory is current. The
              // id may be gone or belong to another kind of channel.
              const Channel* channel = s.directory.find_channel(note->channel);
              if (channel != nullptr && channel->kind == ChannelKind::Voice) {
                log::info(TARGET, "rejoining voice after the update",
                          {{"channel", std::to_string(note->channel.value)},
                           {"muted", note->muted ? "true" : "false"},
                           {"deafened", note->deafened ? "true" : "false"}});
                // Mute and deafen are set before the join, so the user enters the room in the
                // state they left it.
                s.apply_voice_outputs(s.call.voice.set_muted(note->muted));
                s.apply_voice_outputs(s.call.voice.set_deafened(note->deafened));
                s.apply_voice_outputs(s.call.voice.join(note->channel, now));
              } else {
                log::info(TARGET, "room from before the update is gone; not rejoining",
                          {{"channel", std::to_string(note->channel.value)}});
              }
            }
            return Task::batch(std::move(tasks));
          },
      },
      event.value);
}

}  // namespace zarnu::app
