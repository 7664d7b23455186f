/*
 * Checks how the `.old` file beside an executable is cleared away: deleted with one info line,
 * passed over in silence when absent, left with one debug line when it cannot be deleted. Each
 * test makes its files in a fresh temporary directory and starts the log capture before run(), so
 * the capture sees all that the call logs. run() passes only the executable's path; the `.old`
 * name is derived from it.
 */
#include "update/cleanup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.hpp"

namespace zarnu::update {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;

class RemovePreviousVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zarnu-update-XXXXXX").string();
    // mkdtemp() writes the final name over the X's in place, so the pattern has to be a mutable
    // string.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    exe_ = dir_ / "zarnu-client";
    old_ = dir_ / "zarnu-client.old";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void run() { remove_previous_version_of(exe_); }

  fs::path dir_, exe_, old_;
};

TEST_F(RemovePreviousVersionTest, NoPreviousFileDoesNothingSilently) {
  LogCapture capture;
  std::ofstream(exe_) << "new";
  run();
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(fs::exists(exe_));
}

TEST_F(RemovePreviousVersionTest, RemovesThePreviousFile) {
  LogCapture capture;
  std::ofstream(exe_) << "new";
  std::ofstream(old_) << "old";
  run();
  EXPECT_FALSE(fs::exists(old_));
  // The new executable has to survive.
  EXPECT_TRUE(fs::exists(exe_));
  EXPECT_EQ(capture.count(" INFO zarnu_client::update: removed previous version path=" +
                          old_.string() + "\n"),
            1u);
}

// An unlink that fails fails again at once: one try, no pause, then the line.
TEST_F(RemovePreviousVersionTest, GivesUpAfterOneTryAndLeavesIt) {
  LogCapture capture;
  // A folder by that name cannot be deleted as a file.
  fs::create_directory(old_);
  run();
  EXPECT_TRUE(fs::exists(old_));
  EXPECT_EQ(capture.count("DEBUG zarnu_client::update: previous version still locked; next "
                          "start path=" +
                          old_.string() + "\n"),
            1u);
}

}  // namespace
}  // namespace zarnu::update
