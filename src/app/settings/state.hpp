// The settings page: its tab, the device and encoder lists it shows, and the key capture
// of its shortcuts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarnu::app::settings {

// The key capture: a shortcut slot 0..3, or these.
inline constexpr std::uint8_t CAPTURE_PUSH_TO_TALK = 255;
inline constexpr std::uint8_t CAPTURE_NONE = 254;

struct DeviceLists {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

struct State {
  std::uint8_t settings_section = 1;
  std::optional<DeviceLists> device_lists;
  bool devices_listing = false;  // a listing runs; a second open starts none
  // The encoders found: the H.264 one's text and the AV1 one's, if any.
  std::optional<std::pair<std::string, std::optional<std::string>>> encoder_info;
  bool encoders_probing = false;
  std::uint8_t key_capture = CAPTURE_NONE;
  std::optional<std::string> key_hook_text;    // why global keys are unavailable
  std::optional<std::string> shortcut_notice;  // of the last shortcut assignment
};

}  // namespace zarnu::app::settings
