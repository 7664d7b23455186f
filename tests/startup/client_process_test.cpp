// Runs the real zarnu-client binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "single_instance/single_instance.hpp"
#include "support/child_process.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;

// Generous: the binary may be instrumented by the sanitisers.
constexpr auto PATIENCE = 60s;

// A file that does not exist yet reads as an empty string, so a waiting loop can poll a log before
// the client has created it.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character after each match, so overlapping ones count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The test's environment without the variables the client reads, plus `changes`.
std::vector<std::string> client_env(const std::map<std::string, std::string>& changes) {
  // Settings from the desktop or shell that runs the tests would otherwise reach the client and
  // could change its data folder, its guard or its output. Names are compared whole, up to the
  // first equals sign, so dropping DISPLAY leaves WAYLAND_DISPLAY in place.
  static const char* const DROPPED[] = {
      "APPDATA",         "QT_QPA_PLATFORM",      "DISPLAY",
      "XDG_RUNTIME_DIR", "ZARNU_ALLOW_MULTIPLE", "ZARNU_UPDATED_FROM",
      "ZARNU_LOG",       "ZARNU_RENDERER",       "NO_COLOR"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (std::ranges::none_of(DROPPED, [&](const char* d) { return name == d; }))
      env.emplace_back(entry);
  }
  env.emplace_back("NO_COLOR=1");
  // The main window opens on Qt's offscreen platform.
  env.emplace_back("QT_QPA_PLATFORM=offscreen");
  // The changes are appended and replace nothing. That suits the names dropped above; a name still
  // in the list, or one of the two set just before, would occur twice.
  for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
  return env;
}

// One run of the binary with its output in a file.
class Client {
 public:
  Client(const fs::path& output, std::vector<std::string> args,
         const std::map<std::string, std::string>& env, fs::path stdin_file = "/dev/null")
      : output_(output) {
    args.insert(args.begin(), ZARNU_CLIENT_BINARY);
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = std::move(args),
        .env = client_env(env),
        .stdin_file = std::move(stdin_file),
        .output_file = output,
    });
  }

  std::string output() const { return read_text(output_); }

  bool wait_for(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (output().find(text) == std::string::npos) {
      // Stops early when the client has ended, instead of waiting out the full minute. The file is
      // read once more before giving up, since the text may have been written between the last
      // read and the end of the process.
      if (std::chrono::steady_clock::now() >= deadline || !process_->running())
        return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::optional<int> wait_exit() { return process_->wait_exit(PATIENCE); }
  bool running() { return process_->running(); }
  void signal(int sig) { process_->signal(sig); }

 private:
  fs::path output_;
  std::unique_ptr<ChildProcess> process_;
};

// Each test gets its own data folder and runtime folder. The guard's name comes from the first and
// its files normally lie in the second, so a copy started here does not meet one started by
// another test or by the user.
class ClientProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zarnu-client-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    appdata_ = dir_ / "appdata";
    runtime_ = dir_ / "run";
    fs::create_directory(appdata_);
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // emplace keeps a value that is already there, so a test can pass its own APPDATA or
  // XDG_RUNTIME_DIR in extra, or erase one from the result.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("APPDATA", appdata_.string());
    extra.emplace("XDG_RUNTIME_DIR", runtime_.string());
    return extra;
  }
  fs::path out(std::string_view name) const { return dir_ / (std::string(name) + ".out"); }

  fs::path dir_, appdata_, runtime_;
};

TEST_F(ClientProcessTest, SecondLaunchAsksTheRunningCopyToShowAndEndsWithZero) {
  Client first(out("first"), {}, env());
  // The ui scale line serves as the sign that startup has got through the guard. The guard and log
  // file lines come earlier, so they can be checked right away without waiting.
  ASSERT_TRUE(first.wait_for("INFO zarnu_client::app: ui scale")) << first.output();
  EXPECT_NE(first.output().find("single instance guard taken"), std::string::npos);
  EXPECT_NE(first.output().find("log file path="), std::string::npos);
  // The hash is taken over the program's own folder inside APPDATA, not over APPDATA itself, and
  // the socket is the lock name with .show added.
  const std::string name = single_instance::mutex_name(appdata_ / "zarnu");
  EXPECT_TRUE(fs::exists(runtime_ / name));
  EXPECT_TRUE(fs::is_socket(runtime_ / (name + ".show")));

  Client second(out("second"), {}, env());
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  const std::string said = second.output();
  EXPECT_NE(said.find(" INFO zarnu_client: Zarnu is already running; asked it to show its "
                      "window\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("INFO zarnu_client::app: ui scale"), std::string::npos) << said;

  // The running copy handles the request in its own time, perhaps after the second one has ended,
  // hence a wait and not a plain search.
  EXPECT_TRUE(
      first.wait_for(" INFO zarnu_client::single_instance::imp: another launch asked to "
                     "show this window\n"))
      << first.output();

  // Both copies write into the same log file.
  const std::string log = read_text(appdata_ / "zarnu" / "logs" / "zarnu.log");
  EXPECT_EQ(count_of(log, "zarnu-client starting version=0.108.0"), 2u) << log;
  EXPECT_EQ(count_of(log, "Zarnu is already running; asked it to show its window"), 1u) << log;

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.output();
}

TEST_F(ClientProcessTest, TheNextLaunchAfterACrashTakesTheGuardAndCanBeShown) {
  {
    Client crashed(out("crashed"), {}, env());
    ASSERT_TRUE(crashed.wait_for("single instance guard taken")) << crashed.output();
    // SIGKILL gives the client no chance to clean up, so the lock file and any socket file stay
    // behind. The kernel drops the lock with the process, which lets the next copy take the guard;
    // the second launch then shows that leftover files did not keep that copy from receiving show
    // requests.
    crashed.signal(SIGKILL);
    EXPECT_EQ(crashed.wait_exit(), 128 + SIGKILL);
  }
  Client next(out("next"), {}, env());
  ASSERT_TRUE(next.wait_for("INFO zarnu_client::app: ui scale")) << next.output();
  EXPECT_NE(next.output().find("single instance guard taken"), std::string::npos);
  Client second(out("second"), {}, env());
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  EXPECT_TRUE(next.wait_for("another launch asked to show this window")) << next.output();
  next.signal(SIGINT);
  EXPECT_EQ(next.wait_exit(), 0) << next.output();
}

TEST_F(ClientProcessTest, ArgumentsOrAllowMultipleSkipTheGuard) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string reason;
  };
  // Whatever the argument is, it skips the guard, also when the variable says no. None of these
  // forms starts the viewer: neither other capitals, nor a longer word, nor --viewer in second
  // place.
  const Case cases[] = {
      {{}, {{"ZARNU_ALLOW_MULTIPLE", " TRUE "}}, "AllowMultiple"},
      {{}, {{"ZARNU_ALLOW_MULTIPLE", "Yes"}}, "AllowMultiple"},
      {{"--VIEWER"}, {}, "Arguments"},
      {{"--viewerx"}, {}, "Arguments"},
      {{"other", "--viewer"}, {}, "Arguments"},
      {{"--anything"}, {{"ZARNU_ALLOW_MULTIPLE", "no"}}, "Arguments"},
  };
  // This copy holds the guard throughout, so a later one that did not skip it would end at once
  // instead of reaching the ui scale line.
  Client first(out("first"), {}, env());
  ASSERT_TRUE(first.wait_for("INFO zarnu_client::app: ui scale")) << first.output();
  // A skipped guard does not wait for the previous version either.
  ChildProcess previous({.argv = {"sleep", "30"}});

  int n = 0;
  for (const auto& c : cases) {
    auto vars = env(c.env);
    // The id belongs to a process that sleeps for 30 seconds; had the client waited for it, the
    // output would mention the previous version.
    vars.emplace("ZARNU_UPDATED_FROM", std::to_string(previous.pid()));
    Client copy(out("copy" + std::to_string(n++)), c.args, vars);
    EXPECT_TRUE(copy.wait_for(
        " INFO zarnu_client: single instance guard skipped reason=" + c.reason + "\n"))
        << copy.output();
    EXPECT_TRUE(copy.wait_for("INFO zarnu_client::app: ui scale")) << copy.output();
    EXPECT_TRUE(copy.running());
    copy.signal(SIGTERM);
    EXPECT_EQ(copy.wait_exit(), 0) << copy.output();
    EXPECT_EQ(copy.output().find("previous version"), std::string::npos) << copy.output();
    EXPECT_EQ(copy.output().find("stream viewer stand-in"), std::string::npos) << copy.output();
  }
  EXPECT_TRUE(first.running());
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST_F(ClientProcessTest, WhereTheLockLivesAndWhetherThereIsALogFile) {
  struct Case {
    std::string label;
    bool appdata_is_a_file;
    bool runtime_dir;
  };
  const Case cases[] = {
      // No data folder: no log file, the guard keyed on the empty path.
      {"no data folder", true, true},
      // No runtime folder: the lock file in the data folder.
      {"no runtime folder", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(appdata_);
    // A plain file in its place keeps the client from creating its folder there.
    if (c.appdata_is_a_file)
      std::ofstream(appdata_) << "not a folder";
    else
      fs::create_directory(appdata_);
    auto vars = env();
    if (!c.runtime_dir) vars.erase("XDG_RUNTIME_DIR");

    Client copy(out(c.label), {}, vars);
    ASSERT_TRUE(copy.wait_for("INFO zarnu_client::app: ui scale")) << copy.output();
    const std::string said = copy.output();
    EXPECT_NE(said.find("single instance guard taken"), std::string::npos) << said;
    // Without a data folder the path is empty, and this is the name of the empty path. With one
    // but without a runtime folder, the lock moves into the data folder under its usual name.
    const fs::path lock =
        c.appdata_is_a_file ? runtime_ / "Zarnu.cbf29ce484222325"
                            : appdata_ / "zarnu" / single_instance::mutex_name(appdata_ / "zarnu");
    EXPECT_TRUE(fs::exists(lock)) << lock;
    // Comparing two truth values checks both ways: the warning must be there in the first row and
    // absent in the second. The next check is its mirror image.
    EXPECT_EQ(said.find(" WARN zarnu_client: no log file this run (the logs folder could not be "
                        "opened)\n") != std::string::npos,
              c.appdata_is_a_file)
        << said;
    EXPECT_EQ(said.find(" INFO zarnu_client: log file path=") != std::string::npos,
              !c.appdata_is_a_file)
        << said;
    copy.signal(SIGTERM);
    EXPECT_EQ(copy.wait_exit(), 0) << copy.output();
  }
}

TEST_F(ClientProcessTest, UpdatedCopyWaitsForThePreviousVersionThenGivesUp) {
  ChildProcess previous({.argv = {"sleep", "30"}});
  // Taken before the launch, so the measured time also includes the client's startup, and the
  // check below sets just a lower bound.
  const auto started = std::chrono::steady_clock::now();
  Client copy(out("updated"), {},
              env({{"ZARNU_UPDATED_FROM", " " + std::to_string(previous.pid()) + " "}}));
  ASSERT_TRUE(copy.wait_for("single instance guard taken")) << copy.output();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  EXPECT_NE(copy.output().find(" WARN zarnu_client::single_instance::imp: previous version still "
                               "running after the wait pid=" +
                               std::to_string(previous.pid()) + " waited_ms="),
            std::string::npos)
      << copy.output();
  EXPECT_TRUE(previous.running());
  EXPECT_TRUE(copy.wait_for("INFO zarnu_client::app: ui scale")) << copy.output();
  copy.signal(SIGTERM);
  EXPECT_EQ(copy.wait_exit(), 0) << copy.output();
}

// Standard streams the client may be started with: each open as given, a pipe whose reader
// has gone, or closed.
enum class Stream { Output, BrokenPipe, Closed };

// A client started with those streams, killed and reaped on destruction when it still runs.
class ClientWithStreams {
 public:
  ClientWithStreams(const std::array<Stream, 3>& streams, const fs::path& output,
                    const std::map<std::string, std::string>& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    // O_CLOEXEC closes the child's inherited pipe ends at exec. Without it the child would hold
    // the read end itself, and its pipe would still have a reader.
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    for (int fd = 0; fd < 3; ++fd) {
      switch (streams[fd]) {
        case Stream::Output:
          // Output and error open the same file separately, each with its own position, so
          // O_APPEND is needed to keep one from overwriting the other.
          posix_spawn_file_actions_addopen(&actions, fd, fd == 0 ? "/dev/null" : output.c_str(),
                                           fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND,
                                           0600);
          break;
        case Stream::BrokenPipe:
          // The copy made by dup2 does not inherit close-on-exec, so this end stays open in the
          // client.
          posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], fd);
          break;
        case Stream::Closed:
          posix_spawn_file_actions_addclose(&actions, fd);
          break;
      }
    }
    std::vector<std::string> vars = client_env(env);
    // These pointers refer to the strings in vars, which must therefore live unchanged until
    // posix_spawn returns. The list ends with a null pointer.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ZARNU_CLIENT_BINARY), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, ZARNU_CLIENT_BINARY, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
  ~ClientWithStreams() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // Also reaps the client: the first call after its end stores the status, and later ones must not
  // wait for that process id again. A normal end gives the exit code, a signal 128 plus its
  // number, so SIGKILL gives 137.
  bool running() {
    int st = 0;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_)
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return !status_;
  }
  std::optional<int> wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST_F(ClientProcessTest, RunsWithBrokenOrClosedStandardStreams) {
  struct Case {
    const char* label;
    std::array<Stream, 3> streams;
  };
  const Case cases[] = {
      {"output a pipe without reader", {Stream::Output, Stream::BrokenPipe, Stream::Output}},
      {"output and error closed", {Stream::Output, Stream::Closed, Stream::Closed}},
      {"all closed", {Stream::Closed, Stream::Closed, Stream::Closed}},
  };
  const fs::path log = appdata_ / "zarnu" / "logs" / "zarnu.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts with a fresh log, otherwise the counts of 1 below would include lines from
    // earlier rows.
    fs::remove_all(appdata_ / "zarnu");
    ClientWithStreams client(c.streams, out(c.label), env());
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    // The log file is watched and not the output, because the streams under test may lead nowhere.
    while (read_text(log).find("INFO zarnu_client::app: ui scale") == std::string::npos &&
           client.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(client.running()) << "ended with " << client.wait_exit().value_or(-1) << "\n"
                                  << read_text(log);
    // A closed stream is /dev/null, so no file the client opened took its place.
    for (int fd = 0; fd < 3; ++fd) {
      if (c.streams[fd] != Stream::Closed) continue;
      // With an error code the call returns an empty path on failure and does not throw, so a
      // closed descriptor shows up as a failed comparison. Had stream 1 been left closed, the next
      // file opened could get number 1 and receive whatever is written to standard output.
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/{}", client.pid(), fd), ec),
                fs::path("/dev/null"))
          << fd;
    }
    ::kill(client.pid(), SIGTERM);
    EXPECT_EQ(client.wait_exit(), 0);
    // Every line once, sanitised, the last ones too.
    const std::string text = read_text(log);
    EXPECT_EQ(count_of(text, "zarnu-client starting version=0.108.0\n"), 1u) << text;
    EXPECT_EQ(count_of(text, " INFO zarnu_client: log file path="), 1u) << text;
    EXPECT_EQ(count_of(text, "INFO zarnu_client::app: ui scale"), 1u) << text;
  }
}

TEST_F(ClientProcessTest, ViewerRoleRunsAloneUntilItsInputEnds) {
  const fs::path input = dir_ / "input";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the viewer starts reading.
  std::ofstream(input) << "a line for the viewer\nanother\n";
  Client viewer(out("viewer"), {"--viewer"}, env(), input);
  EXPECT_EQ(viewer.wait_exit(), 0) << viewer.output();
  const std::string said = viewer.output();
  // Two lines that are no messages, then the end of its input: it closes with "eof".
  EXPECT_NE(said.find("closed"), std::string::npos) << said;
  EXPECT_NE(said.find("eof"), std::string::npos) << said;
  EXPECT_EQ(said.find("zarnu-client starting"), std::string::npos) << said;
  // No data folder and an empty runtime folder show that this role left no log file, lock or
  // socket behind.
  EXPECT_FALSE(fs::exists(appdata_ / "zarnu"));
  EXPECT_TRUE(fs::is_empty(runtime_));
}

}  // namespace
}  // namespace zarnu
