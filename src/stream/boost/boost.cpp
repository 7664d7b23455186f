/*
 * Raises the priority of the process, the GPU work and single threads for a stream, and puts back
 * what was changed. raise_gpu makes three independent attempts and keeps in a GpuBoost the outcome
 * of each and what undoing it needs; the process part goes through a ProcessRaise, whose
 * mutex-guarded count lets the first holder raise and the last one restore. raise_encoder_thread
 * does the like for the calling thread through a ThreadBoost. Undoing runs from destructors, so
 * moves empty their source, and failures there are logged rather than returned.
 */
#include "stream/boost/boost.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "log/log.hpp"

namespace zarnu::stream::boost {
namespace {

constexpr std::string_view TARGET = "zarnu_client::stream::boost";
constexpr std::string_view REFUSED_BY_FIRST = "the first holder's raise was refused";
constexpr int MOST_FAVOURED_NICE = -20;

pid_t this_thread() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

std::vector<pid_t> process_threads() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    // The entries "." and ".." fail the test below: strtol reads no digits, so end stays at the
    // start of the name.
    const long id = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && id > 0) out.push_back(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  return out;
}

std::expected<int, int> nice_of(pid_t tid) {
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells it from a failure.
  errno = 0;
  const int v = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (v == -1 && errno != 0) return std::unexpected(errno);
  return v;
}

}  // namespace

// A lower nice value means a higher priority: a thread at 0 goes to -5 and is recorded as (tid,
// 0), while one at -10 is skipped and not recorded, so the restore leaves it alone.
std::expected<ProcessClass, std::string> raise_process_class() {
  ProcessClass previous;
  for (const pid_t tid : process_threads()) {
    const auto now = nice_of(tid);
    if (!now || *now <= RAISED_NICE) continue;  // ended, or already as high
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), RAISED_NICE) != 0) {
      if (errno == ESRCH) continue;
      // The text is built before the rollback, whose own setpriority calls can overwrite errno. At
      // this point previous holds just the threads changed so far.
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
  // A refusal does not stop the loop, so the remaining threads still get their values back; the
  // first error is the one returned.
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
  // 0 becomes -2; -19 would give -21 and is held at -20, the lowest nice value.
  const int raised = std::max(*now - ABOVE_NORMAL_STEP, MOST_FAVOURED_NICE);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()), raised) != 0)
    return {false, *now};
  return {true, *now};
}

void restore_thread_priority(int previous) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()), previous) != 0)
    log::debug(TARGET, "thread priority not restored", {{"error", std::strerror(errno)}});
}

// granted_ and the count stay readable in the source, but clearing owner_ there leaves this guard
// as the one that gives the hold back.
ProcessClassGuard::ProcessClassGuard(ProcessClassGuard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      granted_(other.granted_),
      error_(std::move(other.error_)),
      holders_(other.holders_) {}

ProcessClassGuard& ProcessClassGuard::operator=(ProcessClassGuard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    granted_ = other.granted_;
    error_ = std::move(other.error_);
    holders_ = other.holders_;
  }
  return *this;
}

void ProcessClassGuard::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->release();
}

ProcessClassGuard ProcessRaise::take() {
  std::lock_guard lock(mutex_);
  const uint64_t count = ++holders_;
  if (count == 1) {
    auto previous = raise_();
    // A refused holder is counted too. Those who join meanwhile get REFUSED_BY_FIRST without
    // another attempt; raise_ runs again only after the count has returned to 0.
    if (!previous) return ProcessClassGuard(this, false, previous.error(), count);
    previous_ = std::move(*previous);
    raised_ = true;
    return ProcessClassGuard(this, true, {}, count);
  }
  if (raised_) return ProcessClassGuard(this, true, {}, count);
  return ProcessClassGuard(this, false, std::string(REFUSED_BY_FIRST), count);
}

void ProcessRaise::release() {
  std::lock_guard lock(mutex_);
  // Without this check a surplus call would wrap the unsigned count.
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
  // Never destroyed: a boost released by an engine thread while the process exits still
  // finds it.
  static ProcessRaise* const shared = new ProcessRaise(raise_process_class, set_process_class);
  return *shared;
}

ProcessClassGuard raise_shared() {
  return shared_process_raise().take();
}

uint64_t holders() {
  return shared_process_raise().holders();
}

void restore_process_class(ProcessClassGuard& guard) {
  guard.release();
}

std::expected<GpuDevice, std::string> set_gpu_thread_priority(const CaptureDevice& device,
                                                              int priority) {
  return platform::gpu_priority::set_thread_priority(device.render_node, priority);
}

std::expected<void, std::string> reset_gpu_thread_priority(platform::gpu_priority::Device& device,
                                                           int priority) {
  return device.set_thread_priority(priority);
}

std::optional<SchedulingClassFn> scheduling_class_fn() {
  return platform::gpu_priority::scheduling_class_fn();
}

std::expected<void, std::string> set_scheduling_class(const SchedulingClassFn& fn,
                                                      std::int32_t scheduling_class) {
  const std::int32_t status = fn(scheduling_class);
  if (status == 0) return {};
  // The cast prints a negative status as its 32-bit pattern: -1 reads "NTSTATUS 0xffffffff".
  return std::unexpected(fmt::format("NTSTATUS 0x{:08x}", static_cast<std::uint32_t>(status)));
}

// A moved-from optional still holds a value, so set_class_ is emptied by hand; otherwise the
// source's destructor would set the scheduling class to normal while this boost still runs.
// device_ and guard_ empty themselves when moved.
GpuBoost::GpuBoost(GpuBoost&& other) noexcept
    : process_(std::move(other.process_)),
      gpu_thread_(std::move(other.gpu_thread_)),
      scheduler_(std::move(other.scheduler_)),
      guard_(std::move(other.guard_)),
      device_(std::move(other.device_)),
      set_class_(std::exchange(other.set_class_, std::nullopt)) {}

GpuBoost& GpuBoost::operator=(GpuBoost&& other) noexcept {
  if (this != &other) {
    restore();
    process_ = std::move(other.process_);
    gpu_thread_ = std::move(other.gpu_thread_);
    scheduler_ = std::move(other.scheduler_);
    guard_ = std::move(other.guard_);
    device_ = std::move(other.device_);
    set_class_ = std::exchange(other.set_class_, std::nullopt);
  }
  return *this;
}

std::string GpuBoost::text() const {
  const auto read = [](const std::expected<void, std::string>& r) {
    return r ? std::string("ok") : r.error();
  };
  return fmt::format(
      "process class above normal: {} · GPU thread priority {}: {} · video scheduler "
      "high: {}",
      read(process_), GPU_THREAD_PRIORITY, read(gpu_thread_), read(scheduler_));
}

void GpuBoost::restore() {
  // Taking each member out before its call makes a second restore, such as the destructor's after
  // an explicit one, do nothing.
  if (auto fn = std::exchange(set_class_, std::nullopt)) {
    if (auto r = set_scheduling_class(*fn, SCHEDULING_CLASS_NORMAL); !r)
      log::debug(TARGET, "video scheduler class not restored", {{"error", r.error()}});
  }
  if (auto device = std::move(device_)) {
    if (auto r = reset_gpu_thread_priority(*device, GPU_THREAD_PRIORITY_NORMAL); !r)
      log::debug(TARGET, "GPU thread priority not restored", {{"error", r.error()}});
  }
  guard_.release();
}

// The three results start out as successes, since a default-constructed expected<void> holds a
// value, so just the refusals are written.
GpuBoost raise_gpu(const CaptureDevice* device, const GpuCalls& calls, ProcessRaise& shared) {
  GpuBoost boost;
  boost.guard_ = shared.take();
  if (!boost.guard_.granted()) boost.process_ = std::unexpected(boost.guard_.error());

  if (!device) {
    boost.gpu_thread_ = std::unexpected(std::string("no capture device"));
  } else if (auto raised = calls.set_thread_priority(*device, GPU_THREAD_PRIORITY); !raised) {
    boost.gpu_thread_ = std::unexpected(raised.error());
  } else {
    boost.device_ = std::move(*raised);
  }

  if (auto fn = calls.scheduling_class(); !fn) {
    boost.scheduler_ =
        std::unexpected(std::string("D3DKMTSetProcessSchedulingPriorityClass not found"));
  } else if (auto set = set_scheduling_class(*fn, SCHEDULING_CLASS_HIGH); !set) {
    boost.scheduler_ = std::unexpected(set.error());
  } else {
    // Keeping the call marks the class as raised; after a refusal set_class_ stays empty and
    // restore does not touch the class.
    boost.set_class_ = std::move(*fn);
  }
  return boost;
}

// Moving a variant leaves its alternative in place, so without the monostate the source's
// destructor would also set the old nice value back.
ThreadBoost::ThreadBoost(ThreadBoost&& other) noexcept
    : state_(std::exchange(other.state_, std::monostate{})) {}

ThreadBoost::~ThreadBoost() {
  // A PriorityGuard needs no branch here, as it is destroyed together with state_.
  if (const auto* raised = std::get_if<AboveNormal>(&state_))
    restore_thread_priority(raised->previous);
}

const char* ThreadBoost::name() const {
  if (std::holds_alternative<audio::priority::PriorityGuard>(state_)) return "mmcss";
  if (std::holds_alternative<AboveNormal>(state_)) return "above normal";
  return "none";
}

ThreadBoost raise_encoder_thread(const std::string& task) {
  if (auto guard = audio::priority::join_mmcss(task))
    return ThreadBoost(
        ThreadBoost::State(std::in_place_type<audio::priority::PriorityGuard>, std::move(*guard)));
  // Reached when join_mmcss gave no guard. The default ThreadBoost returned on a refusal holds
  // monostate, so its destructor changes nothing.
  const auto raised = raise_thread_priority();
  if (!raised.raised) return ThreadBoost();
  return ThreadBoost(ThreadBoost::AboveNormal{raised.previous});
}

}  // namespace zarnu::stream::boost
