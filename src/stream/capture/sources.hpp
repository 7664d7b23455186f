#pragma once

// The share picker's sources: the windows worth streaming and the monitors, the game's
// windows first; how a remembered source is found among them, what is remembered of a
// source, and the refresh rate of the display a source is on.
//
// Read from the X display: EWMH's client list (Viewable, the window type, SKIP_TASKBAR,
// _NET_WM_NAME, _NET_WM_PID), /proc and RandR. Without an X display both lists are empty.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/desktop.hpp>

#include "config/stream_settings.hpp"

namespace zarnu::stream::capture {

// One item of the share picker's list.
struct CaptureSource {
  bool monitor = false;
  std::string title;  // window title or monitor name ("Display 1")
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;  // monitors
  bool exclusive_games = false;  // the monitor meant for games in exclusive fullscreen
  bool game = false;             // the detected game's window
  std::optional<std::string> exe = std::nullopt;  // a window's program file name
  std::uint64_t monitor_index = 0;
  std::uint64_t window = 0;  // the X window of a window
  std::uint32_t pid = 0;     // a window's process
  bool primary = false;      // monitors
  std::string monitor_name = std::string();  // RandR's name of a monitor
  std::int32_t x = 0;        // the top left corner in root coordinates
  std::int32_t y = 0;
  bool operator==(const CaptureSource&) const = default;
};

// One listed window.
struct WindowRecord {
  std::string title;  // "Zarnu" for this program's own windows
  std::optional<std::string> exe;
  std::uint64_t window = 0;
  std::uint32_t pid = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;  // of the window with its frame, above 0
  std::int32_t height = 0;
  bool operator==(const WindowRecord&) const = default;
};

// One listed monitor.
struct MonitorRecord {
  std::string name;  // "Display " and the 1-based position
  std::uint32_t index = 0;
  std::string monitor_name;  // RandR's
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t refresh_hz = 0;  // 0 when unknown
  bool primary = false;
  bool operator==(const MonitorRecord&) const = default;
};

// The game being played, as the activity scan found it.
struct CurrentGame {
  std::optional<std::string> exe_path;
  std::optional<std::uint32_t> pid;
};

struct DisplayTiming {
  bool refresh_known = false;
  std::uint32_t refresh_hz = 0;
  bool composition_known = false;  // X11 has no compositor timing to read
  float composition_hz = 0;
};

// The visible normal windows (not tool windows, not skipping the taskbar) with a size and
// a process, in the client list's order.
std::vector<WindowRecord> list_windows();
std::vector<WindowRecord> list_windows(
    const platform::desktop::Snapshot& snapshot, std::uint32_t own_pid,
    const std::function<std::optional<std::string>(std::uint32_t)>& exe_name);

// The monitors, the primary first (otherwise in RandR's order), numbered from 0.
std::vector<MonitorRecord> list_monitors();
std::vector<MonitorRecord> list_monitors(const std::vector<platform::desktop::Monitor>& monitors);

// Not this process's, a title that is not blank, at least 160 × 90.
std::vector<WindowRecord> keep_pickable_windows(const std::vector<WindowRecord>& windows,
                                                std::uint32_t own_pid);

// The game's windows first (marked), then the other pickable windows, then the monitors.
std::vector<CaptureSource> list_sources(const std::vector<WindowRecord>& windows,
                                        const std::vector<MonitorRecord>& monitors,
                                        const std::optional<CurrentGame>& game,
                                        std::uint32_t own_pid);
// The same from the display's lists.
std::vector<CaptureSource> list_sources(const std::optional<CurrentGame>& game,
                                        std::uint32_t own_pid);

// The index of the remembered source in the list: a monitor by its index; a window first
// by its program file name (ASCII letters in any case), then by its exact title.
std::optional<std::size_t> find_remembered(const std::vector<CaptureSource>& sources,
                                           const config::Remembered& remembered);

// What the settings remember of a source: a monitor by its index, a window by its title
// and program file name.
config::Remembered from_source(const CaptureSource& source);

// The refresh rate of the source's monitor (for a window, the monitor under its centre,
// else the nearest one).
DisplayTiming display_timing(const CaptureSource& source,
                             const std::vector<MonitorRecord>& monitors);
DisplayTiming display_timing(const CaptureSource& source);

}  // namespace zarnu::stream::capture
