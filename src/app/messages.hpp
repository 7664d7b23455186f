// The main window's message: which feature it is for, or an event of the server link or
// of an engine. Every widget, task, timer, engine and viewer answers with an `AppMsg`;
// `App::update` takes them one at a time and hands each to its feature.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include <toolkit/element.hpp>

#include "app/call/msg.hpp"
#include "app/channels/msg.hpp"
#include "app/chat/msg.hpp"
#include "app/engine_seams.hpp"
#include "app/feedback/msg.hpp"
#include "app/login/msg.hpp"
#include "app/message_parts.hpp"
#include "app/pages/msg.hpp"
#include "app/pictures/msg.hpp"
#include "app/profile/msg.hpp"
#include "app/reports/msg.hpp"
#include "app/settings/msg.hpp"
#include "app/streams/msg.hpp"
#include "app/updater/msg.hpp"
#include "app/voice_note/msg.hpp"
#include "app/window/msg.hpp"
#include "net/proto/ids.hpp"
#include "net/ws_link.hpp"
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
  // The server link's events.
  struct Link {
    net::ws::LinkEvent event;
  };
  // The voice engine's feed: its sender, one event, or why it did not start.
  struct Voice {
    voice::commands::VoiceFeed feed;
  };
  // The stream engine's events, or its sender.
  struct Stream {
    std::variant<StreamEvent, StreamCommandSender> item;
  };
  // A viewer process's lines, or its end.
  struct Viewer {
    UserId streamer;
    std::variant<FromViewer, ViewerEnded> item;
  };

  // The features' messages keep their names here, so `AppMsg::LoginSubmitted{}` is one.
  // login
  using LoginServerEdited = login::LoginServerEdited;
  using LoginUsernameEdited = login::LoginUsernameEdited;
  using LoginPasswordEdited = login::LoginPasswordEdited;
  using LoginInviteEdited = login::LoginInviteEdited;
  using LoginSubmitted = login::LoginSubmitted;
  using AuthFinished = login::AuthFinished;
  using LogOut = login::LogOut;
  // chat
  using ChannelSelected = chat::ChannelSelected;
  using ComposerEdited = chat::ComposerEdited;
  using ComposerSubmitted = chat::ComposerSubmitted;
  using MessagesScrolled = chat::MessagesScrolled;
  using JumpToNewest = chat::JumpToNewest;
  using RowMeasured = chat::RowMeasured;
  using OpenLink = chat::OpenLink;
  using EmojiPickerToggled = chat::EmojiPickerToggled;
  using EmojiCategoryPicked = chat::EmojiCategoryPicked;
  using EmojiSearchEdited = chat::EmojiSearchEdited;
  using EmojiPicked = chat::EmojiPicked;
  using EmojiCompleted = chat::EmojiCompleted;
  using EmojiPickerClosed = chat::EmojiPickerClosed;
  using HistoryLoaded = chat::HistoryLoaded;
  using EditMessage = chat::EditMessage;
  using CancelEdit = chat::CancelEdit;
  using AskDelete = chat::AskDelete;
  using ConfirmDelete = chat::ConfirmDelete;
  using CancelDelete = chat::CancelDelete;
  // channels
  using NewChannelClicked = channels::NewChannelClicked;
  using RenameChannelClicked = channels::RenameChannelClicked;
  using ChannelNameEdited = channels::ChannelNameEdited;
  using ChannelNameSubmitted = channels::ChannelNameSubmitted;
  using ChannelBoxClosed = channels::ChannelBoxClosed;
  using ChannelSaved = channels::ChannelSaved;
  // pictures
  using PasteRequested = pictures::PasteRequested;
  using FilesPicked = pictures::FilesPicked;
  using ImageRead = pictures::ImageRead;
  using ImageUploaded = pictures::ImageUploaded;
  using AttachmentRemoved = pictures::AttachmentRemoved;
  using InlineImageFetched = pictures::InlineImageFetched;
  using AvatarFetched = pictures::AvatarFetched;
  // voice_note
  using RecordStart = voice_note::RecordStart;
  using RecordSend = voice_note::RecordSend;
  using RecordCancel = voice_note::RecordCancel;
  using VoiceMessageUploaded = voice_note::VoiceMessageUploaded;
  using VoiceMessagePlay = voice_note::VoiceMessagePlay;
  using VoiceMessageFetched = voice_note::VoiceMessageFetched;
  using VoiceMessageSeek = voice_note::VoiceMessageSeek;
  using VoiceMessageDecoded = voice_note::VoiceMessageDecoded;
  using PlaybackTick = voice_note::PlaybackTick;
  // call
  using JoinVoice = call::JoinVoice;
  using LeaveVoice = call::LeaveVoice;
  using CallTick = call::CallTick;
  using MuteSet = call::MuteSet;
  using DeafenSet = call::DeafenSet;
  using InputGainSet = call::InputGainSet;
  using OutputGainSet = call::OutputGainSet;
  using FriendVolumeSet = call::FriendVolumeSet;
  using NoiseFilterSet = call::NoiseFilterSet;
  using AutoLevelSet = call::AutoLevelSet;
  using LevelsFolded = call::LevelsFolded;
  using AudioSettingsSave = call::AudioSettingsSave;
  using FriendMenuToggled = call::FriendMenuToggled;
  using FriendMenuHovered = call::FriendMenuHovered;
  using FriendMenuDismiss = call::FriendMenuDismiss;
  using PushToTalk = call::PushToTalk;
  using IHearEcho = call::IHearEcho;
  using AudioDebugUploaded = call::AudioDebugUploaded;
  // streams
  using OpenSharePicker = streams::OpenSharePicker;
  using StreamShortcut = streams::StreamShortcut;
  using SourcesListed = streams::SourcesListed;
  using SourcePicked = streams::SourcePicked;
  using GoLive = streams::GoLive;
  using SharePickerClosed = streams::SharePickerClosed;
  using StopStreaming = streams::StopStreaming;
  using Watch = streams::Watch;
  using StopWatching = streams::StopWatching;
  // settings
  using OpenSettings = settings::OpenSettings;
  using OpenSettingsAt = settings::OpenSettingsAt;
  using EncodersProbed = settings::EncodersProbed;
  using SettingsClosed = settings::SettingsClosed;
  using SettingsTabSelected = settings::SettingsTabSelected;
  using SettingChanged = settings::SettingChanged;
  using SaveSettings = settings::SaveSettings;
  using MicTestSound = settings::MicTestSound;
  using PreviewCue = settings::PreviewCue;
  using OpenConfigFolder = settings::OpenConfigFolder;
  using OpenLogsFolder = settings::OpenLogsFolder;
  using DevicesListed = settings::DevicesListed;
  using CapturePttKey = settings::CapturePttKey;
  using CaptureShortcut = settings::CaptureShortcut;
  // profile
  using OpenProfile = profile::OpenProfile;
  using StatusEdited = profile::StatusEdited;
  using StatusSaved = profile::StatusSaved;
  using AccentPicked = profile::AccentPicked;
  using AvatarRemoved = profile::AvatarRemoved;
  using AvatarPrepared = profile::AvatarPrepared;
  using AvatarUploaded = profile::AvatarUploaded;
  using ProfileSaved = profile::ProfileSaved;
  using ProfileClosed = profile::ProfileClosed;
  using ActivityTick = profile::ActivityTick;
  using ActivityDetected = profile::ActivityDetected;
  // feedback
  using OpenFeedback = feedback::OpenFeedback;
  using FeedbackClosed = feedback::FeedbackClosed;
  using FeedbackLoaded = feedback::FeedbackLoaded;
  using FeedbackKindPicked = feedback::FeedbackKindPicked;
  using FeedbackTitleEdited = feedback::FeedbackTitleEdited;
  using FeedbackBodyEdited = feedback::FeedbackBodyEdited;
  using FeedbackSubmitted = feedback::FeedbackSubmitted;
  using FeedbackFiled = feedback::FeedbackFiled;
  using FeedbackVote = feedback::FeedbackVote;
  using FeedbackVoted = feedback::FeedbackVoted;
  // reports
  using SystemInfo = reports::SystemInfo;
  using ReportsTick = reports::ReportsTick;
  using ErrorReportsSent = reports::ErrorReportsSent;
  // updater
  using UpdateChecked = updater::UpdateChecked;
  using UpdateCheckTick = updater::UpdateCheckTick;
  using CheckForUpdates = updater::CheckForUpdates;
  using DownloadUpdate = updater::DownloadUpdate;
  using UpdateProgress = updater::UpdateProgress;
  using HandOverTimeout = updater::HandOverTimeout;
  using UpdateDismissed = updater::UpdateDismissed;
  // window
  using Window = window::Window;
  using WindowFound = window::WindowFound;
  using TitleBarDragged = window::TitleBarDragged;
  using MinimizeClicked = window::MinimizeClicked;
  using MaximizeClicked = window::MaximizeClicked;
  using CloseClicked = window::CloseClicked;
  using TitleBarMenu = window::TitleBarMenu;
  using ResizeDragged = window::ResizeDragged;
  using MaximizedKnown = window::MaximizedKnown;
  using SidebarToggled = window::SidebarToggled;
  using Redraw = window::Redraw;
  using TrayTick = window::TrayTick;
  using OutsideRequest = window::OutsideRequest;
  using Key = window::Key;
  using UiScaleKey = window::UiScaleKey;
  using ListScrolled = window::ListScrolled;
  using Hotkey = window::Hotkey;
  // pages
  using OpenWhatsNew = pages::OpenWhatsNew;
  using WhatsNewClosed = pages::WhatsNewClosed;

  using Variant =
      std::variant<login::Msg, chat::Msg, channels::Msg, pictures::Msg, voice_note::Msg, call::Msg,
                   streams::Msg, settings::Msg, profile::Msg, feedback::Msg, reports::Msg,
                   updater::Msg, window::Msg, pages::Msg, Link, Voice, Stream, Viewer>;

  Variant value;

  // The feature whose message `T` is; void for the top-level alternatives.
  template <class T, class... F>
  struct feature_of_in {
    using type = void;
  };
  template <class T, class F, class... Rest>
  struct feature_of_in<T, F, Rest...> {
    using type = std::conditional_t<F::template is_alternative<T>, F,
                                    typename feature_of_in<T, Rest...>::type>;
  };
  template <class T>
  using feature_of = typename feature_of_in<T, login::Msg, chat::Msg, channels::Msg, pictures::Msg,
                                            voice_note::Msg, call::Msg, streams::Msg, settings::Msg,
                                            profile::Msg, feedback::Msg, reports::Msg, updater::Msg,
                                            window::Msg, pages::Msg>::type;

  template <class T>
  static constexpr bool is_alternative = []<class... A>(std::variant<A...>*) {
    return (std::is_same_v<T, A> || ...);
  }(static_cast<Variant*>(nullptr));

  template <class T>
  static constexpr bool is_message = is_alternative<T> || !std::is_void_v<feature_of<T>>;

  // A top-level alternative or any feature's message converts, so views write
  // `AppMsg::LoginSubmitted{}` where a message goes. Named exactly: the variant's own
  // converting constructor would make every such line resolve an overload set of all.
  template <class T>
  requires is_alternative<std::remove_cvref_t<T>> AppMsg(T&& v)
      : value(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}
  template <class T>
  requires(!is_alternative<std::remove_cvref_t<T>> &&
           !std::is_void_v<feature_of<std::remove_cvref_t<T>>>) AppMsg(T&& v)
      : value(std::in_place_type<feature_of<std::remove_cvref_t<T>>>, std::forward<T>(v)) {}

  // Out of line: the variant's copy, move and destruction over all its alternatives are
  // compiled once, in messages.cpp, rather than in every file that passes a message on.
  AppMsg(const AppMsg&);
  AppMsg(AppMsg&&) noexcept;
  AppMsg& operator=(const AppMsg&);
  AppMsg& operator=(AppMsg&&) noexcept;
  ~AppMsg();

  // The message's number in the list of all of them (features in the order they were
  // added): stable where a feature's own index is not.
  std::size_t index() const;

  // The feature message or top-level alternative `T`, if that is what this holds.
  template <class T>
  const T* get_if() const {
    if constexpr (is_alternative<T>) {
      return std::get_if<T>(&value);
    } else {
      using F = feature_of<T>;
      static_assert(!std::is_void_v<F>, "not a message of the main window");
      const F* f = std::get_if<F>(&value);
      return f ? std::get_if<T>(&f->value) : nullptr;
    }
  }
  template <class T>
  bool holds() const {
    return get_if<T>() != nullptr;
  }
  // The held `T`; throws std::bad_variant_access for another.
  template <class T>
  const T& get() const {
    if (const T* t = get_if<T>()) return *t;
    throw std::bad_variant_access();
  }
};

static_assert(std::variant_size_v<AppMsg::Variant> == 18);

}  // namespace zarnu::app
