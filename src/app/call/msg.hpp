// The call: joining and leaving a room, the own audio, each friend's volume and menu,
// push-to-talk, the call's tick and the echo report's recording.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "app/message_parts.hpp"
#include "net/proto/ids.hpp"

namespace zarnu::app::call {

using net::proto::ChannelId;
using net::proto::UserId;

struct JoinVoice {
  ChannelId channel;
};
struct LeaveVoice : None {};
struct CallTick : None {};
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
struct IHearEcho : None {};
struct AudioDebugUploaded {
  std::expected<std::string, std::string> result;
};

using Msg = FeatureMsg<JoinVoice, LeaveVoice, CallTick, MuteSet, DeafenSet, InputGainSet,
                       OutputGainSet, FriendVolumeSet, NoiseFilterSet, AutoLevelSet, LevelsFolded,
                       AudioSettingsSave, FriendMenuToggled, FriendMenuHovered, FriendMenuDismiss,
                       PushToTalk, IHearEcho, AudioDebugUploaded>;

}  // namespace zarnu::app::call
