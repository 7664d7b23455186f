#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activity/activity.hpp"

namespace zarnu::activity {
namespace {

constexpr Rect SCREEN{0, 0, 1920, 1080};
const std::string STEAM_GAME = "/home/u/.steam/steam/steamapps/common/rocket/rocket";

WindowedProcess proc(std::uint32_t pid, std::string title, std::optional<std::string> exe,
                     bool foreground = false, Rect window = {100, 100, 900, 700}) {
  WindowedProcess p;
  p.pid = pid;
  p.title = std::move(title);
  p.exe_path = std::move(exe);
  p.foreground = foreground;
  p.window = window;
  if (foreground) p.monitor = SCREEN;
  return p;
}

WindowedProcess framed(WindowedProcess p) {
  p.framed = true;
  return p;
}

GameActivity game(std::string name, std::optional<std::string> exe,
                  std::optional<std::uint32_t> pid, bool steam = false, std::uint32_t app = 0) {
  return {std::move(name), std::move(exe), pid, steam, app};
}

TEST(ActivityScan, Table) {
  const std::optional<std::string> own = "zarnu-client";
  struct Case {
    const char* name;
    std::vector<WindowedProcess> procs;
    std::optional<SteamGame> steam;
    std::optional<GameActivity> previous;
    std::optional<GameActivity> result;
  } cases[] = {
      {"a browser full screen in front is never a game",
       {proc(1, "Video - Firefox", "/usr/lib/firefox/firefox", true, SCREEN)},
       {},
       {},
       {}},
      {"a borderless game covering its monitor",
       {proc(2, "Space Miner - v1.2", "/opt/sm/sm.bin", true, {-10, -10, 1930, 1090})},
       {},
       {},
       game("Space Miner", "/opt/sm/sm.bin", 2)},
      {"a framed window only when it equals the monitor",
       {framed(proc(3, "Editor", "/opt/ed/ed", true, {-5, -30, 1925, 1085}))},
       {},
       {},
       {}},
      {"a framed window equal to the monitor",
       {framed(proc(3, "Tiles", "/opt/t/t", true, SCREEN))},
       {},
       {},
       game("Tiles", "/opt/t/t", 3)},
      {"a window not in front is judged by its folder",
       {proc(4, "", "/srv/steamapps/common/x/cave_dig.exe"), proc(5, "Notes", "/usr/bin/notes")},
       {},
       {},
       game("Cave Dig", "/srv/steamapps/common/x/cave_dig.exe", 4)},
      {"the own process and programs named like it",
       {proc(6, "Zarnu", "/tmp/steamapps/common/zarnu-client", true, SCREEN),
        [] {
          auto p = proc(7, "Zarnu", std::nullopt, true, SCREEN);
          p.own = true;
          return p;
        }()},
       {},
       {},
       {}},
      {"excluded names also without .exe, screen savers",
       {proc(8, "Chat", "/opt/d/steamapps/common/discord"),
        proc(9, "Saver", "c:\\x\\epic games\\s.scr")},
       {},
       {},
       {}},
      {"Steam's game with no process",
       {},
       SteamGame{570, "Dota 2\u2122"},
       {},
       game("Dota 2", std::nullopt, std::nullopt, true, 570)},
      {"Steam's game names its process under steamapps/common",
       {proc(10, "rocket", STEAM_GAME)},
       SteamGame{620, "Rocket League"},
       {},
       game("Rocket League", STEAM_GAME, 10, true, 620)},
      {"Steam's game without a name takes the title",
       {proc(10, "Rocket (64-bit)", STEAM_GAME)},
       SteamGame{620, std::nullopt},
       {},
       game("Rocket (64-bit)", STEAM_GAME, 10, true, 620)},
      {"a Steam tool counts for nothing; the folder rule still applies",
       {proc(11, "Wallpaper", STEAM_GAME)},
       SteamGame{431960, "Wallpaper Engine"},
       {},
       game("Wallpaper", STEAM_GAME, 11)},
      {"the foreground game wins over the previous one",
       {proc(12, "Old Game", "/g/steamapps/common/old/old"),
        proc(13, "New Game", "/opt/new", true, SCREEN)},
       {},
       game("Old Game", "/g/steamapps/common/old/old", 12),
       game("New Game", "/opt/new", 13)},
      {"without a foreground game the previous one continues",
       {proc(14, "A", "/g/steamapps/common/a/a"),
        proc(12, "Old Game 2", "/g/steamapps/common/old/old")},
       {},
       game("Old Game", "/g/steamapps/common/old/old", 12),
       game("Old Game 2", "/g/steamapps/common/old/old", 12)},
      {"a previous game whose window no longer qualifies stays while its process lives",
       {proc(12, "Old Game", "/g/old/old")},
       {},
       game("Old Game", "/g/old/old", 12),
       game("Old Game", "/g/old/old", 12)},
      {"a reused process id with another image does not continue",
       {proc(12, "Other", "/usr/bin/other")},
       {},
       game("Old Game", "/g/old/old", 12),
       {}},
      {"a previous Steam game stays while Steam reports it, tool or not",
       {},
       SteamGame{7, std::nullopt},
       game("Half", std::nullopt, std::nullopt, true, 7),
       game("Half", std::nullopt, std::nullopt, true, 7)},
      {"the previous Steam game continues by app id",
       {proc(15, "Z", "/g/steamapps/common/z/z")},
       SteamGame{620, "Rocket"},
       game("Rocket", STEAM_GAME, 10, true, 620),
       game("Rocket", "/g/steamapps/common/z/z", 15, true, 620)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scan(c.procs, c.steam, own, c.previous), c.result) << c.name;
}

TEST(ActivityListProcesses, RecordsPerProcess) {
  using platform::desktop::Window;
  platform::desktop::Snapshot snap;
  const platform::desktop::Rect r{0, 0, 800, 600}, full{0, 0, 1920, 1080};
  snap.windows = {
      Window{1, true, false, r, 100, "", false},         // first window of 100, empty title
      Window{2, false, false, r, 100, "Hidden", false},  // not visible
      Window{3, true, true, r, 200, "Tooltip", false},   // tool window, not in front
      Window{4, true, false, platform::desktop::Rect{5, 5, 5, 9}, 200, "Empty", false},
      Window{5, true, false, r, 0, "No pid", false},
      Window{6, true, false, r, 100, "Title B", false},  // fills the empty title
      Window{7, true, false, r, 100, "Title C", false},  // the title is kept
      Window{8, true, true, full, 300, "Game", true},    // a tool window in front counts
      Window{9, true, false, r, 42, "Own", false},
  };
  snap.foreground = 8;
  snap.monitors = {{1920, 0, 3840, 1080}, {0, 0, 1920, 1080}};
  std::vector<std::uint32_t> looked_up;
  SystemReads reads{[&] { return snap; },
                    [&](std::uint32_t pid) -> std::optional<std::string> {
                      looked_up.push_back(pid);
                      if (pid == 300) return "/Games/SteamApps/Common/G/Game.BIN";
                      return std::nullopt;
                    },
                    42};
  const auto list = list_windowed_processes(reads);
  EXPECT_EQ(list.windows, 5u);
  ASSERT_EQ(list.processes.size(), 3u);
  EXPECT_EQ(list.processes[0].pid, 100u);
  EXPECT_EQ(list.processes[0].title, "Title B");
  EXPECT_FALSE(list.processes[0].foreground);
  EXPECT_EQ(list.processes[1].pid, 300u);
  EXPECT_EQ(list.processes[1].exe_path, "/games/steamapps/common/g/game.bin");
  EXPECT_TRUE(list.processes[1].foreground);
  EXPECT_TRUE(list.processes[1].framed);
  EXPECT_EQ(list.processes[1].monitor, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(list.processes[2].pid, 42u);
  EXPECT_TRUE(list.processes[2].own);
  EXPECT_EQ(list.processes[2].title, "");
  EXPECT_EQ(looked_up, (std::vector<std::uint32_t>{100, 300}));  // once each, never the own
}

TEST(ActivityListProcesses, ForegroundLaterWindowTakesTheRecord) {
  using platform::desktop::Window;
  platform::desktop::Snapshot snap;
  snap.windows = {
      Window{1, true, false, platform::desktop::Rect{0, 0, 10, 10}, 7, "Launcher", true},
      Window{2, true, false, platform::desktop::Rect{0, 0, 1920, 1080}, 7, "  ", false}};
  snap.foreground = 2;
  snap.monitors = {{0, 0, 1920, 1080}};
  SystemReads reads{[&] { return snap; },
                    [](std::uint32_t) { return std::optional<std::string>("/g"); }, 1};
  const auto list = list_windowed_processes(reads);
  ASSERT_EQ(list.processes.size(), 1u);
  EXPECT_EQ(list.processes[0].title, "Launcher");  // a blank title does not replace it
  EXPECT_EQ(list.processes[0].window, (Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(list.processes[0].foreground);
  EXPECT_FALSE(list.processes[0].framed);
}

}  // namespace
}  // namespace zarnu::activity
