// A child process started with posix_spawnp; killed and reaped on destruction when it still
// runs, so a failing test leaves nothing behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zarnu::test_support {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    // Whole environment as "NAME=value"; none inherits the test's.
    std::optional<std::vector<std::string>> env;
    std::filesystem::path stdin_file = "/dev/null";
    // Standard output and standard error; none keeps the test's.
    std::optional<std::filesystem::path> output_file;
  };

  explicit ChildProcess(const Options& options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, options.stdin_file.c_str(), O_RDONLY, 0);
    if (options.output_file) {
      posix_spawn_file_actions_addopen(&actions, 1, options.output_file->c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.env) {
      for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }
    const int r = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(),
                               options.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) throw std::runtime_error("posix_spawnp failed for " + options.argv.at(0));
  }

  ~ChildProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  bool running() {
    if (!status_) reap(false);
    return !status_;
  }

  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }

  // The exit code (128 + the signal number when a signal ended it); none when the process
  // still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return status_;
  }

 private:
  void reap(bool block) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_)
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    else if (r < 0)
      status_ = -1;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace zarnu::test_support
