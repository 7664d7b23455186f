// Links and folders reach xdg-open as one argument each, whatever they hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "support/update_files.hpp"

namespace zarnu::app {
namespace {
namespace open_link_test {

namespace fs = std::filesystem;

TEST(XdgOpen, TheTargetIsOneArgumentNoShellReads) {
  const fs::path dir = fs::temp_directory_path() / ("zarnu-xdg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path record = dir / "argv";
  // A stub that writes each argument on its own line.
  update_files::write_all(dir / "xdg-open",
                          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                              record.string() + ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" +
                              record.string() + "\"\n",
                          fs::perms(0755));
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  const std::string target = dir.string() + "/a folder; touch " + dir.string() + "/pwned";
  const auto opened = xdg_open(target);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  // The stub runs in its own process; wait for its record.
  for (int i = 0; i < 500 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(update_files::read_all(record), target + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  fs::remove_all(dir);
}

}  // namespace open_link_test
}  // namespace
}  // namespace zarnu::app
