// The settings page: opening it at a tab, its controls, the device and encoder lists it
// shows, key capture for the shortcuts and the folders it opens.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/message_parts.hpp"
#include "app/setting_change.hpp"

namespace zarnu::app::settings {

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
struct CapturePttKey {
  bool on = false;
};
struct CaptureShortcut {
  std::uint8_t slot = 0;  // 0-3, 255 cancels
};

using Msg =
    FeatureMsg<OpenSettings, OpenSettingsAt, EncodersProbed, SettingsClosed, SettingsTabSelected,
               SettingChanged, SaveSettings, MicTestSound, PreviewCue, OpenConfigFolder,
               OpenLogsFolder, DevicesListed, CapturePttKey, CaptureShortcut>;

}  // namespace zarnu::app::settings
