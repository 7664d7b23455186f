// Which game the user is playing: the top-level windows, the processes behind them and
// Steam's running game, turned into one short display name. Reads the system only; the
// caller passes the previous result so that the choice stays stable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/desktop.hpp>

namespace zarnu::activity {

inline constexpr const char* TARGET = "zarnu_client::activity";

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const Rect&) const = default;
};

// One process that owns at least one qualifying window.
struct WindowedProcess {
  std::string title;
  std::optional<std::string> exe_path;  // lower-cased; none for the own process
  Rect window;
  Rect monitor;  // the monitor nearest the window; zero when unknown
  std::uint32_t pid = 0;
  bool own = false;
  bool framed = false;
  bool foreground = false;
  bool operator==(const WindowedProcess&) const = default;
};

struct SteamGame {
  std::uint32_t app_id = 0;  // never 0
  std::optional<std::string> name;
  bool operator==(const SteamGame&) const = default;
};

struct GameActivity {
  std::string name;
  std::optional<std::string> exe_path;
  std::optional<std::uint32_t> pid;
  bool via_steam = false;
  std::uint32_t steam_app_id = 0;  // meaningful when via Steam
  bool operator==(const GameActivity&) const = default;
};

// The entry: a snapshot of the system, then `scan`. Blocking; reports no failure.
std::optional<GameActivity> detect(const std::optional<GameActivity>& previous);

// A title made into a game name, possibly empty.
std::string clean_title(std::string_view title);
// More than 48 characters: the first 47 without trailing white space, then "…".
std::string shorten(std::string_view text);
// "space_miner 2.exe" gives "Space Miner 2".
std::string name_from_exe(std::string_view file_name);
// The path lies in a game launcher's install folder ("/" read as "\").
bool in_launcher_folder(std::string_view path);
// Steam itself, its runtimes and tools.
bool is_steam_tool(const SteamGame& game);
// The lower-cased executable names that are never games.
bool is_excluded_exe(std::string_view lower_file_name);

struct ProcessList {
  std::vector<WindowedProcess> processes;
  std::size_t windows = 0;  // windows that qualified
};

// What the system form gives `list_windowed_processes`.
struct SystemReads {
  std::function<platform::desktop::Snapshot()> snapshot;
  std::function<std::optional<std::string>(std::uint32_t pid)> image_path;
  std::uint32_t own_pid = 0;
};

// One record per process, in the order the processes first appeared.
ProcessList list_windowed_processes(const SystemReads& reads);

// The choice among the processes and Steam's game; `own_exe` is the program's own file name.
std::optional<GameActivity> scan(const std::vector<WindowedProcess>& processes,
                                 const std::optional<SteamGame>& steam,
                                 const std::optional<std::string>& own_exe,
                                 const std::optional<GameActivity>& previous);

}  // namespace zarnu::activity
