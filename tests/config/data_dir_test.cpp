/*
 * Checks which folder is chosen for the program's data, and that it is created with private
 * permissions. The choice depends on environment variables and the working directory, which belong
 * to the whole process, so the fixture saves them, clears the variables and restores everything
 * afterwards. Each test then sets just the variables it needs, with paths inside a temporary
 * folder.
 */
#include "config/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using zarnu::config::data_dir;

namespace {

// A temporary folder, the environment variables data_dir reads, the working directory
// and the umask, all put back afterwards.
class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : NAMES) {
      const char* value = std::getenv(name);
      // The value is copied, since later changes to the environment may invalidate the pointer. An
      // unset variable is kept apart from an empty one, so that each is restored as it was.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    cwd_ = fs::current_path();
    old_umask_ = ::umask(0);  // so that the folder's mode is data_dir's alone
    std::string pattern = (fs::temp_directory_path() / "zarnu-data-dir-XXXXXX").string();
    // mkdtemp fills in the X's inside the string, so tmp_ takes the path only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
  }

  void TearDown() override {
    // Some tests move into the temporary folder, so the process leaves it before it is removed.
    fs::current_path(cwd_);
    ::umask(old_umask_);
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
    fs::remove_all(tmp_);
  }

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so the
    // result compares directly with 0700.
    return st.st_mode & 07777;
  }

  static constexpr const char* NAMES[] = {"APPDATA", "XDG_CONFIG_HOME", "HOME"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  fs::path cwd_;
  mode_t old_umask_ = 0;
  fs::path tmp_;
};

TEST_F(DataDir, FirstPlaceThatIsSetWins) {
  // An empty optional leaves the variable unset, while "" sets it to an empty value.
  struct Case {
    const char* what;
    std::optional<std::string> appdata, xdg, home;
    fs::path expected;  // relative to the temporary folder
  };
  const std::string t = tmp_.string();
  const Case cases[] = {
      {"APPDATA", t + "/app", t + "/xdg", t + "/home", "app/zarnu"},
      {"APPDATA ending in a slash", t + "/app/", std::nullopt, std::nullopt, "app/zarnu"},
      {"XDG_CONFIG_HOME", std::nullopt, t + "/xdg", t + "/home", "xdg/zarnu"},
      {"relative XDG_CONFIG_HOME", std::nullopt, "xdg", t + "/home", "home/.config/zarnu"},
      {"empty XDG_CONFIG_HOME", std::nullopt, "", t + "/home", "home/.config/zarnu"},
      {"HOME", std::nullopt, std::nullopt, t + "/home", "home/.config/zarnu"},
      {"empty HOME: working directory", std::nullopt, std::nullopt, "", "zarnu"},
      {"nothing set: working directory", std::nullopt, std::nullopt, std::nullopt, "zarnu"},
  };
  // The last two cases fall back to the working directory, so it has to be the temporary folder.
  fs::current_path(tmp_);
  for (const auto& c : cases) {
    for (const char* name : NAMES) ::unsetenv(name);
    if (c.appdata) set("APPDATA", *c.appdata);
    if (c.xdg) set("XDG_CONFIG_HOME", *c.xdg);
    if (c.home) set("HOME", *c.home);
    const auto dir = data_dir();
    ASSERT_TRUE(dir) << c.what;
    // Compares the folders themselves and not their spelling, so a relative "zarnu" or a doubled
    // slash still matches. Both must exist, which also shows that the folder was created.
    EXPECT_TRUE(fs::equivalent(*dir, tmp_ / c.expected)) << c.what << ": " << *dir;
  }
}

// An empty APPDATA still counts as set, so HOME is not consulted, whereas an empty XDG_CONFIG_HOME
// is passed over.
TEST_F(DataDir, EmptyAppdataGivesRelativeFolder) {
  set("APPDATA", "");
  set("HOME", tmp_.string() + "/home");
  fs::current_path(tmp_);
  EXPECT_EQ(data_dir(), fs::path("zarnu"));
  EXPECT_TRUE(fs::is_directory(tmp_ / "zarnu"));
}

TEST_F(DataDir, CreatesMissingFoldersPrivate) {
  set("HOME", tmp_.string() + "/home");
  const auto dir = data_dir();
  ASSERT_TRUE(dir);
  // Every level that had to be created must be private, not just the last. With the umask at 0, a
  // wider mode would show here.
  EXPECT_EQ(mode(tmp_ / "home"), 0700u);
  EXPECT_EQ(mode(tmp_ / "home/.config"), 0700u);
  EXPECT_EQ(mode(*dir), 0700u);
  // A second call finds the folder in place.
  EXPECT_EQ(data_dir(), dir);
}

// The environment must be read afresh, as an answer remembered from the first call would fail the
// second check.
TEST_F(DataDir, FollowsTheEnvironmentOnEachCall) {
  set("APPDATA", tmp_.string() + "/one");
  EXPECT_EQ(data_dir(), tmp_ / "one/zarnu");
  set("APPDATA", tmp_.string() + "/two");
  EXPECT_EQ(data_dir(), tmp_ / "two/zarnu");
}

TEST_F(DataDir, NoneWhenTheFolderCannotBeMade) {
  // The path exists but is not a folder, so finding something there must not count as success.
  std::ofstream(tmp_ / "zarnu") << "a file in the way";
  set("APPDATA", tmp_.string());
  EXPECT_EQ(data_dir(), std::nullopt);

  // Under a folder that cannot be written (root ignores the mode; a file blocks it too).
  std::ofstream(tmp_ / "blocker") << "not a folder";
  set("APPDATA", (tmp_ / "blocker" / "sub").string());
  EXPECT_EQ(data_dir(), std::nullopt);
}

}  // namespace
