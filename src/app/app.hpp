// The main window's program: its state record, start, update, title, root view and event
// sources, as the GUI toolkit runs them on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <platform/credentials.hpp>
#include <toolkit/subscription.hpp>
#include <toolkit/task.hpp>
#include <toolkit/theme.hpp>

#include "app/login_form.hpp"
#include "app/messages.hpp"
#include "app/session.hpp"
#include "app/update_state.hpp"
#include "audio/event_sounds.hpp"
#include "changelog/changelog.hpp"
#include "config/config.hpp"
#include "tray/tray.hpp"
#include "update/update.hpp"
#include "viewer/awake/awake.hpp"

namespace zarnu::app {

using Task = toolkit::Task<AppMsg>;
using Subscription = toolkit::Subscription<AppMsg>;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view VERSION = "0.108.0";

// Set by SIGINT or SIGTERM, which then ring `wake::REQUESTS`; the main window ends the
// program when it takes it.
inline std::atomic<bool> STOP_REQUESTED{false};

// What the update step compares after each message to choose the event sounds.
struct CueSnapshot {
  bool in_room = false;
  std::optional<ChannelId> room;
  bool joined = false;
  std::set<UserId> members;
  std::set<UserId> links_up;
  std::set<UserId> streamers;
  bool muted = false;
  bool deafened = false;
  bool ptt_active = false;
  bool operator==(const CueSnapshot&) const = default;
};

// The sounds a change from `before` to `now` calls for, in the order they play; none
// without a `before`.
std::vector<audio::pipeline::Cue> cues_between(const std::optional<CueSnapshot>& before,
                                               const CueSnapshot& now);

// Whether the settings' event-sound switch of the cue is on.
bool cue_switch_on(const config::CueSwitches& switches, audio::pipeline::Cue cue);
struct App;

// The job as a task whose answer is the report result; none gives none.
Task report_task_of(std::optional<ReportJob> job);
// A summary report of the context, under the daily quota of three (all contexts together).
Task send_summary_report(App& app, std::string_view context, std::string text);
// One "voice-link" summary report per text, in order.
Task report_voice_links(App& app, std::vector<std::string> texts);
// The log line of one link note; a report's text is added to `reports`.
void describe_link_event(const Session& session, UserId user, const voice::model::LinkNote& note,
                         std::vector<std::string>& reports);

// What the program takes from its surroundings; tests give their own.
// The window's background and default text colour.
struct AppStyle {
  toolkit::Color background;
  toolkit::Color text;
};

// Hands a link or folder to xdg-open as its one argument; no shell sees it.
std::expected<void, std::string> xdg_open(const std::string& target);

struct Services {
  platform::credentials::Store* store = nullptr;  // the session tokens
  std::function<Instant()> now;
  // Makes the tray icon with the close-to-tray flag, or says why there is none.
  std::function<std::expected<tray::Tray, std::string>(bool)> make_tray;
  // Hands a link to the system's handler; an error text when that failed.
  std::function<std::expected<void, std::string>(const std::string&)> open_link;
  // Makes the backend of the call's keep-awake request; none: the request asks nothing of
  // the system.
  std::function<std::unique_ptr<platform::keep_awake::Backend>()> keep_awake_backend;
  // The self-update's trust roots, executable and process end; this process's by default.
  update::Options update_options;

  // This process's own: the credential store, the steady clock, the notification area,
  // xdg-open, the system's keep-awake.
  static Services system();
};

struct App {
  struct LoginScreen {
    LoginForm form;
  };
  struct SessionScreen {
    explicit SessionScreen(std::unique_ptr<Session> s) : session(std::move(s)) {}

    std::unique_ptr<Session> session;
    // The snapshot the event sounds were last chosen from; none in a new session.
    std::optional<CueSnapshot> cue_snapshot;
    // The link-lost sound: set at a drop during a call, taken by the next "ready".
    bool link_lost_sound = false;
    std::optional<Instant> link_lost_at;
    std::optional<Instant> last_message_sound;
  };
  using Screen = std::variant<LoginScreen, SessionScreen>;

  Services services;
  std::optional<toolkit::WindowId> window_id;
  toolkit::Theme theme;
  config::Config config;
  std::vector<changelog::Entry> whats_new;
  std::string previous_version;
  Screen screen;
  std::optional<tray::Tray> tray;
  std::string tray_tooltip;  // the last tooltip handed to the tray
  UpdateState update;
  viewer::awake::KeepAwake keep_awake{"in a voice call", false};
  std::optional<update::RejoinNote> rejoin_note;
  // A staged update waiting for the server link to close before the swap.
  struct HandOver {
    std::filesystem::path staged;
    std::optional<update::RejoinNote> note;
  };
  std::optional<HandOver> hand_over;
  std::uint32_t redraw = 0;
  bool show_whats_new_after_login = false;
  // The composer's text when the session ended under it, for the same user's next session.
  struct KeptDraft {
    UserId user;
    std::optional<ChannelId> channel;
    std::string text;
  };
  std::optional<KeptDraft> kept_draft;
  bool focused = false;
  bool maximized = false;
  bool hidden_to_tray = false;

  // Boot: the settings, the session or the login form, the tray, and the start-up tasks.
  static std::pair<App, Task> create(Services services);
  static std::pair<App, Task> create() { return create(Services::system()); }

  // The handler of the message, then the post-step (keep-awake, event sounds, the call
  // summary).
  Task update_with(AppMsg msg);
  Task handle(AppMsg msg);

  std::string title() const;
  toolkit::Element<AppMsg> view() const;
  Subscription subscription() const;

  Session* session();
  const Session* session() const;
  SessionScreen* session_screen();
  LoginForm* login_form();

  // ---- handlers ----
  Task close_requested(toolkit::WindowId window);
  Task apply_window_minimum();
  Task submit_login();
  Task finish_login(std::expected<net::api::AuthResponse, std::string> answer);
  Task on_link_event(net::ws::LinkEvent event);
  void log_out(std::optional<std::string> error);
  Task on_messages_scrolled(const toolkit::Viewport& viewport);
  void open_link(const std::string& url);
  Task on_tray_tick();
  Task on_outside_request(AppMsg::OutsideRequest::Kind kind);
  Task run_tray_actions(const std::vector<tray::TrayAction>& actions);
  Task on_window_event(const toolkit::Event& event, toolkit::WindowId window);
  Task on_key(const toolkit::Event& event);
  Task on_ui_scale_key(std::uint8_t step);
  Task on_setting_changed(SettingChange change);
  Task on_hotkey(HotkeyEvent event);
  // The theme's background and text colours; while the repaint counter is odd the
  // background's red moves 0.0001 toward 0.5, so that every Redraw repaints the window.
  AppStyle app_style() const;
  Task on_push_to_talk(bool held);
  Task toggle_mute();
  Task toggle_deafen();
  // The streams' messages: share picker, going live, watching, the stream engine's feed
  // and the viewers' lines (handlers_stream.cpp).
  Task on_stream_message(streams::Msg msg);
  Task on_stream_feed(AppMsg::Stream m);
  Task on_viewer(AppMsg::Viewer m);
  Task on_viewer_line(UserId streamer, const FromViewer& line);
  // The call's messages (handlers_voice.cpp).
  Task on_voice_message(call::Msg msg);
  Task on_voice_event(voice::commands::VoiceFeed feed);
  Task on_echo_heard();
  // The call model's link notes: logged, their reports sent.
  Task drain_link_notes();
  // The finished call's summary: logged, and filed when it shows trouble.
  Task file_call_summary();

  // The channel-name box (handlers_channel.cpp).
  Task check_for_update(bool manual);
  Task on_update_checked(std::expected<std::optional<update::Manifest>, std::string> result);
  Task on_update_start();
  Task on_update_download(update::DownloadEvent event);
  Task finish_update_hand_over(std::string_view why);
  void apply_update(const std::filesystem::path& staged,
                    const std::optional<update::RejoinNote>& note);
  Task on_reports_tick();
  // ---- pages ----
  // Back to the chat page: key capture and the microphone monitor stop.
  Task back_to_chat();
  // The microphone monitor runs exactly while the settings show their first section in a
  // window that is not hidden to the tray.
  void update_monitor();
  Task open_settings();
  Task probe_encoders_if_needed();
  // Opens one of the data folder's folders with the system's handler.
  void open_folder(bool logs);
  Task on_pages(pages::Msg msg);
  Task on_settings(settings::Msg msg);
  // PUT /profile with these; the accent sent is kept for the answer.
  Task save_profile(std::optional<std::string> avatar, std::string status,
                    std::optional<std::string> accent);
  Task on_profile_message(profile::Msg msg);
  Task on_feedback_message(feedback::Msg msg);
  // The ICE configuration rebuilt from the session's ICE settings.
  static void refresh_ice(Session& s);

  // The chat page (handlers_chat.cpp).
  Task on_channel_selected(ChannelId channel);
  Task on_composer_submitted();
  Task on_history_loaded(AppMsg::HistoryLoaded loaded);
  Task on_jump_to_newest();
  Task on_edit_message(MessageId message);
  Task on_cancel_edit();
  Task on_confirm_delete(MessageId message);
  Task on_emoji_picker_toggled();
  // The pictures of the chat's messages near the scroll position, and the avatars not
  // fetched yet.
  Task prefetch_visible_media();
  Task fetch_missing_avatars();

  // Pictures (handlers_pictures.cpp).
  Task on_files_picked(std::vector<PickedItem> items);
  Task on_image_read(AppMsg::ImageRead read);
  Task on_image_uploaded(AppMsg::ImageUploaded uploaded);
  Task on_attachment_removed(std::uint64_t local_id);
  Task on_inline_image_fetched(AppMsg::InlineImageFetched fetched);
  Task on_avatar_fetched(AppMsg::AvatarFetched fetched);
  Task on_file_dropped(const std::filesystem::path& path);

  // Voice messages (handlers_voice_note.cpp): the recorder's and player's messages, and
  // the voice engine's finished recording.
  Task on_voice_note_message(voice_note::Msg msg);
  Task on_voice_note_done(voice::commands::event::VoiceNoteDone done);

 private:
  Task dispatch(AppMsg msg);
  Task on_login(login::Msg msg);
  Task on_chat(chat::Msg msg);
  Task on_channels(channels::Msg msg);
  Task on_pictures(pictures::Msg msg);
  Task on_reports(reports::Msg msg);
  Task on_updater(updater::Msg msg);
  Task on_window(window::Msg msg);
  Task chat_follow_ups(const FollowUps& follow_ups);
  Task post_step();
  Task window_task(const std::function<Task(toolkit::WindowId)>& make) const;
};

// Sends the composer text, its short codes replaced, with the attachments to the open
// channel; on success the composer, its pictures, the notice and the emoji picker clear.
void send_composed(Session& session, std::vector<AttachmentId> attachments);
// Offers one message to the link sender without waiting; the error text when refused.
std::optional<std::string> offer(Session& session, net::proto::ClientMsg msg);

// Widget tasks on the composer and the message list.
// The feedback form's refusal of a title and description, or none when they may be sent.
std::optional<std::string> feedback_form_error(std::string_view title, std::string_view body);

Task focus_composer();
Task scroll_messages_to_newest();

}  // namespace zarnu::app
