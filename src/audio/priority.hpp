#pragma once

// Real-time priority for the audio threads: a named task joins real-time scheduling where
// the system allows it; the guard returns the thread to normal scheduling. Refused real
// time, an audio task takes the most favoured nice value it may (AUDIO_NICE at best), so it
// still comes before the stream's threads. The "Capture" task (the stream's capture and
// encode threads) is a high priority, never real-time: a nice value of -10, set back when
// the guard goes.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace zarnu::audio::priority {

inline constexpr int CAPTURE_NICE = -10;
// An audio thread's nice value when real time is refused: ahead of CAPTURE_NICE and of the
// process-wide raise.
inline constexpr int AUDIO_NICE = -15;

class PriorityGuard {
 public:
  // `previous_nice`: the thread's nice value before a high-priority join (none for a
  // real-time one).
  PriorityGuard(std::string task, uint32_t index, std::optional<int> previous_nice = std::nullopt)
      : task_(std::move(task)), index_(index), previous_nice_(previous_nice) {}
  PriorityGuard(PriorityGuard&& o) noexcept
      : task_(std::move(o.task_)),
        index_(o.index_),
        previous_nice_(o.previous_nice_),
        active_(o.active_) {
    o.active_ = false;
  }
  PriorityGuard& operator=(PriorityGuard&&) = delete;
  // Leaves the task; must run on the thread that joined it.
  ~PriorityGuard();
  const std::string& task() const { return task_; }
  uint32_t index() const { return index_; }
  bool realtime() const { return !previous_nice_; }

 private:
  std::string task_;
  uint32_t index_ = 0;
  std::optional<int> previous_nice_;
  bool active_ = true;
};

// The calls a join makes on the calling thread; the system's by default, scripted in tests.
struct Scheduler {
  // SCHED_FIFO at the priority, or through rtkit.
  std::function<std::expected<void, std::string>(int priority)> realtime;
  // The nice value, set directly or through rtkit.
  std::function<std::expected<void, std::string>(int nice)> high;
  // The thread's nice value now; none when unreadable.
  std::function<std::optional<int>()> nice;
  // The most favoured nice value the process may set by itself (RLIMIT_NICE).
  std::function<int()> nice_floor;
  // Sets the nice value directly; false when refused.
  std::function<bool(int nice)> set_nice;
};
Scheduler system_scheduler();

// Joins the calling thread to the task; none (with a DEBUG line) when refused.
std::optional<PriorityGuard> join_mmcss(const std::string& task);
std::optional<PriorityGuard> join_mmcss(const std::string& task, const Scheduler& scheduler);

// The pipeline thread's choice: "Pro Audio" unless ZARNU_NO_MMCSS is set to anything but
// empty or "0".
std::optional<PriorityGuard> join_pro_audio();

}  // namespace zarnu::audio::priority
