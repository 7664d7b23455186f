// The main window's one message type. Every widget, task, timer, engine and viewer answers
// with an `AppMsg`; `App::update` takes them one at a time. The alternatives keep their
// declaration order: the index of each is its number.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <toolkit/controls.hpp>
#include <toolkit/element.hpp>
#include <toolkit/event.hpp>

#include "app/engine_seams.hpp"
#include "app/report_task.hpp"
#include "app/setting_change.hpp"
#include "attachments/attachments.hpp"
#include "net/api_bodies.hpp"
#include "net/proto/ids.hpp"
#include "net/proto/records.hpp"
#include "net/ws_link.hpp"
#include "update/update.hpp"
#include "voice/commands/voice_feed.hpp"

namespace zarnu::app {

using net::proto::AttachmentId;
using net::proto::ChannelId;
using net::proto::ChannelKind;
using net::proto::MessageId;
using net::proto::UserId;

// Widget ids the handlers address.
inline constexpr std::string_view COMPOSER_ID = "zarnu-composer";
inline constexpr std::string_view MESSAGES_ID = "zarnu-messages";
inline constexpr std::string_view EMOJI_SEARCH_ID = "zarnu-emoji-search";

struct AppMsg {
  // A text, for the many messages that carry only one.
  struct Text {
    std::string text;
  };
  struct None {};

  // Login 0-5
  struct LoginServerEdited : Text {};
  struct LoginUsernameEdited : Text {};
  struct LoginPasswordEdited : Text {};
  struct LoginInviteEdited : Text {};
  struct LoginSubmitted : None {};
  struct AuthFinished {
    std::expected<net::api::AuthResponse, std::string> result;
  };
  // Server link 6
  struct Link {
    net::ws::LinkEvent event;
  };
  // Chat and composer 7-12
  struct ChannelSelected {
    ChannelId channel;
  };
  struct ComposerEdited : Text {};
  struct ComposerSubmitted : None {};
  struct MessagesScrolled {
    toolkit::Viewport viewport;
  };
  // The members column or the channel list scrolled (numbered after the others).
  struct ListScrolled {
    enum class List : std::uint8_t { Members, Channels } list = List::Members;
    toolkit::Viewport viewport;
  };
  // A show request of another launch, or a stop signal (numbered after the others).
  struct OutsideRequest {
    enum class Kind : std::uint8_t { Show, Stop } kind = Kind::Show;
  };
  struct JumpToNewest : None {};
  struct RowMeasured {
    MessageId message;
    float height = 0;
  };
  // Window 13-14
  struct SidebarToggled : None {};
  struct Redraw : None {};
  // Chat 15-22
  struct OpenLink : Text {};
  struct EmojiPickerToggled : None {};
  struct EmojiCategoryPicked {
    std::uint8_t category = 0;
  };
  struct EmojiSearchEdited : Text {};
  struct EmojiPicked : Text {};
  struct EmojiCompleted : Text {};
  struct EmojiPickerClosed : None {};
  struct HistoryLoaded {
    ChannelId channel;
    // The id before which an older page was asked; none for the first page.
    std::optional<MessageId> older_before;
    std::expected<net::api::HistoryResponse, std::string> page;
  };
  // Pictures 23-28
  struct PasteRequested : None {};
  struct FilesPicked {
    std::vector<PickedItem> items;
  };
  struct ImageRead {
    std::uint64_t local_id = 0;
    std::expected<attachments::PickedImage, std::string> image;
  };
  struct ImageUploaded {
    std::uint64_t local_id = 0;
    std::expected<net::proto::Attachment, std::string> result;
  };
  struct AttachmentRemoved {
    std::uint64_t local_id = 0;
  };
  struct InlineImageFetched {
    AttachmentId id;
    std::expected<attachments::Picture, std::string> picture;
  };
  // Channels 29-34
  struct NewChannelClicked {
    ChannelKind kind = ChannelKind::Text;
  };
  struct RenameChannelClicked {
    ChannelId channel;
  };
  struct ChannelNameEdited : Text {};
  struct ChannelNameSubmitted : None {};
  struct ChannelBoxClosed : None {};
  struct ChannelSaved {
    struct New {
      ChannelKind kind = ChannelKind::Text;
    };
    struct Rename {
      ChannelId channel;
    };
    std::variant<New, Rename> target;
    std::expected<net::proto::Channel, std::string> result;
  };
  // Window 35-43
  struct Window {
    toolkit::Event event;
    toolkit::WindowId window;
  };
  struct WindowFound {
    std::optional<toolkit::WindowId> window;
  };
  struct TitleBarDragged : None {};
  struct MinimizeClicked : None {};
  struct MaximizeClicked : None {};
  struct CloseClicked : None {};
  struct TitleBarMenu : None {};
  struct ResizeDragged {
    std::uint8_t direction = 0;
  };
  struct MaximizedKnown {
    bool maximized = false;
  };
  // Ticks 44-46
  struct TrayTick : None {};
  struct CallTick : None {};
  struct ActivityTick : None {};
  // Voice, activity and keys 47-64
  struct ActivityDetected {
    ActivityDetection detection;
  };
  // The voice engine's feed: its sender, one event, or why it did not start.
  struct Voice {
    voice::commands::VoiceFeed feed;
  };
  struct JoinVoice {
    ChannelId channel;
  };
  struct LeaveVoice : None {};
  struct MuteSet {
    bool on = false;
  };
  struct DeafenSet {
    bool on = false;
  };
  struct InputGainSet {
    float gain = 1;
  };
  struct OutputGainSet {
    float gain = 1;
  };
  struct FriendVolumeSet {
    UserId user;
    float volume = 1;
  };
  struct NoiseFilterSet {
    bool on = false;
  };
  struct AutoLevelSet {
    bool on = false;
  };
  struct LevelsFolded : None {};
  struct AudioSettingsSave : None {};
  struct FriendMenuToggled {
    UserId user;
    std::uint8_t place = 0;
  };
  struct FriendMenuHovered {
    bool hovered = false;
  };
  struct FriendMenuDismiss : None {};
  struct PushToTalk {
    bool held = false;
  };
  struct Hotkey {
    HotkeyEvent event;
  };
  // Settings 65-66
  struct CapturePttKey {
    bool on = false;
  };
  struct CaptureShortcut {
    std::uint8_t slot = 0;  // 0-3, 255 cancels
  };
  // Voice messages 67-75
  struct RecordStart : None {};
  struct RecordSend : None {};
  struct RecordCancel : None {};
  struct VoiceMessageUploaded {
    std::expected<net::proto::Attachment, std::string> result;
  };
  struct VoiceMessagePlay {
    AttachmentId id;
    std::uint32_t duration_ms = 0;
  };
  struct VoiceMessageFetched {
    AttachmentId id;
    // Shared by the clip cache, the waveform decoder and the player.
    std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, std::string> bytes;
  };
  struct VoiceMessageSeek {
    AttachmentId id;
    std::uint8_t gesture = 0;  // 0 move, 1 press, 2 release, 3 exit
    float x = 0;               // the position over the waveform, 0..159 (moves only)
    std::uint32_t duration_ms = 0;
  };
  // The message's waveform levels, or why it has none.
  struct VoiceMessageDecoded {
    AttachmentId id;
    std::expected<std::vector<std::uint8_t>, std::string> levels;
  };
  struct PlaybackTick : None {};
  // Avatars and profile 76-85
  struct AvatarFetched {
    std::string key;
    std::expected<attachments::Picture, std::string> picture;
  };
  struct OpenProfile {
    UserId user;
  };
  struct StatusEdited : Text {};
  struct StatusSaved : None {};
  struct AccentPicked : Text {};
  struct AvatarRemoved : None {};
  struct AvatarPrepared {
    std::expected<std::vector<std::uint8_t>, std::string> png;
  };
  struct AvatarUploaded {
    std::expected<net::proto::Attachment, std::string> result;
  };
  struct ProfileSaved {
    std::expected<net::proto::Profile, std::string> result;
  };
  struct ProfileClosed : None {};
  // Message actions 86-90
  struct EditMessage {
    MessageId message;
  };
  struct CancelEdit : None {};
  struct AskDelete {
    MessageId message;
  };
  struct ConfirmDelete {
    MessageId message;
  };
  struct CancelDelete : None {};
  // Reports 91-95
  struct SystemInfo {
    std::string os;
    std::string gpu;
  };
  struct ReportsTick : None {};
  struct ErrorReportsSent {
    ReportOutcome outcome;
  };
  struct IHearEcho : None {};
  struct AudioDebugUploaded {
    std::expected<std::string, std::string> result;
  };
  // Update 96-102
  struct UpdateChecked {
    std::expected<std::optional<update::Manifest>, std::string> result;
  };
  struct UpdateCheckTick : None {};
  struct CheckForUpdates : None {};
  struct DownloadUpdate : None {};
  struct UpdateProgress {
    update::DownloadEvent event;
  };
  struct HandOverTimeout : None {};
  struct UpdateDismissed : None {};
  // Pages and settings 103-116
  struct OpenWhatsNew : None {};
  struct WhatsNewClosed : None {};
  struct OpenSettings : None {};
  struct OpenSettingsAt {
    std::uint8_t tab = 0;
  };
  struct EncodersProbed {
    std::string h264;
    std::optional<std::string> av1;
  };
  struct SettingsClosed : None {};
  struct SettingsTabSelected {
    std::uint8_t tab = 0;
  };
  struct SettingChanged {
    SettingChange change;
  };
  struct SaveSettings : None {};
  struct MicTestSound : None {};
  struct PreviewCue : None {};
  struct OpenConfigFolder : None {};
  struct OpenLogsFolder : None {};
  struct DevicesListed {
    struct Lists {
      std::vector<std::string> inputs;
      std::vector<std::string> outputs;
    };
    std::expected<Lists, std::string> result;
  };
  // Keys 117-118
  struct Key {
    toolkit::Event event;
  };
  struct UiScaleKey {
    std::uint8_t step = 0;  // 0 larger, 1 smaller, other: back to 100 %
  };
  // Feedback 119-128
  struct OpenFeedback : None {};
  struct FeedbackClosed : None {};
  struct FeedbackLoaded {
    std::expected<std::vector<net::api::Feedback>, std::string> result;
  };
  struct FeedbackKindPicked {
    std::uint8_t kind = 0;
  };
  struct FeedbackTitleEdited : Text {};
  struct FeedbackBodyEdited {
    toolkit::EditorAction action;
  };
  struct FeedbackSubmitted : None {};
  struct FeedbackFiled {
    std::expected<net::api::Feedback, std::string> result;
  };
  struct FeedbackVote {
    std::int64_t id = 0;
  };
  struct FeedbackVoted {
    std::expected<net::api::Feedback, std::string> result;
  };
  // Streams and viewers 129-139
  struct OpenSharePicker : None {};
  struct StreamShortcut : None {};
  struct SourcesListed {
    std::vector<CaptureSource> sources;
    std::string h264;
    std::optional<std::string> av1;
  };
  struct SourcePicked {
    std::size_t index = 0;
  };
  struct GoLive : None {};
  struct SharePickerClosed : None {};
  struct StopStreaming : None {};
  struct Watch {
    UserId user;
  };
  struct StopWatching {
    UserId user;
  };
  struct Stream {
    std::variant<StreamEvent, StreamCommandSender> item;
  };
  struct Viewer {
    UserId streamer;
    std::variant<FromViewer, ViewerEnded> item;
  };
  // Log out 140
  struct LogOut : None {};

  using Variant = std::variant<
      LoginServerEdited, LoginUsernameEdited, LoginPasswordEdited, LoginInviteEdited,
      LoginSubmitted, AuthFinished, Link, ChannelSelected, ComposerEdited, ComposerSubmitted,
      MessagesScrolled, JumpToNewest, RowMeasured, SidebarToggled, Redraw, OpenLink,
      EmojiPickerToggled, EmojiCategoryPicked, EmojiSearchEdited, EmojiPicked, EmojiCompleted,
      EmojiPickerClosed, HistoryLoaded, PasteRequested, FilesPicked, ImageRead, ImageUploaded,
      AttachmentRemoved, InlineImageFetched, NewChannelClicked, RenameChannelClicked,
      ChannelNameEdited, ChannelNameSubmitted, ChannelBoxClosed, ChannelSaved, Window, WindowFound,
      TitleBarDragged, MinimizeClicked, MaximizeClicked, CloseClicked, TitleBarMenu, ResizeDragged,
      MaximizedKnown, TrayTick, CallTick, ActivityTick, ActivityDetected, Voice, JoinVoice,
      LeaveVoice, MuteSet, DeafenSet, InputGainSet, OutputGainSet, FriendVolumeSet, NoiseFilterSet,
      AutoLevelSet, LevelsFolded, AudioSettingsSave, FriendMenuToggled, FriendMenuHovered,
      FriendMenuDismiss, PushToTalk, Hotkey, CapturePttKey, CaptureShortcut, RecordStart,
      RecordSend, RecordCancel, VoiceMessageUploaded, VoiceMessagePlay, VoiceMessageFetched,
      VoiceMessageSeek, VoiceMessageDecoded, PlaybackTick, AvatarFetched, OpenProfile, StatusEdited,
      StatusSaved, AccentPicked, AvatarRemoved, AvatarPrepared, AvatarUploaded, ProfileSaved,
      ProfileClosed, EditMessage, CancelEdit, AskDelete, ConfirmDelete, CancelDelete, SystemInfo,
      ReportsTick, ErrorReportsSent, IHearEcho, AudioDebugUploaded, UpdateChecked, UpdateCheckTick,
      CheckForUpdates, DownloadUpdate, UpdateProgress, HandOverTimeout, UpdateDismissed,
      OpenWhatsNew, WhatsNewClosed, OpenSettings, OpenSettingsAt, EncodersProbed, SettingsClosed,
      SettingsTabSelected, SettingChanged, SaveSettings, MicTestSound, PreviewCue, OpenConfigFolder,
      OpenLogsFolder, DevicesListed, Key, UiScaleKey, OpenFeedback, FeedbackClosed, FeedbackLoaded,
      FeedbackKindPicked, FeedbackTitleEdited, FeedbackBodyEdited, FeedbackSubmitted, FeedbackFiled,
      FeedbackVote, FeedbackVoted, OpenSharePicker, StreamShortcut, SourcesListed, SourcePicked,
      GoLive, SharePickerClosed, StopStreaming, Watch, StopWatching, Stream, Viewer, LogOut,
      ListScrolled, OutsideRequest>;

  Variant value;

  template <class T>
  static constexpr bool is_alternative = []<class... A>(std::variant<A...>*) {
    return (std::is_same_v<T, A> || ...);
  }(static_cast<Variant*>(nullptr));

  // Any alternative converts, so views write `AppMsg::LoginSubmitted{}` where a message goes.
  // The alternative is named exactly: the variant's own converting constructor would make
  // every such line resolve an overload set of all the alternatives.
  template <class T>
  requires is_alternative<std::remove_cvref_t<T>> AppMsg(T&& v)
      : value(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}

  // Out of line: the variant's copy, move and destruction over all its alternatives are
  // compiled once, in messages.cpp, rather than in every file that passes a message on.
  AppMsg(const AppMsg&);
  AppMsg(AppMsg&&) noexcept;
  AppMsg& operator=(const AppMsg&);
  AppMsg& operator=(AppMsg&&) noexcept;
  ~AppMsg();

  std::size_t index() const { return value.index(); }
};

// "Text" and "None" are only bases: keep them out of the variant's conversions.
static_assert(std::variant_size_v<AppMsg::Variant> == 143);

}  // namespace zarnu::app
