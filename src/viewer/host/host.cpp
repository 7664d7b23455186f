/*
 * Starts viewer processes and owns what ties them to this one. start_viewer makes three pipes,
 * spawns the child on them, starts a log thread and an event reader thread, and sends the hello
 * before anyone else can write. Each descriptor has one owner: PosixPipe closes the input's write
 * end, and each reading thread closes its own read end. PosixChild keeps the threads until its
 * reap hands them on with the pid. Letting go of a ViewerProcess drops the pipe first and reaps
 * the child after.
 */
#include "viewer/host/host.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <platform/process.hpp>
#include <toolkit/renderer.hpp>

#include "viewer/host/reap.hpp"
#include "viewer/ipc/lines.hpp"

extern char** environ;

namespace zarnu::viewer::host {

namespace {

// Moves carry the id along, so a number is drawn just once for each viewer constructed with a pipe
// and child.
std::atomic<std::uint64_t> NEXT_ID{0};

constexpr std::string_view NO_AV1_VARIABLE = "ZARNU_VIEWER_NO_AV1";

std::string system_message(int error) {
  return std::strerror(error);
}

// The write end of the viewer's standard input; closed for good on the first failure.
class PosixPipe final : public ViewerPipe {
 public:
  explicit PosixPipe(int fd) : fd_(fd) {}
  ~PosixPipe() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixPipe(const PosixPipe&) = delete;
  PosixPipe& operator=(const PosixPipe&) = delete;

  void send(const ToViewer& message) override {
    if (fd_ < 0) return;
    const std::string line = ipc::to_line(message);
    // The limit is for the line without its newline, hence the one extra byte here and the one
    // taken off in the log. An oversized line is skipped and the pipe stays usable.
    if (line.size() > ipc::MAX_LINE_BYTES + 1) {
      log::warn(TARGET, "a line for the viewer is over the limit; not sent",
                {{"tag", message.tag()}, {"bytes", line.size() - 1}});
      return;
    }
    if (auto written = ipc::write_all(fd_, line); !written) {
      log::warn(TARGET, "viewer pipe broken; nothing more goes to it",
                {{"error", written.error()}});
      ::close(fd_);
      // The -1 makes later sends return at once and keeps the destructor from closing a descriptor
      // number that may by then belong to something else.
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// The viewer's process; reaped once, by reap() or else when it goes.
class PosixChild final : public ViewerChild {
 public:
  PosixChild(pid_t pid, std::shared_ptr<ReapClock> clock, ThreadStarter start_thread)
      : pid_(pid), clock_(std::move(clock)), start_thread_(std::move(start_thread)) {}
  ~PosixChild() override { reap(); }
  PosixChild(const PosixChild&) = delete;
  PosixChild& operator=(const PosixChild&) = delete;

  void reap() override {
    if (pid_ <= 0) return;
    // Both members are emptied as they are handed over, so the destructor's call after an explicit
    // reap() stops at the pid check and the pid is not waited for twice.
    start_reaping(std::exchange(pid_, 0), clock_, start_thread_, std::exchange(readers_, {}));
  }

  // A thread reading one of the child's pipes: joined by the reap once the child is gone.
  void adopt(std::thread reader) { readers_.push_back(std::move(reader)); }

 private:
  pid_t pid_;
  std::shared_ptr<ReapClock> clock_;
  ThreadStarter start_thread_;
  std::vector<std::thread> readers_;
};

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// Moves a descriptor above the standard ones, so that the child's dup2 onto 0–2 always
// makes a fresh one without close-on-exec.
bool above_standard(int& fd) {
  // Needed when this process runs with a standard descriptor closed: pipe2 may then return 0, 1 or
  // 2, and one of the child's dup2 calls could overwrite a pipe end that a later one still needs.
  if (fd > 2) return true;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

// Plain descriptor numbers without a destructor: every path has to close both sides or pass them
// to an owner. An entry of -1 is skipped when closing.
struct Pipes {
  std::array<int, 2> in{-1, -1};
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  void close_parent_ends() { close_all({in[1], out[0], err[0]}); }
  void close_child_ends() {
    close_all({in[0], out[1], err[1]});
    in[0] = out[1] = err[1] = -1;
  }
};

std::expected<Pipes, int> make_pipes() {
  Pipes p;
  for (auto* pair : {&p.in, &p.out, &p.err}) {
    if (::pipe2(pair->data(), O_CLOEXEC) != 0 || !above_standard((*pair)[0]) ||
        !above_standard((*pair)[1])) {
      // Saved first because the closes below may change errno. Pairs not yet made are still -1, so
      // a failure at any step closes just what was opened.
      const int error = errno;
      p.close_child_ends();
      p.close_parent_ends();
      return std::unexpected(error);
    }
  }
  return p;
}

// posix_spawn of `path` "--viewer" with the pipes on 0–2 and no other descriptor.
std::expected<pid_t, int> spawn_process(const std::string& path, const Pipes& pipes, bool no_av1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.err[1], 2);
  // File actions run in the order they were added, so this has to follow the dup2 calls, whose
  // sources are all 3 or higher.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The calling thread's blocked signals are not the viewer's business.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The mask set above takes effect only with this flag.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::string viewer_flag = "--viewer";
  std::array<char*, 3> argv = {const_cast<char*>(path.c_str()), viewer_flag.data(), nullptr};
  std::vector<std::string> env = viewer_environment(environ, no_av1);
  std::vector<char*> envp;
  // The pointers lead into the strings of `env`, so `env` must stay unchanged until posix_spawn
  // returns.
  envp.reserve(env.size() + 1);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int r = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly instead of reporting it through errno.
  if (r != 0) return std::unexpected(r);
  return pid;
}

class SteadyClock final : public ReapClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

// ---- events ----

// ---- the process ----

ViewerProcess::ViewerProcess(std::shared_ptr<ViewerPipe> pipe, std::unique_ptr<ViewerChild> child,
                             std::shared_ptr<ViewerEvents> events)
    : pipe_(std::move(pipe)),
      child_(std::move(child)),
      events_(std::move(events)),
      id_(NEXT_ID.fetch_add(1)) {}

ViewerProcess& ViewerProcess::operator=(ViewerProcess&& other) noexcept {
  if (this != &other) {
    // The viewer held so far is let go before its members are overwritten, so its pipe closes
    // ahead of its reap. The self check above keeps an assignment to itself from ending the
    // viewer.
    reap();
    pipe_ = std::move(other.pipe_);
    child_ = std::move(other.child_);
    events_ = std::move(other.events_);
    id_ = other.id_;
  }
  return *this;
}

ViewerProcess::~ViewerProcess() {
  reap();
}

void ViewerProcess::send(const ToViewer& message) const {
  if (pipe_) pipe_->send(message);
}

void ViewerProcess::reap() {
  // Dropped before the reap so that the viewer sees the end of its input and can exit by itself
  // within the grace time. Later sends find no pipe and do nothing.
  pipe_.reset();
  if (auto child = std::move(child_)) child->reap();
}

// Filled by position, so the order here must follow the order of the fields in Hello.
to_viewer::Hello hello_of(const net::proto::User& streamer, const std::string& title,
                          const IceWire& ice, const ViewerLaunch& launch) {
  return {streamer,
          title,
          ice,
          launch.window,
          launch.fullscreen,
          launch.show_stats,
          launch.delay_ms,
          launch.delay_auto,
          launch.volume};
}

std::expected<std::thread, std::string> start_named_thread(std::string name,
                                                           std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(system_message(e.code().value()));
  }
}

std::vector<std::string> viewer_environment(char** parent, bool no_av1) {
  const std::string renderer = std::string(toolkit::RENDERER_VARIABLE) + "=";
  const std::string av1 = std::string(NO_AV1_VARIABLE) + "=";
  std::vector<std::string> env;
  for (char** entry = parent; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    // Inherited entries are left out so that the ones added below are not duplicates. Without
    // `no_av1` an inherited ZARNU_VIEWER_NO_AV1 passes through unchanged. The "=" in each prefix
    // keeps longer variable names from matching.
    if (e.starts_with(renderer) || (no_av1 && e.starts_with(av1))) continue;
    env.emplace_back(e);
  }
  env.push_back(renderer + toolkit::GPU_RENDERER);
  if (no_av1) env.push_back(av1 + "1");
  return env;
}

std::expected<ViewerProcess, std::string> start_viewer(const ViewerCommand& command,
                                                       const to_viewer::Hello& hello) {
  // Each start also clears up after earlier viewers, including those that got no reap thread.
  collect_reaped();
  const std::string& path = command.program;
  const auto failed_start = [&](int error) {
    return std::unexpected("could not start " + path + ": " + system_message(error));
  };
  auto pipes = make_pipes();
  if (!pipes) return failed_start(pipes.error());
  const auto pid = spawn_process(path, *pipes, command.no_av1);
  // Done whether or not the spawn worked. While this process held the write ends, the reading
  // threads would not see the end of output after the viewer exits.
  pipes->close_child_ends();
  if (!pid) {
    pipes->close_parent_ends();
    return failed_start(pid.error());
  }
  std::shared_ptr<ReapClock> clock = command.clock;
  if (!clock) clock = std::make_shared<SteadyClock>();
  auto child = std::make_unique<PosixChild>(*pid, clock, command.start_thread);

  const int err_fd = pipes->err[0];
  auto log_thread =
      command.start_thread("zarnu-viewer-log", [err_fd, pid = *pid] { forward_log(err_fd, pid); });
  // The log relay is optional: without its thread the viewer still starts, and the read end is
  // closed here because no thread took it over.
  if (log_thread)
    child->adopt(std::move(*log_thread));
  else
    ::close(err_fd);

  auto channel = std::make_shared<EventChannel>(EVENT_CHANNEL_SIZE, threads::Full::Drop);
  const int out_fd = pipes->out[0];
  auto io_thread = command.start_thread("zarnu-viewer-io", [out_fd, channel] {
    read_lines(out_fd, [&channel](ViewerEvent event) {
      // A full channel drops the event and the reading goes on; false, which stops read_lines,
      // comes only when the channel is closed as well.
      return channel->send(std::move(event)) || !channel->closed();
    });
  });
  // Without a reader there would be no events, so the start fails. Closing the input tells the
  // running child to end, and the reap takes the log thread along if there is one.
  if (!io_thread) {
    close_all({out_fd, pipes->in[1]});
    child->reap();
    return std::unexpected("viewer reader thread: " + io_thread.error());
  }
  child->adopt(std::move(*io_thread));

  ViewerProcess process(std::make_shared<PosixPipe>(pipes->in[1]), std::move(child),
                        std::make_shared<ViewerEvents>(std::move(channel)));
  process.send({hello});
  return process;
}

std::expected<ViewerProcess, std::string> spawn_viewer(const net::proto::User& streamer,
                                                       const std::string& title, const IceWire& ice,
                                                       const ViewerLaunch& launch) {
  // Cleared so that a failure that sets no errno reads "not found" instead of showing a stale
  // error.
  errno = 0;
  const auto path = platform::executable_path();
  if (!path)
    return std::unexpected("own executable path: " +
                           (errno != 0 ? system_message(errno) : std::string("not found")));
  ViewerCommand command;
  command.program = *path;
  command.no_av1 = launch.no_av1;
  return start_viewer(command, hello_of(streamer, title, ice, launch));
}

}  // namespace zarnu::viewer::host
