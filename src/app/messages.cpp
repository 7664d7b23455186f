// The message type's copy, move and destruction, compiled here once, and the numbers of
// the messages.
#include "app/messages.hpp"

namespace zarnu::app {

AppMsg::AppMsg(const AppMsg&) = default;
// Being `noexcept` lets containers such as `std::vector` move messages when they grow instead of
// copying them; an alternative that threw while moving would end the program.
AppMsg::AppMsg(AppMsg&&) noexcept = default;
AppMsg& AppMsg::operator=(const AppMsg&) = default;
AppMsg& AppMsg::operator=(AppMsg&&) noexcept = default;
AppMsg::~AppMsg() = default;

namespace {

// A bare list of types, used at compile time only: a type's position in it is its number.
template <class... T>
struct Numbered {
  template <class M>
  static constexpr std::size_t number_of() {
    // The fold compares `M` with each type from the left and stops at the first match; each miss
    // adds one to `i` and yields false so that the search goes on. For `LoginPasswordEdited` two
    // misses leave `i` at 2, its number.
    std::size_t i = 0;
    const bool found = ((std::is_same_v<M, T> ? true : (++i, false)) || ...);
    // An unlisted type gives the list's length, one past the last valid number, which `number()`
    // rejects.
    return found ? i : sizeof...(T);
  }
  static constexpr std::size_t size = sizeof...(T);
};

// Every message, in the order the numbers were given out.
using All = Numbered<
    AppMsg::LoginServerEdited, AppMsg::LoginUsernameEdited, AppMsg::LoginPasswordEdited,
    AppMsg::LoginInviteEdited, AppMsg::LoginSubmitted, AppMsg::AuthFinished, AppMsg::Link,
    AppMsg::ChannelSelected, AppMsg::ComposerEdited, AppMsg::ComposerSubmitted,
    AppMsg::MessagesScrolled, AppMsg::JumpToNewest, AppMsg::RowMeasured, AppMsg::SidebarToggled,
    AppMsg::Redraw, AppMsg::OpenLink, AppMsg::EmojiPickerToggled, AppMsg::EmojiCategoryPicked,
    AppMsg::EmojiSearchEdited, AppMsg::EmojiPicked, AppMsg::EmojiCompleted,
    AppMsg::EmojiPickerClosed, AppMsg::HistoryLoaded, AppMsg::PasteRequested, AppMsg::FilesPicked,
    AppMsg::ImageRead, AppMsg::ImageUploaded, AppMsg::AttachmentRemoved, AppMsg::InlineImageFetched,
    AppMsg::NewChannelClicked, AppMsg::RenameChannelClicked, AppMsg::ChannelNameEdited,
    AppMsg::ChannelNameSubmitted, AppMsg::ChannelBoxClosed, AppMsg::ChannelSaved, AppMsg::Window,
    AppMsg::WindowFound, AppMsg::TitleBarDragged, AppMsg::MinimizeClicked, AppMsg::MaximizeClicked,
    AppMsg::CloseClicked, AppMsg::TitleBarMenu, AppMsg::ResizeDragged, AppMsg::MaximizedKnown,
    AppMsg::TrayTick, AppMsg::CallTick, AppMsg::ActivityTick, AppMsg::ActivityDetected,
    AppMsg::Voice, AppMsg::JoinVoice, AppMsg::LeaveVoice, AppMsg::MuteSet, AppMsg::DeafenSet,
    AppMsg::InputGainSet, AppMsg::OutputGainSet, AppMsg::FriendVolumeSet, AppMsg::NoiseFilterSet,
    AppMsg::AutoLevelSet, AppMsg::LevelsFolded, AppMsg::AudioSettingsSave,
    AppMsg::FriendMenuToggled, AppMsg::FriendMenuHovered, AppMsg::FriendMenuDismiss,
    AppMsg::PushToTalk, AppMsg::Hotkey, AppMsg::CapturePttKey, AppMsg::CaptureShortcut,
    AppMsg::RecordStart, AppMsg::RecordSend, AppMsg::RecordCancel, AppMsg::VoiceMessageUploaded,
    AppMsg::VoiceMessagePlay, AppMsg::VoiceMessageFetched, AppMsg::VoiceMessageSeek,
    AppMsg::VoiceMessageDecoded, AppMsg::PlaybackTick, AppMsg::AvatarFetched, AppMsg::OpenProfile,
    AppMsg::StatusEdited, AppMsg::StatusSaved, AppMsg::AccentPicked, AppMsg::AvatarRemoved,
    AppMsg::AvatarPrepared, AppMsg::AvatarUploaded, AppMsg::ProfileSaved, AppMsg::ProfileClosed,
    AppMsg::EditMessage, AppMsg::CancelEdit, AppMsg::AskDelete, AppMsg::ConfirmDelete,
    AppMsg::CancelDelete, AppMsg::SystemInfo, AppMsg::ReportsTick, AppMsg::ErrorReportsSent,
    AppMsg::IHearEcho, AppMsg::AudioDebugUploaded, AppMsg::UpdateChecked, AppMsg::UpdateCheckTick,
    AppMsg::CheckForUpdates, AppMsg::DownloadUpdate, AppMsg::UpdateProgress,
    AppMsg::HandOverTimeout, AppMsg::UpdateDismissed, AppMsg::OpenWhatsNew, AppMsg::WhatsNewClosed,
    AppMsg::OpenSettings, AppMsg::OpenSettingsAt, AppMsg::EncodersProbed, AppMsg::SettingsClosed,
    AppMsg::SettingsTabSelected, AppMsg::SettingChanged, AppMsg::SaveSettings, AppMsg::MicTestSound,
    AppMsg::PreviewCue, AppMsg::OpenConfigFolder, AppMsg::OpenLogsFolder, AppMsg::DevicesListed,
    AppMsg::Key, AppMsg::UiScaleKey, AppMsg::OpenFeedback, AppMsg::FeedbackClosed,
    AppMsg::FeedbackLoaded, AppMsg::FeedbackKindPicked, AppMsg::FeedbackTitleEdited,
    AppMsg::FeedbackBodyEdited, AppMsg::FeedbackSubmitted, AppMsg::FeedbackFiled,
    AppMsg::FeedbackVote, AppMsg::FeedbackVoted, AppMsg::OpenSharePicker, AppMsg::StreamShortcut,
    AppMsg::SourcesListed, AppMsg::SourcePicked, AppMsg::GoLive, AppMsg::SharePickerClosed,
    AppMsg::StopStreaming, AppMsg::Watch, AppMsg::StopWatching, AppMsg::Stream, AppMsg::Viewer,
    AppMsg::LogOut, AppMsg::ListScrolled, AppMsg::OutsideRequest>;

// Inserting or removing an entry shifts the number of every one after it, so a new message goes at
// the end and this count rises with it. The last entry, `OutsideRequest`, has number 142.
static_assert(All::size == 143);

// The number is worked out while compiling. As `index()` instantiates this for every alternative
// it can meet, a message type left out of `All` stops the build instead of yielding a wrong number
// at run time.
template <class M>
constexpr std::size_t number() {
  constexpr std::size_t n = All::number_of<M>();
  static_assert(n < All::size, "a message without a number");
  return n;
}

}  // namespace

// The number comes from the type held, not from the variants' own indices, so regrouping features
// or reordering their alternatives leaves it unchanged. `LogOut` is at index 6 within
// `login::Msg`, yet its number here is 140.
std::size_t AppMsg::index() const {
  return std::visit(
      [](const auto& m) -> std::size_t {
        using M = std::remove_cvref_t<decltype(m)>;
        // A nested `Variant` type marks a feature's wrapper, whose inner message has the number;
        // the wrapper itself is not in `All`. A top-level struct that gained a member type of that
        // name would be taken for a wrapper.
        if constexpr (requires { typename M::Variant; }) {
          return std::visit(
              [](const auto& inner) { return number<std::remove_cvref_t<decltype(inner)>>(); },
              m.value);
        } else {
          // `Link`, `Voice`, `Stream` and `Viewer` are listed in `All` themselves: `Link` gives 6.
          return number<M>();
        }
      },
      value);
}

}  // namespace zarnu::app
