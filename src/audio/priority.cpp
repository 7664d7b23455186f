#include "audio/priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

void unavailable(const std::string& task, const std::string& error) {
  log::debug(TARGET, fmt::format("MMCSS {} unavailable; the thread keeps normal priority", task),
             {{"error", error}});
}

std::optional<PriorityGuard> join_high(const std::string& task, const Scheduler& s) {
  const auto previous = s.nice();
  if (!previous) {
    unavailable(task, std::strerror(errno));
    return std::nullopt;
  }
  if (auto r = s.high(CAPTURE_NICE); !r) {
    unavailable(task, r.error());
    return std::nullopt;
  }
  return PriorityGuard(task, 0, previous);
}

// Real time; refused, AUDIO_NICE, or failing that the most favoured value the process may
// set itself, when that is above the thread's own.
std::optional<PriorityGuard> join_audio(const std::string& task, const Scheduler& s) {
  auto rt = s.realtime(REALTIME_PRIORITY);
  if (rt) return PriorityGuard(task, 0);
  const auto previous = s.nice();
  if (!previous) {
    unavailable(task, rt.error());
    return std::nullopt;
  }
  if (*previous <= AUDIO_NICE) return PriorityGuard(task, 0, previous);
  auto high = s.high(AUDIO_NICE);
  if (high) {
    log::debug(TARGET, fmt::format("MMCSS {}: real time refused, nice {}", task, AUDIO_NICE),
               {{"error", rt.error()}});
    return PriorityGuard(task, 0, previous);
  }
  const int floor = std::max(s.nice_floor(), AUDIO_NICE);
  if (floor < *previous && s.set_nice(floor)) {
    log::debug(TARGET, fmt::format("MMCSS {}: real time refused, nice {}", task, floor),
               {{"error", rt.error()}});
    return PriorityGuard(task, 0, previous);
  }
  unavailable(task, rt.error() + "; " + high.error());
  return std::nullopt;
}

}  // namespace

Scheduler system_scheduler() {
  Scheduler s;
  s.realtime = platform::audio::make_thread_realtime;
  s.high = platform::audio::make_thread_high_priority;
  s.nice = []() -> std::optional<int> {
    errno = 0;
    const int v = getpriority(PRIO_PROCESS, this_thread());
    if (v == -1 && errno != 0) return std::nullopt;
    return v;
  };
  s.nice_floor = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 20;
    // The limit is 20 − nice, from 1 (nice 19) to 40 (nice -20).
    return 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
  };
  s.set_nice = [](int nice) { return setpriority(PRIO_PROCESS, this_thread(), nice) == 0; };
  return s;
}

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

std::optional<PriorityGuard> join_mmcss(const std::string& task, const Scheduler& scheduler) {
  if (task == "Capture") return join_high(task, scheduler);
  return join_audio(task, scheduler);
}

std::optional<PriorityGuard> join_mmcss(const std::string& task) {
  return join_mmcss(task, system_scheduler());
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
