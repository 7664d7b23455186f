/*
 * Picks the first render node as the stream's device and splits its device number into an adapter
 * id.
 */
#include "stream/capture/device.hpp"

#include <platform/capture.hpp>

namespace zarnu::stream::capture {

std::expected<GpuDevice, std::string> find_gpu_device(const std::filesystem::path& dri_dir) {
  GpuDevice device;
  if (const auto node = platform::capture::first_render_node(dri_dir)) {
    device.render_node = node->path;
    // A device number of 0x100000005 gives low 5 and high 1; without a node both stay 0.
    device.adapter_low = static_cast<std::uint32_t>(node->rdev & 0xFFFF'FFFFu);
    device.adapter_high = static_cast<std::int32_t>(static_cast<std::uint32_t>(node->rdev >> 32));
  }
  return device;
}

std::expected<GpuDevice, std::string> find_gpu_device() {
  return find_gpu_device("/dev/dri");
}

}  // namespace zarnu::stream::capture
