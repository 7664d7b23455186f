// The share picker's list: which windows and monitors it offers, the game first, and how
// a remembered source is found again.
#include "stream/capture/sources.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "stream/capture/session.hpp"

namespace zarnu::stream::capture {
namespace {

using platform::desktop::Rect;

// Process id the tests pass as this program's own. list_windows keeps windows carrying it but
// renames them, while list_sources leaves them out.
constexpr std::uint32_t OWN = 100;

// Builds a window that passes every filter of list_windows, so a test has to break only the one
// property it is about. The rect holds edges, not a size: w = 400 at left edge 10 gives right edge
// 410.
platform::desktop::Window window(std::uint64_t id, std::uint32_t pid, std::string title,
                                 std::int32_t w = 400, std::int32_t h = 300) {
  platform::desktop::Window out;
  out.id = id;
  out.visible = true;
  out.rect = Rect{10, 20, 10 + w, 20 + h};
  out.pid = pid;
  out.title = std::move(title);
  return out;
}

// The two zeros are the position. The default size of 400×300 is well above the smallest size that
// list_sources offers, so tests not about size can ignore it.
WindowRecord record(std::uint64_t id, std::uint32_t pid, std::string title,
                    std::optional<std::string> exe = std::nullopt, std::int32_t w = 400,
                    std::int32_t h = 300) {
  return {std::move(title), std::move(exe), id, pid, 0, 0, w, h};
}

// Monitors stand side by side, each 1920 wide: index 1 starts at x = 1920 and is called "Display
// 2", with monitor name "m1".
MonitorRecord monitor(std::uint32_t index, bool primary, std::uint32_t hz = 60) {
  return {"Display " + std::to_string(index + 1),
          index,
          "m" + std::to_string(index),
          static_cast<std::int32_t>(index) * 1920,
          0,
          1920,
          1080,
          hz,
          primary};
}

// A trailing "*" marks a game's window, so one comparison checks both the order and the game flag.
std::vector<std::string> titles(const std::vector<CaptureSource>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.title + (s.game ? "*" : ""));
  return out;
}

TEST(ListWindows, KeepsVisibleNormalWindowsWithASizeAndAProcess) {
  platform::desktop::Snapshot shot;
  shot.windows.push_back(window(1, 7, "Editor"));
  // From here each window breaks a single rule, so one that slips through shows up in the size
  // check below.
  auto hidden = window(2, 7, "Hidden");
  hidden.visible = false;
  auto tool = window(3, 7, "Tool");
  tool.tool = true;
  auto skip = window(4, 7, "Skips the taskbar");
  skip.skip_taskbar = true;
  // A rect with zero height, as opposed to the missing rect of the next window.
  auto flat = window(5, 7, "Flat", 400, 0);
  auto no_rect = window(6, 7, "No rect");
  no_rect.rect.reset();
  shot.windows.insert(
      shot.windows.end(),
      {hidden, tool, skip, flat, no_rect, window(8, 0, "No process"), window(9, OWN, "Own title")});
  // Knows only process 7. The own window therefore has no program name and must still be listed.
  const auto exe = [](std::uint32_t pid) -> std::optional<std::string> {
    if (pid == 7) return "editor";
    return std::nullopt;
  };
  const auto got = list_windows(shot, OWN, exe);
  ASSERT_EQ(got.size(), 2u);
  // The edges 10, 20, 410, 320 come back as position 10, 20 and size 400×300.
  EXPECT_EQ(got[0], (WindowRecord{"Editor", "editor", 1, 7, 10, 20, 400, 300}));
  // This program's own windows are named "Zarnu".
  EXPECT_EQ(got[1].title, "Zarnu");
  EXPECT_EQ(got[1].window, 9u);
}

TEST(ListSources, PickableWindowsOnly) {
  // 159 and 89 are each one below the limits of 160×90, with the other dimension ample, so width
  // and height are tested separately. The last entry is large enough and is dropped only for its
  // process id.
  const std::vector<WindowRecord> windows = {
      record(1, 7, "Too narrow", std::nullopt, 159, 400),
      record(2, 7, "Too low", std::nullopt, 400, 89),
      record(3, 7, " \t\u00a0"),  // blanks only
      record(4, 7, "Just big enough", std::nullopt, 160, 90),
      record(5, OWN, "Zarnu"),
  };
  EXPECT_EQ(titles(list_sources(windows, {}, std::nullopt, OWN)),
            std::vector<std::string>{"Just big enough"});
}

TEST(ListSources, TheGamesWindowsComeFirstMarkedInWindowOrder) {
  // Process 9 owns the second and fourth windows. Both must move to the front and keep their order
  // between themselves, as must the windows left behind them.
  const std::vector<WindowRecord> windows = {
      record(1, 7, "Browser", "browser"),
      record(2, 9, "Game launcher", "game.exe"),
      record(3, 8, "Notes", "notes"),
      record(4, 9, "Game", "game.exe"),
  };
  struct Case {
    const char* what;
    CurrentGame game;
    std::vector<std::string> want;
  };
  // Each game is given as a program path, then a process id, and either may be absent. Both "\"
  // and "/" separate path parts, so "C:\Games\NOTES" is compared as "NOTES" and matches "notes".
  const Case cases[] = {
      {"by process id", {std::nullopt, 9}, {"Game launcher*", "Game*", "Browser", "Notes"}},
      {"by the path's last part, letters in any case",
       {std::string("C:\\Games\\NOTES"), std::nullopt},
       {"Notes*", "Browser", "Game launcher", "Game"}},
      {"by a / path",
       {std::string("/opt/x/Browser"), std::nullopt},
       {"Browser*", "Game launcher", "Notes", "Game"}},
      {"neither matches",
       {std::string("other.exe"), 55},
       {"Browser", "Game launcher", "Notes", "Game"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(titles(list_sources(windows, {}, c.game, OWN)), c.want) << c.what;
  EXPECT_EQ(titles(list_sources(windows, {}, std::nullopt, OWN)),
            (std::vector<std::string>{"Browser", "Game launcher", "Notes", "Game"}));
}

TEST(ListSources, MonitorsFollowThePrimaryFirst) {
  // The primary is deliberately second: it must come out first with index 0 and the name "Display
  // 1", while the others keep their order. Its edges 1280 and 3200 give a width of 1920.
  const std::vector<platform::desktop::Monitor> randr = {
      {"left", Rect{0, 0, 1280, 800}, false, 0},
      {"right", Rect{1280, 0, 3200, 1080}, true, 144},
      {"third", Rect{3200, 0, 4000, 600}, false, 60},
  };
  const auto monitors = list_monitors(randr);
  ASSERT_EQ(monitors.size(), 3u);
  EXPECT_EQ(monitors[0], (MonitorRecord{"Display 1", 0, "right", 1280, 0, 1920, 1080, 144, true}));
  EXPECT_EQ(monitors[1].name, "Display 2");
  EXPECT_EQ(monitors[1].monitor_name, "left");
  EXPECT_EQ(monitors[2].monitor_name, "third");

  const auto list = list_sources({record(1, 7, "Editor")}, monitors, std::nullopt, OWN);
  // One window and three monitors; the window comes before the monitors.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_FALSE(list[0].monitor);
  EXPECT_TRUE(list[1].monitor);
  EXPECT_TRUE(list[1].primary);
  EXPECT_EQ(list[1].title, "Display 1");
  EXPECT_EQ(list[1].monitor_index, 0u);
  EXPECT_EQ(list[1].refresh_hz, 144u);
  EXPECT_EQ(list[3].monitor_name, "third");
  for (const auto& s : list) EXPECT_FALSE(s.monitor && s.game);
}

TEST(RefreshRate, DotClockOverTheFrame) {
  // 1920×1080 at 60 Hz (CEA timing), 1280×800 at 59.81 Hz, and missing terms.
  EXPECT_EQ(platform::desktop::refresh_hz(148'500'000, 2200, 1125), 60u);
  // 83,500,000 / (1680 × 831) is about 59.81, so the result must be rounded; cutting off the
  // fraction would give 59.
  EXPECT_EQ(platform::desktop::refresh_hz(83'500'000, 1680, 831), 60u);
  EXPECT_EQ(platform::desktop::refresh_hz(0, 2200, 1125), 0u);
  // A zero total must give 0 rather than reach the division.
  EXPECT_EQ(platform::desktop::refresh_hz(148'500'000, 0, 1125), 0u);
}

TEST(DisplayTiming, TheMonitorOfTheSource) {
  const std::vector<MonitorRecord> monitors = {monitor(0, true, 144), monitor(1, false, 1)};
  CaptureSource win;
  // Spans x from 2020 to 2420, which lies wholly on the second monitor, the one with 1 Hz.
  win.x = 1920 + 100;
  win.width = 400;
  win.height = 300;
  auto t = display_timing(win, monitors);
  // 1 Hz stands for the hardware's default: not known.
  EXPECT_FALSE(t.refresh_known);
  EXPECT_EQ(t.refresh_hz, 1u);
  // The window now ends at x = -4600, so the first monitor, starting at 0, is nearer than the one
  // at 1920.
  win.x = -5000;  // off every monitor: the nearest
  t = display_timing(win, monitors);
  EXPECT_TRUE(t.refresh_known);
  EXPECT_EQ(t.refresh_hz, 144u);
  EXPECT_FALSE(t.composition_known);
  CaptureSource mon;
  mon.monitor = true;
  mon.monitor_name = "m0";
  EXPECT_EQ(display_timing(mon, monitors).refresh_hz, 144u);
}

TEST(Remembered, FoundAgainByProgramThenTitle) {
  // The expected values below are positions in this list: windows at 0 to 2 in the order given,
  // monitors at 3 and 4.
  auto list = list_sources({record(1, 7, "Other", "other"), record(2, 8, "New title", "game.exe"),
                            record(3, 9, "Old title")},
                           {monitor(0, true), monitor(1, false)}, std::nullopt, OWN);
  using config::Remembered;
  struct Case {
    const char* what;
    Remembered remembered;
    std::optional<std::size_t> want;
  };
  // In the first case the title alone would lead to entry 2, but the program match at entry 1
  // wins. The third case differs from "Old title" only in the case of one letter: programs match
  // in any case, titles do not.
  const Case cases[] = {
      {"program in another case, title changed",
       {config::RememberedWindow{std::string("Game.exe"), "Old title"}},
       1},
      {"program gone: by title", {config::RememberedWindow{std::string("gone"), "Old title"}}, 2},
      {"without program: only the exact title",
       {config::RememberedWindow{std::nullopt, "old title"}},
       std::nullopt},
      {"monitor by index", {config::RememberedMonitor{1}}, 4},
      {"monitor gone", {config::RememberedMonitor{5}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_remembered(list, c.remembered), c.want) << c.what;
  // The reverse direction: what is remembered of a window is its program and title, of a monitor
  // its index.
  EXPECT_EQ(from_source(list[1]),
            (Remembered{config::RememberedWindow{std::string("game.exe"), "New title"}}));
  EXPECT_EQ(from_source(list[3]), (Remembered{config::RememberedMonitor{0}}));
}

// Without an X display (a Wayland session) nothing is listed or captured.
TEST(NoDisplay, EmptyListsAndACaptureError) {
  const char* was = std::getenv("DISPLAY");
  // Copied before the variable is removed, since the pointer from getenv may no longer be valid
  // after unsetenv.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ::unsetenv("DISPLAY");
  EXPECT_TRUE(list_sources(std::nullopt, OWN).empty());
  CaptureSource source;
  source.title = "Display 1";
  source.monitor = true;
  auto session = start_capture(source, 60, std::make_shared<FrameQueue>(FRAME_QUEUE_SIZE),
                               std::make_shared<EndedQueue>(ENDED_QUEUE_SIZE, threads::Full::Drop));
  ASSERT_FALSE(session);
  EXPECT_EQ(capture_failure_text(source, session.error()),
            "could not capture Display 1: no X11 display");
  // The environment belongs to the whole process, so the old value is put back for later tests. A
  // variable that was not set stays unset.
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
}

}  // namespace
}  // namespace zarnu::stream::capture
