// What the main window takes from the stream engine, the viewer processes, the global-key
// hook and the activity scan, in the shapes their messages arrive in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "activity/activity.hpp"
#include "app/stream_cmd.hpp"
#include "attachments/attachments.hpp"
#include "hotkey/events.hpp"
#include "viewer/host/host.hpp"

namespace zarnu::app {

// The stream engine's events and its command sender (app/stream_cmd.hpp); one line a
// viewer process wrote.
using FromViewer = viewer::host::FromViewer;

// The viewer process ended.
struct ViewerEnded {};

using hotkey::HotkeyEvent;

// The activity scan's result: the game running now, if any, with the process and Steam
// details the next scan needs to keep its choice.
struct ActivityDetection {
  std::optional<std::string> name;
  std::optional<activity::GameActivity> game = std::nullopt;
};

// One item of a paste: a picture ready for posting, or why a pasted one could not be read.
struct PickedItem {
  std::variant<attachments::PickedImage, std::string> value;
};

}  // namespace zarnu::app
