#pragma once

// The device a stream's capture, scaler and hardware encoder share. Pictures stay in CPU
// memory; the device names the GPU render node a hardware (VA-API) encoder would use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zarnu::stream::capture {

struct GpuDevice {
  std::optional<std::string> render_node;  // none: the CPU device
  // The adapter's id: the render node's device number (low and high 32 bits), (0, 0) for
  // the CPU device.
  std::uint32_t adapter_low = 0;
  std::int32_t adapter_high = 0;
  bool operator==(const GpuDevice&) const = default;
};

// The first render node of /dev/dri, else the CPU device. Never fails here; the result
// keeps the form of a device that could.
std::expected<GpuDevice, std::string> find_gpu_device();
std::expected<GpuDevice, std::string> find_gpu_device(const std::filesystem::path& dri_dir);

}  // namespace zarnu::stream::capture
