// What the main window takes from the voice engine, the stream engine, the viewer processes,
// the global-key hook and the activity scan. None of them runs yet: these records are the
// shapes their messages arrive in, kept small until the engines bring their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "attachments/attachments.hpp"

namespace zarnu::app {

// One event of the voice engine's source.
struct VoiceEvent {
  std::string kind;
};

// One event of the stream engine's source.
struct StreamEvent {
  std::string kind;
};

// The stream engine's command sender, handed over once the engine runs.
struct StreamCommandSender {};

// One line a viewer process wrote.
struct FromViewer {
  std::string line;
};

// The viewer process ended.
struct ViewerEnded {};

// What the global-key source reports besides push-to-talk: the hook failed, a key was
// captured for the settings, or a shortcut fired.
struct HotkeyEvent {
  struct HookFailed {
    std::string reason;
  };
  struct Captured {
    std::uint32_t code = 0;
    bool mouse = false;
  };
  struct Fired {
    std::uint8_t slot = 0;  // 0 mute, 1 deafen, 2 leave, 3 stream
  };
  std::variant<HookFailed, Captured, Fired> value;
};

// The activity scan's result: the game running now, if any.
struct ActivityDetection {
  std::optional<std::string> name;
};

// One source of the share picker's list.
struct CaptureSource {
  bool monitor = false;
  std::string title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool exclusive_games = false;
  bool game = false;
};

// One item of a paste: a picture ready for posting, or why a pasted one could not be read.
struct PickedItem {
  std::variant<attachments::PickedImage, std::string> value;
};

}  // namespace zarnu::app
