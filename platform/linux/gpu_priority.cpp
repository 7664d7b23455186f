// Neither the GPU thread priority nor a GPU scheduling class exists on Linux: the DRM
// drivers schedule by their own rules and offer no per-process call for either.

#include "platform/gpu_priority.hpp"

namespace platform::gpu_priority {

std::expected<std::unique_ptr<Device>, std::string> set_thread_priority(
    const std::optional<std::string>&, int) {
  return std::unexpected(std::string("GPU thread priority: not available on this system"));
}

std::optional<SchedulingClassFn> scheduling_class_fn() {
  return std::nullopt;
}

}  // namespace platform::gpu_priority
