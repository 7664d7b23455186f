// The GPU's share of a boost: the thread priority of a device's GPU work and the process's
// GPU scheduling class. Linux has neither; its forms answer so, and callers go on without.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::gpu_priority {

// A device whose GPU thread priority was set; kept to set it again (the restore).
class Device {
 public:
  virtual ~Device() = default;
  virtual std::expected<void, std::string> set_thread_priority(int priority) = 0;
};

// Sets the GPU thread priority of the device on that render node (none: the CPU device)
// and keeps the device. Linux: "GPU thread priority: not available on this system".
std::expected<std::unique_ptr<Device>, std::string> set_thread_priority(
    const std::optional<std::string>& render_node, int priority);

// The process's GPU scheduling class call: takes a class, answers a status (0 = done).
using SchedulingClassFn = std::function<std::int32_t(std::int32_t scheduling_class)>;

// The call, looked up at run time; none where the system has no such call (Linux).
std::optional<SchedulingClassFn> scheduling_class_fn();

}  // namespace platform::gpu_priority
