/*
 * Exercises the code that keeps one copy of the program running and lets a later launch ask it to
 * show its window. The first tests cover plain functions that decide whether to skip the guard and
 * how its lock is named and placed. The later ones run guard() and wait_for_previous() on real
 * lock files, sockets and child processes. Several outcomes show up as log lines, so a LogCapture
 * is created before the calls it watches.
 */
#include "single_instance/single_instance.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "support/child_process.hpp"
#include "support/log_capture.hpp"

namespace zarnu::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::nullopt;
using std::optional;
using std::string_view;
using test_support::ChildProcess;
using test_support::LogCapture;

// items counts the program name too, so 1 means no arguments. An allow_multiple without a value is
// an unset variable, distinct from one that is set but empty.
struct SkipCase {
  std::size_t items;
  optional<string_view> allow_multiple;
  optional<SkipReason> expected;
};

TEST(SkipReasonTest, ArgumentsFirstThenTheVariable) {
  // Arguments win over the variable. The variable is trimmed, including Unicode spaces such as
  // U+3000, and compared as text without regard to case, so "01" is not "1". The literal "\xff"
  // "1" is written in two parts because a hex escape takes as many digits as follow and would
  // swallow the 1.
  const SkipCase cases[] = {
      {1, nullopt, nullopt},
      {2, nullopt, SkipReason::Arguments},
      {3, "1", SkipReason::Arguments},
      {2, "no", SkipReason::Arguments},
      {1, "1", SkipReason::AllowMultiple},
      {1, " TRUE ", SkipReason::AllowMultiple},
      {1, "Yes", SkipReason::AllowMultiple},
      {1, "\u3000true\t\n", SkipReason::AllowMultiple},
      {1, "tRuE", SkipReason::AllowMultiple},
      {1, "on", nullopt},
      {1, "2", nullopt},
      {1, "", nullopt},
      {1, "   ", nullopt},
      {1, "yes please", nullopt},
      {1, "01", nullopt},
      {1,
       "\xff"
       "1",
       nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skip_reason(c.items, c.allow_multiple), c.expected)
        << c.items << " items, value " << c.allow_multiple.value_or("<unset>");
  }
  EXPECT_EQ(skip_reason_name(SkipReason::Arguments), "Arguments");
  EXPECT_EQ(skip_reason_name(SkipReason::AllowMultiple), "AllowMultiple");
}

TEST(UpdatedFromTest, PositiveDecimalProcessIds) {
  // Accepted values run from 1 to 4294967295, the largest 32-bit number; one more is refused, and
  // so is the 20-digit value that would overflow 64 bits as well. One leading plus and leading
  // zeros are allowed, and "007" is read as decimal 7.
  const std::pair<optional<string_view>, optional<std::uint32_t>> cases[] = {
      {nullopt, nullopt},
      {"123", 123},
      {" 123 ", 123},
      {"+123", 123},
      {"\u00a0123\u2003", 123},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"4294967296", nullopt},
      {"99999999999999999999", nullopt},
      {"0", nullopt},
      {"+0", nullopt},
      {"-5", nullopt},
      {"abc", nullopt},
      {"12 3", nullopt},
      {"12a", nullopt},
      {"+", nullopt},
      {"-", nullopt},
      {"+-1", nullopt},
      {"", nullopt},
      {"\xff"
       "1",
       nullopt},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(updated_from(value), expected) << value.value_or("<unset>");
}

TEST(NameTest, Fnv1a64KnownValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325u);
  EXPECT_EQ(fnv1a64("abc"), 0xe71fa2190541574bu);
  EXPECT_EQ(fnv1a64("c:\\users\\a\\appdata\\roaming\\zarnu"), 0x263c0b82698c5a1fu);
  EXPECT_EQ(fnv1a64("/home/a/.config/zarnu"), 0x3f212b84117f7ec5u);
}

TEST(NameTest, MutexNameOfTheNormalisedPath) {
  // Trailing slashes go before hashing, so "/" and "///" end up as the empty path. The hash is
  // written with 16 hex digits, and a byte that is not valid UTF-8 is hashed as U+FFFD.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Zarnu.cbf29ce484222325"},
      {"/", "Zarnu.cbf29ce484222325"},
      {"///", "Zarnu.cbf29ce484222325"},
      {"aa", "Zarnu.089c4307b54596b7"},  // leading zero kept
      {"/home/a/.config/zarnu", "Zarnu.3f212b84117f7ec5"},
      {"/home/a/.config/zarnu/", "Zarnu.3f212b84117f7ec5"},
      {"/home/a/.config/zarnu//", "Zarnu.3f212b84117f7ec5"},
      {"/a\xff", "Zarnu.390a3748c94b5272"},  // same as "/a\uFFFD"
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(mutex_name(path), name) << path;
  EXPECT_EQ(mutex_name("/a\xff"), mutex_name("/a\uFFFD"));
  // Linux file names are case-sensitive and '\' is an ordinary character in them.
  EXPECT_NE(mutex_name("/home/A/.config/zarnu"), mutex_name("/home/a/.config/zarnu"));
  EXPECT_NE(mutex_name("/home/a/.config/zarnu\\"), mutex_name("/home/a/.config/zarnu"));
}

TEST(ObjectFolderTest, RuntimeFolderWhenAbsoluteElseTheDataFolder) {
  EXPECT_EQ(object_folder("/run/user/7", "/d/zarnu"), fs::path("/run/user/7"));
  EXPECT_EQ(object_folder("/run/user/7", ""), fs::path("/run/user/7"));
  EXPECT_EQ(object_folder(nullopt, "/d/zarnu"), fs::path("/d/zarnu"));
  EXPECT_EQ(object_folder("", "/d/zarnu"), fs::path("/d/zarnu"));
  // A relative runtime folder is ignored just like an empty or unset one; with no data folder
  // either, there is nowhere to put the lock and the result is empty.
  EXPECT_EQ(object_folder("run/user/7", "/d/zarnu"), fs::path("/d/zarnu"));
  EXPECT_EQ(object_folder(nullopt, ""), nullopt);
  EXPECT_EQ(object_folder("relative", ""), nullopt);
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs this writable string, and
    // the folder is read back from it.
    std::string pattern = (fs::temp_directory_path() / "zarnu-guard-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits (generously) until `capture` holds `text` `n` times.
  static bool wait_for(const LogCapture& capture, string_view text, std::size_t n = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (capture.count(text) < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return capture.count(text) >= n;
  }

  fs::path dir_;
};

using GuardTest = TempFolder;

TEST_F(GuardTest, LockFileThatCannotBeOpenedIsUnavailable) {
  const auto outcome = guard(dir_ / "missing" / "Zarnu.x", dir_ / "missing" / "Zarnu.x.show");
  const auto* unavailable = std::get_if<GuardOutcome::Unavailable>(&outcome.value);
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->error, std::error_code(ENOENT, std::system_category()).message());
}

TEST_F(GuardTest, ShowRequestsAreTakenOnlyFromTheSameUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  LogCapture capture;
  const fs::path lock = dir_ / "Zarnu.t";
  const fs::path show = dir_ / "Zarnu.t.show";
  // The returned outcome is dropped at once, yet the lock stays held: the later guard() call in
  // this same process is expected to find it taken.
  ASSERT_TRUE(std::holds_alternative<GuardOutcome::Taken>(guard(lock, show).value));
  ASSERT_TRUE(show_wait_running());
  // Let another user reach the socket, so that only the credential check refuses it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(show, fs::perms::all);

  // The child makes plain system calls and leaves through _exit, so it does not run the exit
  // handlers it inherited from the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const gid_t nogroup = 65534;
    // The groups have to change before the user id, because a process that has given up root may
    // no longer change them. Exit code 2 means this step failed, 3 that the datagram was not sent.
    if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, show.c_str(), sizeof addr.sun_path - 1);
    const bool sent =
        ::sendto(fd, "show", 4, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 4;
    ::_exit(sent ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user's datagram was not sent";

  // A second launch by this user; its datagram is queued behind the other user's.
  EXPECT_TRUE(std::holds_alternative<GuardOutcome::AlreadyRunning>(guard(lock, show).value));
  ASSERT_TRUE(wait_for(capture, "another launch asked to show this window"));
  // Datagrams arrive in order on this socket, so once the second request is logged the first has
  // been dealt with; a count of 1 shows it was refused.
  EXPECT_EQ(capture.count("another launch asked to show this window"), 1u);
  // exchange reads the flag and clears it in one step, so it does not carry over into other tests
  // in this process.
  EXPECT_TRUE(SHOW_REQUESTED.exchange(false));
  EXPECT_FALSE(SHOW_REQUESTED.load());
}

TEST_F(GuardTest, SecondLaunchEndsEvenWhenTheSignalFails) {
  LogCapture capture;
  const fs::path lock = dir_ / "Zarnu.t";
  // The test holds the lock through its own open file. flock belongs to the open file and not to
  // the process, so guard() is blocked by it even from within the same process.
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(
      std::holds_alternative<GuardOutcome::AlreadyRunning>(guard(lock, dir_ / "none").value));
  EXPECT_TRUE(capture.contains(
      " WARN zarnu_client::single_instance::imp: single instance: could not signal the running "
      "copy error="));
  ::close(held);
}

TEST_F(GuardTest, SocketPathTooLongLeavesTheLockTaken) {
  LogCapture capture;
  // The name alone is longer than the 108 bytes Linux allows for a socket path. Losing the show
  // request must not cost the lock.
  const fs::path show = dir_ / (std::string(120, 's') + ".show");
  const auto outcome = guard(dir_ / "Zarnu.t", show);
  EXPECT_TRUE(std::holds_alternative<GuardOutcome::Taken>(outcome.value));
  EXPECT_TRUE(capture.contains(
      " WARN zarnu_client::single_instance::imp: single instance: no show event; a second "
      "launch cannot raise this window error="));
}

using WaitForPreviousTest = TempFolder;

TEST_F(WaitForPreviousTest, GoneExitedOrStillRunning) {
  LogCapture capture;
  pid_t gone;
  {
    ChildProcess done({.argv = {"true"}});
    ASSERT_EQ(done.wait_exit(30s), 0);
    gone = done.pid();
  }
  wait_for_previous(static_cast<std::uint32_t>(gone), 5s);
  EXPECT_TRUE(capture.contains(fmt::format(
      "DEBUG zarnu_client::single_instance::imp: previous version already gone pid={}\n", gone)));

  // Ends well within the 60 second limit. The number after waited_ms= varies, so the expected text
  // stops before it.
  ChildProcess quick({.argv = {"sleep", "0.2"}});
  wait_for_previous(static_cast<std::uint32_t>(quick.pid()), 60s);
  EXPECT_TRUE(capture.contains(fmt::format(
      " INFO zarnu_client::single_instance::imp: previous version exited pid={} waited_ms=",
      quick.pid())));

  ChildProcess slow({.argv = {"sleep", "30"}});
  wait_for_previous(static_cast<std::uint32_t>(slow.pid()), 50ms);
  EXPECT_TRUE(capture.contains(fmt::format(
      " WARN zarnu_client::single_instance::imp: previous version still running after the "
      "wait pid={} waited_ms=",
      slow.pid())));
  // Reaching the limit ends the wait, not the other process.
  EXPECT_TRUE(slow.running());
}

}  // namespace
}  // namespace zarnu::single_instance
