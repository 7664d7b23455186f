#pragma once

// Real-time priority for the audio threads: a named task joins real-time scheduling where
// the system allows it; the guard returns the thread to normal scheduling.

#include <cstdint>
#include <optional>
#include <string>

namespace zarnu::audio::priority {

class PriorityGuard {
 public:
  PriorityGuard(std::string task, uint32_t index) : task_(std::move(task)), index_(index) {}
  PriorityGuard(PriorityGuard&& o) noexcept
      : task_(std::move(o.task_)), index_(o.index_), active_(o.active_) {
    o.active_ = false;
  }
  PriorityGuard& operator=(PriorityGuard&&) = delete;
  ~PriorityGuard();
  const std::string& task() const { return task_; }
  uint32_t index() const { return index_; }

 private:
  std::string task_;
  uint32_t index_ = 0;
  bool active_ = true;
};

// Joins the calling thread to the task; none (with a DEBUG line) when refused.
std::optional<PriorityGuard> join_mmcss(const std::string& task);

// The pipeline thread's choice: "Pro Audio" unless ZARNU_NO_MMCSS is set to anything but
// empty or "0".
std::optional<PriorityGuard> join_pro_audio();

}  // namespace zarnu::audio::priority
