// A logged-in session of the main window: the server directory, the link to the server
// and its HTTP API client, the call and stream models, and the state of every page. It
// lives from a login (or a resumed session) until log out or a rejected session.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <platform/secret.hpp>
#include <toolkit/task.hpp>

#include "app/state_names.hpp"
#include "app/page.hpp"
#include "app/channels/state.hpp"
#include "app/directory.hpp"
#include "app/engine_seams.hpp"
#include "app/pictures/state.hpp"
#include "app/profile/state.hpp"
#include "app/recent_window.hpp"
#include "app/report_task.hpp"
#include "app/reports/state.hpp"
#include "app/stream_model.hpp"
#include "app/voice_note/state.hpp"
#include "audio/event_sounds.hpp"
#include "config/config.hpp"
#include "logring/reports.hpp"
#include "net/api.hpp"
#include "net/ws_link.hpp"
#include "voice/commands/voice_feed.hpp"
#include "voice/model/voice_model.hpp"

namespace zarnu::app {

struct AppMsg;

// Makes the report body from the report context, the context text, the message and the
// log lines (`logring::error_report` or `logring::summary_report`).
using ReportBuilder = std::function<net::api::NewReport(
    const logring::ReportContext&, std::string, std::string_view, std::vector<std::string>)>;

inline constexpr std::string_view ENGINE_NOT_RESPONDING = "Voice engine is not responding.";
inline constexpr std::string_view STREAM_ENGINE_NOT_RESPONDING =
    "The stream engine is not responding.";

class Session {
 public:
  // A new session for `server_url` (normalised) with its token; `me` is the own user as
  // known at login (id 0 for a resumed session until "ready" names it). Puts the server
  // into the report context.
  static Session start(const config::Config& settings, std::string server_url,
                       platform::Secret token, User me);

  // ---- directory ----

  // Gives the message to the stream model (its effects carried out), keeps what "ready"
  // says about the server, and applies it to the directory; the follow-ups are the
  // directory's.
  FollowUps apply_server_msg(ServerMsg msg);
  FollowUps apply_server_msg(ServerMsg msg, WallInstant now);

  // The own name for the own id, else the first name found among all known users, then
  // among the online ones, else "user#" and the id.
  std::string user_name(UserId user) const;
  // Whether the open friend menu's user is still shown where the menu was opened; the
  // user is the menu's.
  std::pair<bool, UserId> menu_target_present() const;
  // The server takes "audio/ogg" uploads.
  bool accepts_voice_messages() const;

  bool merge_history(ChannelId channel, bool older, const net::api::HistoryResponse& page) {
    return directory.merge_history(channel, older, page);
  }
  void mark_history_failed(ChannelId channel) { directory.clear_fetching(channel); }
  FollowUps jump_to_newest() { return directory.jump_to_latest(); }
  void upsert_channel(const Channel& channel) { directory.upsert_channel(channel); }

  // ---- link ----

  // Online with a sender to the server.
  bool link_up() const { return directory.link_online() && link_sender.has_value(); }

  // ---- call ----

  // Queued to the engine, kept pending until its sender arrives, or dropped ("voice
  // engine command dropped", the status text "Voice engine is not responding.").
  void send_voice_cmd(voice::commands::VoiceCmd cmd);
  // Carries out the call model's actions in order; a failed one does not stop the next.
  void apply_voice_outputs(voice::model::VoiceActions actions);
  // Installs the engine's sender and delivers the pending commands through it.
  void install_voice_sender(std::shared_ptr<voice::commands::CommandSender> sender);
  // Leaves the voice channel: the model's actions, the stream model's reset, the share
  // picker, the meter reading and a deferred ICE refresh.
  void leave_voice(voice::model::Instant now);
  // A different configuration replaces the one in use and releases the engine's sender:
  // the engine's source is keyed by it, so an engine with the new servers starts and
  // commands wait for its hand-over. Returns whether it changed.
  bool use_ice_config(config::IceConfig ice);
  // SetLevelMeter with the monitor flag, then Monitor with or without the devices.
  void sync_monitor();
  // PlayAlert with the session's devices, when event sounds and the cue's switch are on.
  void play_alert(const config::CueSwitches& switches, audio::pipeline::Cue cue);
  // Offers an activity frame to the link; none does nothing.
  void send_activity(std::optional<net::proto::ClientMsg> frame);

  // ---- voice messages ----

  // Carries out the recorder's and player's effects in order; `now` marks a playback's
  // start. The tasks of all of them as one batch.
  toolkit::Task<AppMsg> run_voice_note_effects(voice_note::Effects effects,
                                               voice_note::Instant now);

  // ---- streams ----

  // The stream model's view of the message, with the own id and our room's roster.
  StreamEffects on_stream_server_msg(const ServerMsg& msg);
  StreamEffects on_stream_event(StreamEvent event, voice::model::Instant now);
  // Carries the effects out in order: frames to the server, commands to the engine,
  // viewers opened, lines to viewers, the composer notice.
  void run_stream_effects(StreamEffects effects);
  // Offered to the engine's queue, kept in order until its sender arrives, or dropped
  // ("stream engine command dropped", the notice "The stream engine is not responding.").
  void send_stream_cmd(StreamCmd cmd);
  // Installs the engine's sender and delivers the waiting commands through it.
  void install_stream_sender(std::shared_ptr<StreamCmdSender> sender);
  // Open viewers get a "prefs" line when the values it carries differ from those last sent.
  void sync_viewer_prefs(const config::ViewerSettings& settings);

  // ---- reports ----

  // The job that sends one error report of this context, when reports are switched on,
  // the server has not refused them in this session and the report gate lets it pass;
  // otherwise none. Its outcome goes back to the window as the report result.
  std::optional<ReportJob> send_error_report(std::string_view context, std::string_view message,
                                             const ReportBuilder& build = logring::error_report);

  // ---- page requests ----
  // The feedback page, a vote and the settings page start their tasks here once those
  // tasks exist.

  // ---- directory ----
  ServerDirectory directory;

  // ---- link ----
  std::string server_url;
  platform::Secret token;
  net::api::Api api;
  std::optional<net::ws::Sender> link_sender;  // handed over by LinkEvent::Connected
  RecentWindow link_drops;                     // for the "dropped five times" warning
  bool ready_seen = false;

  // What the last "ready" said of the server.
  std::vector<std::string> upload_types;
  bool server_debug_audio = false;  // audio debug recordings are taken

  // ---- the features' state ----
  Page page = Page::Chat;
  chat::State chat;
  pictures::State pictures;
  channels::State channels;
  voice_note::State voice_note;
  call::State call;
  streams::State streams;
  settings::State settings;
  profile::State profile;
  FeedbackState feedback;
  reports::State reports;

  using UnconfirmedSend = chat::UnconfirmedSend;
  static constexpr std::size_t MAX_UNCONFIRMED = chat::State::MAX_UNCONFIRMED;
  // The server's echo of our own message in `channel`: the oldest sent there is confirmed.
  void confirm_sent(ChannelId channel);
  // The link dropped: what waits for its echo waits for the fresh history instead.
  void hold_unconfirmed();
  // "ready" and its follow-ups: the fresh history of each channel with unheard messages is
  // asked for (a fetch is added where the follow-ups have none).
  void unheard_asked(FollowUps& follow_ups);
  // The newest page of `channel` after a "ready": an unheard message it holds (ours, the
  // same text, newer than what the channel held when it was sent) is confirmed; the others
  // go back into the composer with a notice. Without a page (`page` is none, the fetch
  // failed) all of that channel's go back.
  void resolve_unheard(ChannelId channel, const std::vector<Message>* page);
  // Their texts go back into the composer, in order, with a notice: the unheard ones and
  // those still waiting for an echo (the session ends).
  void restore_unconfirmed();

 private:
  Session(ServerDirectory directory, std::string server_url, platform::Secret token,
          net::api::Api api);
  // The texts of `sends` back into the composer, in order, with the notice.
  void give_back(std::vector<UnconfirmedSend> sends);
};

}  // namespace zarnu::app
