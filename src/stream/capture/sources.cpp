/*
 * Builds the list of things that can be shared and finds entries in it again. Windows and monitors
 * from the desktop become plain records, which are filtered, ordered and turned into
 * `CaptureSource` entries, with the game's windows first, then other windows, then monitors. A
 * chosen source can be reduced to a remembered form and later looked up in a new list. Display
 * timing comes from the monitor that a source is on. Most steps take their input as arguments, and
 * short overloads supply the live desktop data.
 */
#include "stream/capture/sources.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "stream/capture/foreground.hpp"
#include "text/unicode.hpp"

namespace zarnu::stream::capture {

namespace {

// Both limits are inclusive: a window of exactly 160 × 90 is still offered.
constexpr std::int32_t MIN_WIDTH = 160;
constexpr std::int32_t MIN_HEIGHT = 90;

// Either kind of slash separates, so paths in Windows form work too: "C:\Games\a.exe" gives
// "a.exe". A path without a slash comes back whole.
std::string_view last_part(std::string_view path) {
  const auto at = path.find_last_of("\\/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// The process id decides first. Failing that, the file name of the game's path is compared with
// the window's program without regard to ASCII case, so a window of another process with the same
// program name also matches.
bool is_game_window(const WindowRecord& w, const CurrentGame& game) {
  if (game.pid && *game.pid == w.pid) return true;
  return game.exe_path && w.exe && text::ascii_iequals(last_part(*game.exe_path), *w.exe);
}

CaptureSource window_source(const WindowRecord& w, bool game) {
  CaptureSource s;
  s.title = w.title;
  s.exe = w.exe;
  s.window = w.window;
  s.pid = w.pid;
  s.x = w.x;
  s.y = w.y;
  // The casts keep their value because `list_sources` passes only windows that met the minimum
  // size.
  s.width = static_cast<std::uint32_t>(w.width);
  s.height = static_cast<std::uint32_t>(w.height);
  s.game = game;
  return s;
}

CaptureSource monitor_source(const MonitorRecord& m) {
  CaptureSource s;
  s.monitor = true;
  s.title = m.name;
  s.monitor_index = m.index;
  s.monitor_name = m.monitor_name;
  s.x = m.x;
  s.y = m.y;
  // Monitor records reach this point unfiltered, and a negative size would turn into a huge
  // unsigned one.
  s.width = static_cast<std::uint32_t>(std::max(m.width, 0));
  s.height = static_cast<std::uint32_t>(std::max(m.height, 0));
  s.refresh_hz = m.refresh_hz;
  s.primary = m.primary;
  return s;
}

}  // namespace

std::vector<WindowRecord> list_windows(
    const platform::desktop::Snapshot& snapshot, std::uint32_t own_pid,
    const std::function<std::optional<std::string>(std::uint32_t)>& exe_name) {
  std::vector<WindowRecord> out;
  for (const auto& w : snapshot.windows) {
    // A window without a rectangle has no size to judge, and pid 0 would give nothing to match a
    // game or this program by.
    if (!w.visible || w.tool || w.skip_taskbar || !w.rect || w.pid == 0) continue;
    const std::int32_t width = w.rect->right - w.rect->left;
    const std::int32_t height = w.rect->bottom - w.rect->top;
    if (width <= 0 || height <= 0) continue;
    WindowRecord r;
    // This program's own windows stay in the list under a fixed title; `keep_pickable_windows`
    // removes them later by pid.
    r.title = w.pid == own_pid ? std::string("Zarnu") : w.title;
    // An empty `exe_name` function is allowed and leaves the program unknown.
    r.exe = exe_name ? exe_name(w.pid) : std::nullopt;
    r.window = w.id;
    r.pid = w.pid;
    r.x = w.rect->left;
    r.y = w.rect->top;
    r.width = width;
    r.height = height;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<WindowRecord> list_windows() {
  return list_windows(platform::desktop::snapshot(), static_cast<std::uint32_t>(::getpid()),
                      process_exe_name);
}

std::vector<MonitorRecord> list_monitors(const std::vector<platform::desktop::Monitor>& monitors) {
  std::vector<MonitorRecord> out;
  for (const auto& m : monitors) {
    MonitorRecord r;
    r.monitor_name = m.name;
    r.x = m.rect.left;
    r.y = m.rect.top;
    r.width = std::max(m.rect.right - m.rect.left, 0);
    r.height = std::max(m.rect.bottom - m.rect.top, 0);
    r.refresh_hz = m.refresh_hz;
    r.primary = m.primary;
    out.push_back(std::move(r));
  }
  // The stable sort moves the primary monitor to the front and leaves the others in the order they
  // came.
  std::ranges::stable_sort(
      out, [](const MonitorRecord& a, const MonitorRecord& b) { return a.primary && !b.primary; });
  // Numbered after the sort, so a primary monitor gets index 0 and the name "Display 1". The index
  // is also what `from_source` stores, so changing this order changes what a remembered monitor
  // refers to.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].index = static_cast<std::uint32_t>(i);
    out[i].name = "Display " + std::to_string(i + 1);
  }
  return out;
}

std::vector<MonitorRecord> list_monitors() {
  return list_monitors(platform::desktop::monitors());
}

// A title of nothing but white space counts as empty, since it would give the user nothing to
// choose by.
std::vector<WindowRecord> keep_pickable_windows(const std::vector<WindowRecord>& windows,
                                                std::uint32_t own_pid) {
  std::vector<WindowRecord> out;
  for (const auto& w : windows)
    if (w.pid != own_pid && !text::trim(w.title).empty() && w.width >= MIN_WIDTH &&
        w.height >= MIN_HEIGHT)
      out.push_back(w);
  return out;
}

std::vector<CaptureSource> list_sources(const std::vector<WindowRecord>& windows,
                                        const std::vector<MonitorRecord>& monitors,
                                        const std::optional<CurrentGame>& game,
                                        std::uint32_t own_pid) {
  const auto pickable = keep_pickable_windows(windows, own_pid);
  std::vector<CaptureSource> out;
  // Worked out once, then used by two passes, so each group keeps the order the windows came in.
  std::vector<bool> is_game(pickable.size(), false);
  if (game)
    for (std::size_t i = 0; i < pickable.size(); ++i)
      is_game[i] = is_game_window(pickable[i], *game);
  for (std::size_t i = 0; i < pickable.size(); ++i)
    if (is_game[i]) out.push_back(window_source(pickable[i], true));
  for (std::size_t i = 0; i < pickable.size(); ++i)
    if (!is_game[i]) out.push_back(window_source(pickable[i], false));
  // Sorted in a copy, as the input is const and may come in another order than `list_monitors`
  // gives.
  auto sorted = monitors;
  std::ranges::stable_sort(sorted, [](const MonitorRecord& a, const MonitorRecord& b) {
    if (a.primary != b.primary) return a.primary;
    return a.index < b.index;
  });
  for (const auto& m : sorted) out.push_back(monitor_source(m));
  return out;
}

std::vector<CaptureSource> list_sources(const std::optional<CurrentGame>& game,
                                        std::uint32_t own_pid) {
  const auto windows = list_windows();
  const auto monitors = list_monitors();
  return list_sources(windows, monitors, game, own_pid);
}

std::optional<std::size_t> find_remembered(const std::vector<CaptureSource>& sources,
                                           const config::Remembered& remembered) {
  // Turns an iterator into a position in `sources`, or none at the end.
  const auto at = [&](auto it) -> std::optional<std::size_t> {
    if (it == sources.end()) return std::nullopt;
    return static_cast<std::size_t>(it - sources.begin());
  };
  if (const auto* m = std::get_if<config::RememberedMonitor>(&remembered.source))
    return at(std::ranges::find_if(
        sources, [&](const CaptureSource& s) { return s.monitor && s.monitor_index == m->index; }));
  const auto& w = std::get<config::RememberedWindow>(remembered.source);
  // The program is tried before the title, because titles often change while a program runs. If
  // several windows share the program, the first in the list wins; without a match the search
  // falls back to the exact title.
  if (w.exe) {
    const auto by_exe = std::ranges::find_if(sources, [&](const CaptureSource& s) {
      return !s.monitor && s.exe && text::ascii_iequals(*s.exe, *w.exe);
    });
    if (by_exe != sources.end()) return at(by_exe);
  }
  return at(std::ranges::find_if(
      sources, [&](const CaptureSource& s) { return !s.monitor && s.title == w.title; }));
}

config::Remembered from_source(const CaptureSource& source) {
  if (source.monitor) return {config::RememberedMonitor{source.monitor_index}};
  return {config::RememberedWindow{source.exe, source.title}};
}

DisplayTiming display_timing(const CaptureSource& source,
                             const std::vector<MonitorRecord>& monitors) {
  // Stays null when no monitor matches or the list is empty; the timing then keeps its defaults.
  const MonitorRecord* on = nullptr;
  if (source.monitor) {
    for (const auto& m : monitors)
      if (m.monitor_name == source.monitor_name) on = &m;
  } else {
    // The monitor under the window's centre, else the one nearest to it.
    const std::int64_t cx = source.x + static_cast<std::int64_t>(source.width) / 2;
    // Widened to 64 bits before adding, so positions near the 32-bit limits cannot overflow.
    const std::int64_t cy = source.y + static_cast<std::int64_t>(source.height) / 2;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (const auto& m : monitors) {
      // 0 when the centre lies within the monitor's span, else the gap to its nearest edge pixel.
      // For a monitor at x 0 with width 1920, a centre at 2000 gives 81 and one at -10 gives 10.
      const std::int64_t dx = std::max<std::int64_t>({m.x - cx, 0, cx - (m.x + m.width - 1)});
      const std::int64_t dy = std::max<std::int64_t>({m.y - cy, 0, cy - (m.y + m.height - 1)});
      // The squared distance orders monitors the same way as the real one, so no root is needed.
      const std::int64_t distance = dx * dx + dy * dy;
      // On a tie the earlier monitor stays.
      if (distance < best) {
        best = distance;
        on = &m;
      }
    }
  }
  DisplayTiming timing;
  if (on != nullptr) {
    timing.refresh_hz = on->refresh_hz;
    // 0 and 1 stand for the hardware's default.
    timing.refresh_known = on->refresh_hz > 1;
  }
  return timing;
}

DisplayTiming display_timing(const CaptureSource& source) {
  return display_timing(source, list_monitors());
}

}  // namespace zarnu::stream::capture
