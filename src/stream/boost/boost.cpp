#include "stream/boost/boost.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log/log.hpp"

namespace zarnu::stream::boost {
namespace {

constexpr std::string_view TARGET = "zarnu_client::stream::boost";
constexpr std::string_view REFUSED_BY_FIRST = "the first holder's raise was refused";

pid_t this_thread() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

std::vector<pid_t> process_threads() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && id > 0) out.push_back(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  return out;
}

std::expected<int, int> nice_of(pid_t tid) {
  errno = 0;
  const int v = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (v == -1 && errno != 0) return std::unexpected(errno);
  return v;
}

}  // namespace

std::expected<ProcessClass, std::string> raise_process_class() {
  ProcessClass previous;
  for (const pid_t tid : process_threads()) {
    const auto now = nice_of(tid);
    if (!now || *now <= RAISED_NICE) continue;  // ended, or already as high
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), RAISED_NICE) != 0) {
      if (errno == ESRCH) continue;
      std::string error = std::string("setpriority: ") + std::strerror(errno);
      (void)set_process_class(previous);
      return std::unexpected(std::move(error));
    }
    previous.threads.emplace_back(tid, *now);
  }
  return previous;
}

std::expected<void, std::string> set_process_class(const ProcessClass& previous) {
  std::string error;
  for (const auto& [tid, nice] : previous.threads) {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 && errno != ESRCH &&
        error.empty())
      error = std::string("setpriority: ") + std::strerror(errno);
  }
  if (!error.empty()) return std::unexpected(std::move(error));
  return {};
}

ThreadRaise raise_thread_priority() {
  const auto now = nice_of(this_thread());
  if (!now) return {false, 0};
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()), RAISED_NICE) != 0)
    return {false, *now};
  return {true, *now};
}

void restore_thread_priority(int previous) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()), previous) != 0)
    log::debug(TARGET, "thread priority not restored", {{"error", std::strerror(errno)}});
}

ProcessHold::ProcessHold(ProcessHold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      granted_(other.granted_),
      error_(std::move(other.error_)),
      holders_(other.holders_) {}

ProcessHold& ProcessHold::operator=(ProcessHold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    granted_ = other.granted_;
    error_ = std::move(other.error_);
    holders_ = other.holders_;
  }
  return *this;
}

void ProcessHold::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->release();
}

ProcessHold ProcessRaise::take() {
  std::lock_guard lock(mutex_);
  const uint64_t count = ++holders_;
  if (count == 1) {
    auto previous = raise_();
    if (!previous) return ProcessHold(this, false, previous.error(), count);
    previous_ = std::move(*previous);
    raised_ = true;
    return ProcessHold(this, true, {}, count);
  }
  if (raised_) return ProcessHold(this, true, {}, count);
  return ProcessHold(this, false, std::string(REFUSED_BY_FIRST), count);
}

void ProcessRaise::release() {
  std::lock_guard lock(mutex_);
  if (holders_ == 0) return;
  if (--holders_ != 0) return;
  const bool was_raised = std::exchange(raised_, false);
  if (!was_raised) return;
  if (auto restored = restore_(previous_); !restored)
    log::debug(TARGET, "process class not restored", {{"error", restored.error()}});
  previous_ = {};
}

uint64_t ProcessRaise::holders() const {
  std::lock_guard lock(mutex_);
  return holders_;
}

bool ProcessRaise::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

ProcessRaise& shared_process_raise() {
  static ProcessRaise shared(raise_process_class, set_process_class);
  return shared;
}

ProcessHold take_process_class_hold() {
  return shared_process_raise().take();
}

void restore_process_class(ProcessHold& hold) {
  hold.release();
}

}  // namespace zarnu::stream::boost
