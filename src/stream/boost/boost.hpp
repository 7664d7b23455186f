#pragma once

// Priority boosts. The process "class" is, on Linux, the nice value of every thread of the
// process: raising sets each to -5 and remembers what it was. One hold count, shared by the
// voice call and the stream, decides who raises (the first holder) and who restores (the
// last one to release). A thread "above normal" has its nice value lowered by 2. The GPU
// parts go through platform::gpu_priority, which Linux answers with "not available".

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <platform/gpu_priority.hpp>

#include "audio/priority.hpp"

namespace zarnu::stream::boost {

inline constexpr int RAISED_NICE = -5;
inline constexpr int ABOVE_NORMAL_STEP = 2;
inline constexpr int GPU_THREAD_PRIORITY = 7;
inline constexpr int GPU_THREAD_PRIORITY_NORMAL = 0;
inline constexpr std::int32_t SCHEDULING_CLASS_HIGH = 4;
inline constexpr std::int32_t SCHEDULING_CLASS_NORMAL = 2;

// The nice values the raise changed, per thread id.
struct ProcessClass {
  std::vector<std::pair<pid_t, int>> threads;
};

// Sets every thread in /proc/self/task that runs below the raised priority to it; gives
// what they had. Refused as a whole (nothing left changed) with "setpriority: " and the
// system's text.
std::expected<ProcessClass, std::string> raise_process_class();
// Sets the remembered values back; threads that have ended are skipped.
std::expected<void, std::string> set_process_class(const ProcessClass& previous);

struct ThreadRaise {
  bool raised = false;
  int previous = 0;
};
// Lowers the calling thread's nice value by 2; (false, previous) when refused or
// unreadable.
ThreadRaise raise_thread_priority();
// Sets the calling thread back; a failure is logged.
void restore_thread_priority(int previous);

class ProcessRaise;

// One holder of the shared raise: granted, or refused with a text; counted until released
// (by `release` or when dropped).
class ProcessClassGuard {
 public:
  ProcessClassGuard() = default;
  ProcessClassGuard(ProcessClassGuard&& other) noexcept;
  ProcessClassGuard& operator=(ProcessClassGuard&& other) noexcept;
  ProcessClassGuard(const ProcessClassGuard&) = delete;
  ProcessClassGuard& operator=(const ProcessClassGuard&) = delete;
  ~ProcessClassGuard() { release(); }

  bool held() const { return owner_ != nullptr; }
  bool granted() const { return granted_; }
  const std::string& error() const { return error_; }
  // "ok", or the refusal's text.
  std::string result_text() const { return granted_ ? "ok" : error_; }
  uint64_t holders() const { return holders_; }  // the count when it was taken
  void release();

 private:
  friend class ProcessRaise;
  ProcessClassGuard(ProcessRaise* owner, bool granted, std::string error, uint64_t holders)
      : owner_(owner), granted_(granted), error_(std::move(error)), holders_(holders) {}

  ProcessRaise* owner_ = nullptr;
  bool granted_ = false;
  std::string error_;
  uint64_t holders_ = 0;
};

// The hold count with the raise and restore it runs; taking and releasing share one lock,
// so a holder that comes while the first still raises waits for its outcome.
class ProcessRaise {
 public:
  using Raise = std::function<std::expected<ProcessClass, std::string>()>;
  using Restore = std::function<std::expected<void, std::string>(const ProcessClass&)>;

  ProcessRaise(Raise raise, Restore restore)
      : raise_(std::move(raise)), restore_(std::move(restore)) {}

  ProcessClassGuard take();
  void release();
  uint64_t holders() const;
  bool raised() const;

 private:
  mutable std::mutex mutex_;
  uint64_t holders_ = 0;
  bool raised_ = false;
  ProcessClass previous_;
  Raise raise_;
  Restore restore_;
};

// The process's one shared raise.
ProcessRaise& shared_process_raise();
// Joins the holders of the shared raise.
ProcessClassGuard raise_shared();
// The current number of holders of the shared raise.
uint64_t holders();
// Releases the guard's hold (once; a released guard does nothing).
void restore_process_class(ProcessClassGuard& guard);

// The capture device as the GPU calls see it: its render node, none for the CPU device.
struct CaptureDevice {
  std::optional<std::string> render_node;
};

using GpuDevice = std::unique_ptr<platform::gpu_priority::Device>;
using SchedulingClassFn = platform::gpu_priority::SchedulingClassFn;

// The device's GPU thread priority; gives the device, kept for the restore.
std::expected<GpuDevice, std::string> set_gpu_thread_priority(const CaptureDevice& device,
                                                              int priority);
std::expected<void, std::string> reset_gpu_thread_priority(platform::gpu_priority::Device& device,
                                                           int priority);
// The GPU scheduling class call; none where the system has none.
std::optional<SchedulingClassFn> scheduling_class_fn();
// Calls it with the class; a non-zero status reads "NTSTATUS 0x" and eight lower-case hex
// digits.
std::expected<void, std::string> set_scheduling_class(const SchedulingClassFn& fn,
                                                      std::int32_t scheduling_class);

// The GPU calls a boost makes; the system's by default, scripted in tests.
struct GpuCalls {
  std::function<std::expected<GpuDevice, std::string>(const CaptureDevice&, int)>
      set_thread_priority = set_gpu_thread_priority;
  std::function<std::optional<SchedulingClassFn>()> scheduling_class = scheduling_class_fn;
};

// The stream's boost, from going live (or the boost switched on) until the stream ends or
// the boost goes off; dropping it restores.
class GpuBoost {
 public:
  GpuBoost(GpuBoost&& other) noexcept;
  GpuBoost& operator=(GpuBoost&& other) noexcept;
  GpuBoost(const GpuBoost&) = delete;
  GpuBoost& operator=(const GpuBoost&) = delete;
  ~GpuBoost() { restore(); }

  const std::expected<void, std::string>& process() const { return process_; }
  const std::expected<void, std::string>& gpu_thread() const { return gpu_thread_; }
  const std::expected<void, std::string>& scheduler() const { return scheduler_; }
  // "process class above normal: ok · GPU thread priority 7: … · video scheduler high: …".
  std::string text() const;

  // Scheduling class back to normal, GPU thread priority back to 0, the hold released;
  // once.
  void restore();

 private:
  friend GpuBoost raise_gpu(const CaptureDevice*, const GpuCalls&, ProcessRaise&);
  GpuBoost() = default;

  std::expected<void, std::string> process_;
  std::expected<void, std::string> gpu_thread_;
  std::expected<void, std::string> scheduler_;
  ProcessClassGuard guard_;
  GpuDevice device_;
  std::optional<SchedulingClassFn> set_class_;
};

// Joins the shared raise, raises the device's GPU thread priority to 7 ("no capture
// device" without one) and sets the GPU scheduling class to high ("…not found" where the
// call is missing); no refusal stops the others.
GpuBoost raise_gpu(const CaptureDevice* device, const GpuCalls& calls = {},
                   ProcessRaise& shared = shared_process_raise());

// The priority of one of the stream's threads: joined the multimedia task, raised above
// normal, or left as it was. Acts on the calling thread; drop it on that thread.
class ThreadBoost {
 public:
  struct AboveNormal {
    int previous;
  };
  using State = std::variant<std::monostate, audio::priority::PriorityGuard, AboveNormal>;

  ThreadBoost() = default;
  explicit ThreadBoost(State state) : state_(std::move(state)) {}
  ThreadBoost(ThreadBoost&& other) noexcept;
  ThreadBoost& operator=(ThreadBoost&&) = delete;
  ~ThreadBoost();

  // "mmcss", "above normal" or "none".
  const char* name() const;

 private:
  State state_;
};

// Joins the task (the stream's threads: "Capture") or, refused, raises the thread above
// normal; none when its priority cannot be read or the raise is refused.
ThreadBoost raise_encoder_thread(const std::string& task);

}  // namespace zarnu::stream::boost
