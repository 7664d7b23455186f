// The main window's commands to the voice engine: one value type of 38 kinds, carried by
// value over the engine's bounded queue. Texts, lists and device choices inside a command
// are owned by it; a voice message's bytes are shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/audio_settings.hpp"
#include "net/proto/ids.hpp"

namespace zarnu::voice::commands {

using net::proto::AttachmentId;
using net::proto::UserId;

// Why an audio debug recording is cut; the text names an uploaded recording's reason.
enum class DebugReason : std::uint8_t { Leaking, Unremoved, HeardEcho, FriendHeard, CallEnd, Dev };

inline constexpr std::array<std::string_view, 6> DEBUG_REASON_TEXTS = {
    "leaking", "unremoved", "heard-echo", "friend-heard", "call-end", "dev"};

// "leaking" … "dev"; a byte outside the six values gives "unknown".
std::string_view debug_reason_text(DebugReason reason);

namespace cmd {

struct OpenCallAudio {
  config::DeviceChoice devices;
  bool operator==(const OpenCallAudio&) const = default;
};
struct CloseCallAudio {
  bool operator==(const CloseCallAudio&) const = default;
};
struct SetAudioDebug {
  std::optional<std::string> save_path;  // the main window leaves it absent
  bool on = false;
  bool hand_over = false;  // hand finished recordings back as AudioDebugWritten
  bool operator==(const SetAudioDebug&) const = default;
};
struct SetRememberedRelayed {
  std::vector<UserId> friends;
  bool operator==(const SetRememberedRelayed&) const = default;
};
struct SaveAudioDebug {
  DebugReason reason = DebugReason::Dev;
  bool operator==(const SaveAudioDebug&) const = default;
};
// Present while the settings page shows the microphone; absent when it stops.
struct Monitor {
  std::optional<config::DeviceChoice> devices;
  bool operator==(const Monitor&) const = default;
};
struct SwitchDevices {
  config::DeviceChoice devices;
  bool operator==(const SwitchDevices&) const = default;
};
struct Call {
  UserId user;
  bool operator==(const Call&) const = default;
};
struct RestartIce {
  UserId user;
  bool operator==(const RestartIce&) const = default;
};
struct RemoteOffer {
  std::string sdp;
  UserId from;
  bool operator==(const RemoteOffer&) const = default;
};
struct RemoteAnswer {
  std::string sdp;
  UserId from;
  bool operator==(const RemoteAnswer&) const = default;
};
// The candidate as the JSON text of an RTCIceCandidateInit, passed on unchanged.
struct RemoteCandidate {
  std::string candidate;
  UserId from;
  bool operator==(const RemoteCandidate&) const = default;
};
struct CloseLink {
  UserId user;
  bool operator==(const CloseLink&) const = default;
};
struct HangUpAll {
  bool operator==(const HangUpAll&) const = default;
};
struct SetSilenced {
  bool on = false;
  bool operator==(const SetSilenced&) const = default;
};
struct SetDeafened {
  bool on = false;
  bool operator==(const SetDeafened&) const = default;
};
struct SetInputGain {
  float gain = 1.0f;  // linear factor
  bool operator==(const SetInputGain&) const = default;
};
struct SetOutputGain {
  float gain = 1.0f;  // linear factor
  bool operator==(const SetOutputGain&) const = default;
};
struct SetFriendGain {
  UserId user;
  float gain = 1.0f;  // 0 silences the friend
  bool operator==(const SetFriendGain&) const = default;
};
inline constexpr std::uint8_t FOLLOW_GLOBAL_LEVELING = 255;
struct SetFriendLeveling {
  UserId user;
  std::uint8_t mode = FOLLOW_GLOBAL_LEVELING;
  bool operator==(const SetFriendLeveling&) const = default;
};
struct SetDenoise {
  bool on = false;
  bool operator==(const SetDenoise&) const = default;
};
struct SetNormalize {
  bool on = false;
  bool operator==(const SetNormalize&) const = default;
};
struct SetTuning {
  config::Tuning tuning;
  bool operator==(const SetTuning&) const = default;
};
struct SetVad {
  std::uint32_t on = 0;
  float sensitivity = 0.0f;
  std::uint32_t hold_frames = 0;  // 10 ms frames
  bool operator==(const SetVad&) const = default;
};
struct SetAgc {
  bool on = false;
  bool operator==(const SetAgc&) const = default;
};
struct SetCompressor {
  std::uint8_t mode = 0;  // off, light, strong
  bool operator==(const SetCompressor&) const = default;
};
struct SetLeveling {
  std::uint8_t mode = 0;  // off, gentle, firm
  bool operator==(const SetLeveling&) const = default;
};
struct SetEchoGuard {
  bool on = false;
  bool operator==(const SetEchoGuard&) const = default;
};
// Auto (fixed false), or Fixed(frames).
struct SetJitter {
  bool fixed = false;
  std::uint64_t frames = 0;
  bool operator==(const SetJitter&) const = default;
};
// While on, the engine reports the microphone meter and the echo guard's readings.
struct SetLevelMeter {
  bool on = false;
  bool operator==(const SetLevelMeter&) const = default;
};
struct TestTone {
  bool operator==(const TestTone&) const = default;
};
struct PlayCue {
  std::uint8_t cue = 0;  // the event sound's index
  bool operator==(const PlayCue&) const = default;
};
struct PlayAlert {
  config::DeviceChoice devices;
  std::uint8_t cue = 0;
  bool operator==(const PlayAlert&) const = default;
};
struct SetSoundsVolume {
  float volume = 1.0f;  // 0 while event sounds are off
  bool operator==(const SetSoundsVolume&) const = default;
};

namespace note {
struct Start {
  config::DeviceChoice devices;
  bool operator==(const Start&) const = default;
};
struct Finish {
  bool operator==(const Finish&) const = default;
};
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
}  // namespace note

using VoiceNoteCmd = std::variant<note::Start, note::Finish, note::Cancel>;

struct VoiceNote {
  VoiceNoteCmd note;
  bool operator==(const VoiceNote&) const = default;
};
struct PlayVoiceMessage {
  config::DeviceChoice devices;
  AttachmentId message;
  std::shared_ptr<const std::vector<std::uint8_t>> clip;  // the Ogg Opus bytes as downloaded
  std::uint32_t start_ms = 0;
  bool operator==(const PlayVoiceMessage&) const = default;
};
struct StopVoiceMessage {
  bool operator==(const StopVoiceMessage&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

}  // namespace cmd

// One command; the variant's index is the kind.
struct VoiceCmd {
  using Variant = std::variant<
      cmd::OpenCallAudio, cmd::CloseCallAudio, cmd::SetAudioDebug, cmd::SetRememberedRelayed,
      cmd::SaveAudioDebug, cmd::Monitor, cmd::SwitchDevices, cmd::Call, cmd::RestartIce,
      cmd::RemoteOffer, cmd::RemoteAnswer, cmd::RemoteCandidate, cmd::CloseLink, cmd::HangUpAll,
      cmd::SetSilenced, cmd::SetDeafened, cmd::SetInputGain, cmd::SetOutputGain, cmd::SetFriendGain,
      cmd::SetFriendLeveling, cmd::SetDenoise, cmd::SetNormalize, cmd::SetTuning, cmd::SetVad,
      cmd::SetAgc, cmd::SetCompressor, cmd::SetLeveling, cmd::SetEchoGuard, cmd::SetJitter,
      cmd::SetLevelMeter, cmd::TestTone, cmd::PlayCue, cmd::PlayAlert, cmd::SetSoundsVolume,
      cmd::VoiceNote, cmd::PlayVoiceMessage, cmd::StopVoiceMessage, cmd::Shutdown>;

  static constexpr std::size_t KINDS = 38;
  static constexpr std::array<std::string_view, KINDS> NAMES = {
      "OpenCallAudio",    "CloseCallAudio",  "SetAudioDebug", "SetRememberedRelayed",
      "SaveAudioDebug",   "Monitor",         "SwitchDevices", "Call",
      "RestartIce",       "RemoteOffer",     "RemoteAnswer",  "RemoteCandidate",
      "CloseLink",        "HangUpAll",       "SetSilenced",   "SetDeafened",
      "SetInputGain",     "SetOutputGain",   "SetFriendGain", "SetFriendLeveling",
      "SetDenoise",       "SetNormalize",    "SetTuning",     "SetVad",
      "SetAgc",           "SetCompressor",   "SetLeveling",   "SetEchoGuard",
      "SetJitter",        "SetLevelMeter",   "TestTone",      "PlayCue",
      "PlayAlert",        "SetSoundsVolume", "VoiceNote",     "PlayVoiceMessage",
      "StopVoiceMessage", "Shutdown"};

  Variant value;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> VoiceCmd(T&& v) : value(std::forward<T>(v)) {}
  VoiceCmd() = default;

  bool operator==(const VoiceCmd&) const = default;

  std::size_t kind() const { return value.index(); }
  // The value's tag: the kind + 2.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index() + 2); }
  std::string_view name() const { return NAMES[value.index()]; }
};

static_assert(std::variant_size_v<VoiceCmd::Variant> == VoiceCmd::KINDS);

}  // namespace zarnu::voice::commands
