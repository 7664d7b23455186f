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

#include "app/activity_reporter.hpp"
#include "app/channel_editor.hpp"
#include "app/directory.hpp"
#include "app/engine_seams.hpp"
#include "app/feedback_state.hpp"
#include "app/pending_attachments.hpp"
#include "app/recent_window.hpp"
#include "app/report_task.hpp"
#include "app/stream_model.hpp"
#include "app/voice_note/notes.hpp"
#include "attachments/avatar_cache.hpp"
#include "attachments/image_cache.hpp"
#include "audio/event_sounds.hpp"
#include "config/config.hpp"
#include "logring/reports.hpp"
#include "net/api.hpp"
#include "net/ws_link.hpp"
#include "voice/commands/voice_feed.hpp"
#include "voice/model/voice_model.hpp"

namespace zarnu::app {

struct AppMsg;

// The page a session shows; Profile shows `Session::profile_user`.
enum class Page : std::uint8_t { Chat, Feedback, WhatsNew, Settings, SharePicker, Profile };

// A friend's menu: where it was opened, for whom, and whether the pointer is over it.
struct FriendMenu {
  static constexpr std::uint8_t CALL_TILE = 0;
  static constexpr std::uint8_t VOICE_ROOM = 1;
  static constexpr std::uint8_t MEMBERS_RAIL = 2;
  static constexpr std::uint8_t CLOSED = 255;

  std::uint8_t place = CLOSED;
  UserId user;
  bool hovered = false;

  bool open() const { return place != CLOSED; }
};

// The settings page's key capture: a shortcut slot 0..3, or these.
inline constexpr std::uint8_t CAPTURE_PUSH_TO_TALK = 255;
inline constexpr std::uint8_t CAPTURE_NONE = 254;

// A message being edited: its text when editing began, the composer text from before
// the edit, and whether it carries attachments.
struct EditState {
  MessageId message;
  ChannelId channel;
  std::string previous_text;
  std::string saved_composer;
  bool has_attachments = false;
};

struct DeviceLists {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// Makes the report body from the report context, the context text, the message and the
// log lines (`logring::error_report` or `logring::summary_report`).
using ReportBuilder = std::function<net::api::NewReport(
    const logring::ReportContext&, std::string, std::string_view, std::vector<std::string>)>;

inline constexpr std::string_view ENGINE_NOT_RESPONDING = "Voice engine is not responding.";
inline constexpr std::string_view STREAM_ENGINE_NOT_RESPONDING =
    "The stream engine is not responding.";

// The share picker while open: its sources once listed, the selection, and whether the
// stream shortcut opened it to go live as soon as the list is there.
struct SharePicker {
  std::optional<std::vector<CaptureSource>> sources;
  std::size_t selected = 0;
  bool listing = true;
  bool go_live_when_listed = false;
};

// Starts a viewer process (viewer::host::spawn_viewer; tests script their own).
using ViewerSpawner = std::function<std::expected<viewer::host::ViewerProcess, std::string>(
    const User&, const std::string&, const viewer::host::IceWire&,
    const viewer::host::ViewerLaunch&)>;

// The part of a scrolling list on screen: its top's distance from the list's top and its
// height. Before the first scroll report, a tall one from the top.
struct ListWindow {
  float offset = 0;
  float height = 1200;
  bool operator==(const ListWindow&) const = default;
};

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

  // ---- call ----
  voice::model::VoiceModel voice;
  std::shared_ptr<voice::commands::CommandSender> voice_sender;  // once the engine runs
  voice::commands::PendingCommands pending_cmds;                 // until then
  std::optional<voice::commands::event::MicMeter> mic_meter;     // the last meter reading
  bool audio_running = false;
  std::optional<std::string> audio_error;  // the last device-open failure
  config::IceSettings ice_settings;
  config::IceConfig ice_config;  // the voice engine is built from this
  bool server_ice_seen = false;  // "ready" has offered the server's ICE servers
  // Relay forced, no TURN server named by the user, and the server's list not here yet:
  // the engine would only fail, so it starts once "ready" has come.
  bool waits_for_server_ice() const {
    return ice_config.force_relay && !ice_config.turn && ice_settings.stun.empty() &&
           !ice_settings.turn_url && !server_ice_seen;
  }
  config::DeviceChoice device_choice;
  std::optional<DeviceLists> device_lists;
  bool devices_listing = false;  // a listing runs; a second open starts none
  // The encoders found: the H.264 one's text and the AV1 one's, if any.
  std::optional<std::pair<std::string, std::optional<std::string>>> encoder_info;
  bool encoders_probing = false;
  bool monitor_on = false;  // the settings page's microphone meter runs
  bool levels_folded = false;
  bool debug_mode = false;
  std::uint8_t key_capture = CAPTURE_NONE;
  std::optional<std::string> key_hook_text;    // why global keys are unavailable
  std::optional<std::string> shortcut_notice;  // of the last shortcut assignment
  bool ice_refresh_pending = false;            // ICE settings changed in a call: rebuilt on leaving
  config::ViewerSettings viewer_prefs_sent;    // what open viewers were last told
  FriendMenu friend_menu;

  // ---- pages ----
  Page page = Page::Chat;
  FeedbackState feedback;
  UserId profile_user;
  std::uint8_t settings_section = 1;

  // ---- chat ----
  std::string composer;
  std::optional<std::string> composer_notice;
  // Messages handed to the link whose echo from the server has not come yet, oldest first.
  struct UnconfirmedSend {
    ChannelId channel;
    std::string text;                // as typed
    std::string sent;                // as the server stores it
    std::optional<MessageId> after;  // the channel's newest message when it was sent
    bool asked = false;              // its channel's fresh history is asked for
  };
  static constexpr std::size_t MAX_UNCONFIRMED = 256;
  std::deque<UnconfirmedSend> unconfirmed;
  // Sent, but the link dropped before their echo: the server may have them or not. The
  // channel's fresh history after the next "ready" decides.
  std::deque<UnconfirmedSend> unheard;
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
  std::optional<EditState> edit;
  std::optional<MessageId> delete_pending;
  bool file_hovering = false;
  bool emoji_picker_open = false;
  std::uint8_t emoji_category = 0;
  std::string emoji_search;
  std::unordered_map<MessageId, float> row_heights;
  float list_position = 1.0f;  // relative position of the message list, 0..1
  // The visible parts of the members column and the channel list as their last scrolls
  // reported them: their long runs of rows are built near there only.
  ListWindow members_window;
  ListWindow channels_window;
  attachments::ImageCache image_cache;
  attachments::AvatarCache avatar_cache;
  PendingAttachments attachments;
  std::optional<ChannelEditor> channel_box;

  // ---- voice messages ----
  voice_note::VoiceNotes voice_notes;
  voice_note::VoiceClipCache voice_clips;
  std::uint32_t play_duration_ms = 0;          // of the latest play or seek request
  std::optional<ChannelId> recording_channel;  // where the recording started

  // ---- profile ----
  std::string status_text;
  std::optional<std::string> profile_notice;
  bool profile_saving = false;
  std::optional<std::string> pending_accent;

  // ---- activity ----
  ActivityReporter activity;
  std::optional<ActivityDetection> detection;  // the last scan's, for the next one

  // ---- streams ----
  StreamModel stream;
  std::shared_ptr<StreamCmdSender> stream_cmd_tx;         // once the stream engine runs
  std::vector<StreamCmd> stream_cmd_queue;                // until then, in issue order
  std::map<UserId, viewer::host::ViewerProcess> viewers;  // one per watched streamer
  std::optional<config::WindowRect> viewer_rect;          // the viewer window's last place
  std::optional<SharePicker> share_picker;
  ViewerSpawner spawn_viewer = viewer::host::spawn_viewer;

  // ---- reports ----
  bool reports_refused = false;    // the server answered "unsupported"
  bool reports_uploading = false;  // a pass over the kept reports runs
  logring::ReportGate report_gate;

 private:
  Session(ServerDirectory directory, std::string server_url, platform::Secret token,
          net::api::Api api);
  // The texts of `sends` back into the composer, in order, with the notice.
  void give_back(std::vector<UnconfirmedSend> sends);
};

}  // namespace zarnu::app
