/*
 * Checks how the program in front is turned into a short name. A table of cases feeds
 * foreground_app with fake reads: the front window's process id, a lookup from process id to
 * executable name, our own process id, 100, and our own executable name. The second test uses the
 * real system and asks only for some answer.
 */
#include "stream/capture/foreground.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace zarnu::stream::capture {
namespace {

TEST(ForegroundApp, NamesTheApplicationInFront) {
  // Process 300 has our executable name but not our id, so only comparing names, with case
  // ignored, can recognise it.
  const std::map<std::uint32_t, std::string> exes = {
      {200, "game.exe"}, {300, "zarnu-client"}, {400, "Game.EXE"}, {500, ""}};
  struct Case {
    const char* name;
    std::optional<std::uint32_t> front;
    std::optional<std::string> own_exe;
    std::string app;
  };
  const std::vector<Case> cases = {
      {"no window in front", std::nullopt, "zarnu-client", "?"},
      {"a window without a process id", 0, "zarnu-client", "?"},
      {"our own window", 100, "zarnu-client", "Zarnu"},
      {"another program", 200, "zarnu-client", "game.exe"},
      {"another copy of this program", 300, "ZARNU-CLIENT", "Zarnu"},
      {"a name in capitals", 400, "zarnu-client", "game.exe"},
      {"an empty name", 500, "zarnu-client", "?"},
      {"a process that cannot be read", 600, "zarnu-client", "?"},
      {"our own name unknown", 300, std::nullopt, "zarnu-client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForegroundReads reads{[&] { return c.front; },
                          [&](std::uint32_t pid) -> std::optional<std::string> {
                            // Id 600 is absent and gives nullopt, while 500 gives an empty name;
                            // both must end as "?".
                            const auto it = exes.find(pid);
                            if (it == exes.end()) return std::nullopt;
                            return it->second;
                          },
                          100, c.own_exe};
    EXPECT_EQ(foreground_app(reads), c.app);
  }
}

TEST(ForegroundApp, NeverFailsOnTheSystem) {
  // Without a display (or with one) the answer is a name, never an error.
  EXPECT_FALSE(foreground_app().empty());
  EXPECT_EQ(process_exe_name(0xFFFFFFF0u), std::nullopt);
}

}  // namespace
}  // namespace zarnu::stream::capture
