// The desktop's top-level windows and monitors, the image of a process, and the game
// Steam reports as running.
//
// Linux forms: EWMH properties and XRandR monitors on the display of DISPLAY;
// /proc/PID/exe (Wine's loaders: the Windows path of the program they run); Steam's
// registry.vdf and library manifests under the home folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const Rect&) const = default;
};

// One top-level window, in the window manager's client-list order.
struct Window {
  std::uint64_t id = 0;
  bool visible = false;
  bool tool = false;         // not a normal window or dialog
  std::optional<Rect> rect;  // root coordinates, frame included
  std::uint32_t pid = 0;     // 0: unknown
  std::string title;         // at most 512 characters
  bool framed = false;       // the window manager draws a frame
  bool skip_taskbar = false;  // _NET_WM_STATE_SKIP_TASKBAR
  bool operator==(const Window&) const = default;
};

struct Snapshot {
  std::vector<Window> windows;
  std::optional<std::uint64_t> foreground;
  std::vector<Rect> monitors;
};

// Titles are cut to this many characters.
inline constexpr std::size_t MAX_TITLE_CHARS = 512;
// Executable paths longer than this are not read.
inline constexpr std::size_t MAX_PATH_CHARS = 1024;

// The windows of the display of DISPLAY; empty without one.
Snapshot snapshot();

// One RandR monitor.
struct Monitor {
  std::string name;  // RandR's name of the monitor
  Rect rect;
  bool primary = false;
  std::uint32_t refresh_hz = 0;  // of its first output's mode; 0 when unknown
  bool operator==(const Monitor&) const = default;
};

// The monitors of the display of DISPLAY, in RandR's order; empty without one.
std::vector<Monitor> monitors();

// The part of the desktop that windows may take (EWMH's _NET_WORKAREA of the current
// desktop: the screen less the panels and docks); none without a window manager that says.
std::optional<Rect> work_area();

// A mode's refresh rate: dot clock / (htotal × vtotal), to the nearest hertz; 0 when a
// term is 0.
std::uint32_t refresh_hz(std::uint64_t dot_clock, std::uint32_t htotal, std::uint32_t vtotal);

// The full path of the process's image; for Wine's loaders the Windows path of the program
// they run. None when it cannot be read.
std::optional<std::string> process_image(std::uint32_t pid);
// The same from the link target and command line of a process, for tests.
std::optional<std::string> image_from(const std::string& exe_link, const std::string& cmdline);

struct SteamGame {
  std::uint32_t app_id = 0;
  std::optional<std::string> name;
  bool operator==(const SteamGame&) const = default;
};

// Steam's running game from `home`/.steam: RunningAppID and the app's name in
// registry.vdf, else the name in the app's manifest in the libraries of
// libraryfolders.vdf. None when Steam reports none or a file is malformed.
std::optional<SteamGame> steam_running_game(const std::filesystem::path& home);

}  // namespace platform::desktop
