// One change of one stored setting with its new value, as the settings pages, the voice
// tiles and the key capture report it. The kind's position in `Kind` is its number
// (0..59). A switch carries a bool, a choice the 8-bit index of its enumeration, a level
// a float in the unit its control shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <platform/secret.hpp>

#include "config/shortcuts.hpp"
#include "net/proto/ids.hpp"

namespace zarnu::app {

#define ZARNU_SETTING_KIND(Name, Type)             \
  struct Name {                                    \
    Type value;                                    \
    bool operator==(const Name&) const = default; \
  }

struct SettingChange {
  using UserId = net::proto::UserId;

  // audio: "input", "output" (none: the system's default device)
  ZARNU_SETTING_KIND(InputDevice, std::optional<std::string>);
  ZARNU_SETTING_KIND(OutputDevice, std::optional<std::string>);
  ZARNU_SETTING_KIND(Denoise, bool);
  ZARNU_SETTING_KIND(Agc, bool);
  ZARNU_SETTING_KIND(Compressor, std::uint8_t);  // 0 off, 1 light, 2 strong
  ZARNU_SETTING_KIND(EchoGuard, bool);
  ZARNU_SETTING_KIND(DebugMode, bool);
  ZARNU_SETTING_KIND(SendMode, std::uint8_t);  // 0 always, 1 voice activity, 2 ptt, 3 ptm
  ZARNU_SETTING_KIND(PushToTalkKey, std::optional<config::KeyBinding>);  // none clears
  // One slot of "shortcuts" (0 mute, 1 deafen, 2 leave, 3 stream); none clears it.
  struct Shortcut {
    std::uint8_t slot = 0;
    std::optional<config::Shortcut> shortcut;
    bool operator==(const Shortcut&) const = default;
  };
  ZARNU_SETTING_KIND(VadSensitivity, float);
  ZARNU_SETTING_KIND(VadHold, float);  // ms
  ZARNU_SETTING_KIND(InputGain, float);
  ZARNU_SETTING_KIND(Normalize, bool);
  ZARNU_SETTING_KIND(Leveling, std::uint8_t);  // 0 off, 1 gentle, 2 firm
  // "tuning"
  ZARNU_SETTING_KIND(TuningTarget, float);         // dBFS
  ZARNU_SETTING_KIND(TuningMaxCorrection, float);  // dB
  ZARNU_SETTING_KIND(TuningSlew, float);           // dB/s
  ZARNU_SETTING_KIND(BoostDb, float);
  ZARNU_SETTING_KIND(TuningCeiling, float);         // dBFS
  ZARNU_SETTING_KIND(TuningSpeakThreshold, float);  // dBFS
  ZARNU_SETTING_KIND(TuningSpeakHold, float);       // ms
  ZARNU_SETTING_KIND(OutputGain, float);
  // One friend's entry of "volumes", "muted_friends", "own_leveling".
  struct FriendVolume {
    UserId user;
    float value = 1.0f;
    bool operator==(const FriendVolume&) const = default;
  };
  struct FriendMuted {
    UserId user;
    bool value = false;
    bool operator==(const FriendMuted&) const = default;
  };
  struct FriendLeveling {
    UserId user;
    std::uint8_t value = 0;
    bool operator==(const FriendLeveling&) const = default;
  };
  ZARNU_SETTING_KIND(Sounds, bool);
  ZARNU_SETTING_KIND(SoundsVolume, float);  // percent
  // One switch of "cue_switches", by index: my_joins, friend_joins, friend_live, mute,
  // deafen, push_to_talk, messages, connection, links.
  struct Cue {
    std::uint8_t slot = 0;
    bool value = false;
    bool operator==(const Cue&) const = default;
  };
  ZARNU_SETTING_KIND(JitterMode, std::uint8_t);  // 0 automatic, 1 fixed
  ZARNU_SETTING_KIND(JitterDepthMs, float);
  // "ice"
  ZARNU_SETTING_KIND(Stun, std::string);  // comma-separated
  ZARNU_SETTING_KIND(TurnUrl, std::string);
  ZARNU_SETTING_KIND(TurnUsername, std::string);
  // Kept as a secret so that no debug form shows it.
  struct TurnCredential {
    platform::Secret value;
    bool operator==(const TurnCredential& other) const {
      return value.expose() == other.value.expose();
    }
  };
  ZARNU_SETTING_KIND(ForceRelay, bool);
  // "stream" and its "viewer"
  ZARNU_SETTING_KIND(StreamResolution, std::uint8_t);  // 0 native, 1 1440p, 2 1080p, 3 720p
  ZARNU_SETTING_KIND(StreamFps, std::uint32_t);
  ZARNU_SETTING_KIND(StreamMaxMbps, float);
  ZARNU_SETTING_KIND(ViewerFullscreen, bool);
  ZARNU_SETTING_KIND(ViewerRememberWindow, bool);
  ZARNU_SETTING_KIND(ViewerShowStats, bool);
  ZARNU_SETTING_KIND(ViewerDelayMs, float);
  ZARNU_SETTING_KIND(ViewerDelayAuto, std::optional<bool>);
  ZARNU_SETTING_KIND(GameAudio, bool);
  ZARNU_SETTING_KIND(StreamCodec, std::uint8_t);  // 0 auto, 1 H.264, 2 AV1
  ZARNU_SETTING_KIND(StreamBoost, bool);
  ZARNU_SETTING_KIND(ViewerVolumePct, float);
  // top level
  ZARNU_SETTING_KIND(CloseToTray, bool);
  ZARNU_SETTING_KIND(NativeFrame, bool);
  ZARNU_SETTING_KIND(FlashTaskbar, bool);
  ZARNU_SETTING_KIND(KeepAwakeInCall, bool);
  ZARNU_SETTING_KIND(ShareActivity, bool);
  ZARNU_SETTING_KIND(ErrorReports, bool);
  ZARNU_SETTING_KIND(ShowActivity, bool);
  ZARNU_SETTING_KIND(UiScale, float);
  ZARNU_SETTING_KIND(Rows, std::uint8_t);     // 0 compact, 1 comfortable, 2 large
  ZARNU_SETTING_KIND(Sidebar, std::uint8_t);  // 0 full, 1 rail
  // Every setting of one section (0 microphone, 1 friends' audio, 2 network, 3 streaming,
  // 4 app) back to its default; ResetAll: the five in that order.
  struct ResetSection {
    std::uint8_t section = 0;
    bool operator==(const ResetSection&) const = default;
  };
  struct ResetAll {
    bool operator==(const ResetAll&) const = default;
  };

  using Kind = std::variant<
      InputDevice, OutputDevice, Denoise, Agc, Compressor, EchoGuard, DebugMode, SendMode,
      PushToTalkKey, Shortcut, VadSensitivity, VadHold, InputGain, Normalize, Leveling,
      TuningTarget, TuningMaxCorrection, TuningSlew, BoostDb, TuningCeiling, TuningSpeakThreshold,
      TuningSpeakHold, OutputGain, FriendVolume, FriendMuted, FriendLeveling, Sounds, SoundsVolume,
      Cue, JitterMode, JitterDepthMs, Stun, TurnUrl, TurnUsername, TurnCredential, ForceRelay,
      StreamResolution, StreamFps, StreamMaxMbps, ViewerFullscreen, ViewerRememberWindow,
      ViewerShowStats, ViewerDelayMs, ViewerDelayAuto, GameAudio, StreamCodec, StreamBoost,
      ViewerVolumePct, CloseToTray, NativeFrame, FlashTaskbar, KeepAwakeInCall, ShareActivity,
      ErrorReports, ShowActivity, UiScale, Rows, Sidebar, ResetSection, ResetAll>;
  static constexpr std::size_t KIND_COUNT = 60;

  Kind kind;

  // The kind's number.
  std::size_t number() const { return kind.index(); }
  bool operator==(const SettingChange&) const = default;
};

#undef ZARNU_SETTING_KIND

static_assert(std::variant_size_v<SettingChange::Kind> == SettingChange::KIND_COUNT);

}  // namespace zarnu::app
