// What the main window takes from the stream engine, the viewer processes, the global-key
// hook and the activity scan, in the shapes their messages arrive in; the stream engine's
// records stay small until that engine brings its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "activity/activity.hpp"
#include "attachments/attachments.hpp"
#include "hotkey/events.hpp"

namespace zarnu::app {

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

using hotkey::HotkeyEvent;

// The activity scan's result: the game running now, if any, with the process and Steam
// details the next scan needs to keep its choice.
struct ActivityDetection {
  std::optional<std::string> name;
  std::optional<activity::GameActivity> game = std::nullopt;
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
