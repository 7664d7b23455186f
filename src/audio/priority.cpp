#include "audio/priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <platform/audio.hpp>

#include "log/log.hpp"

namespace zarnu::audio::priority {
namespace {
constexpr std::string_view TARGET = "zarnu_client::audio::priority";
constexpr int REALTIME_PRIORITY = 10;

id_t this_thread() {
  return static_cast<id_t>(syscall(SYS_gettid));
}

std::optional<PriorityGuard> join_high(const std::string& task) {
  errno = 0;
  const int previous = getpriority(PRIO_PROCESS, this_thread());
  if (previous == -1 && errno != 0) {
    log::debug(TARGET, fmt::format("MMCSS {} unavailable; the thread keeps normal priority", task),
               {{"error", std::strerror(errno)}});
    return std::nullopt;
  }
  if (auto r = platform::audio::make_thread_high_priority(CAPTURE_NICE); !r) {
    log::debug(TARGET, fmt::format("MMCSS {} unavailable; the thread keeps normal priority", task),
               {{"error", r.error()}});
    return std::nullopt;
  }
  return PriorityGuard(task, 0, previous);
}
}  // namespace

PriorityGuard::~PriorityGuard() {
  if (!active_) return;
  active_ = false;
  if (previous_nice_) {
    if (setpriority(PRIO_PROCESS, this_thread(), *previous_nice_) != 0)
      log::debug(TARGET, fmt::format("could not leave MMCSS {}", task_),
                 {{"error", std::strerror(errno)}});
    return;
  }
  sched_param param{};
  if (sched_setscheduler(0, SCHED_OTHER, &param) != 0)
    log::debug(TARGET, fmt::format("could not leave MMCSS {}", task_),
               {{"error", std::strerror(errno)}});
}

std::optional<PriorityGuard> join_mmcss(const std::string& task) {
  if (task == "Capture") return join_high(task);
  if (auto r = platform::audio::make_thread_realtime(REALTIME_PRIORITY); !r) {
    log::debug(TARGET, fmt::format("MMCSS {} unavailable; the thread keeps normal priority", task),
               {{"error", r.error()}});
    return std::nullopt;
  }
  return PriorityGuard(task, 0);
}

std::optional<PriorityGuard> join_pro_audio() {
  const char* v = std::getenv("ZARNU_NO_MMCSS");
  if (v && *v && std::strcmp(v, "0") != 0) {
    log::debug(TARGET, "ZARNU_NO_MMCSS set: audio pipeline thread keeps normal priority");
    return std::nullopt;
  }
  return join_mmcss("Pro Audio");
}

}  // namespace zarnu::audio::priority
