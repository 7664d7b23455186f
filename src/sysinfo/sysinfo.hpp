// The two texts that name the machine in logs and error reports: the operating system
// and the graphics adapters. None of these fail: a failure gives an empty or default
// text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::sysinfo {

// Windows version text from the registry values ProductName, DisplayVersion,
// CurrentBuild and UBR, e.g. "Windows 11 Pro 23H2 build 22631.4317"; never empty.
std::string format_windows_version(std::string_view product, std::string_view display,
                                   std::string_view build, std::optional<std::uint32_t> ubr);

// Linux version text from os-release NAME and VERSION and the kernel release, e.g.
// "Debian GNU/Linux 12 (bookworm) kernel 6.1.0-18-amd64"; never empty ("Linux" at worst).
std::string format_os_version(std::string_view name, std::string_view version,
                              std::string_view kernel);

// The value of `key` in os-release text (shell-style assignments, quoted or not);
// empty when absent.
std::string os_release_value(std::string_view content, std::string_view key);

inline constexpr std::array<std::string_view, 2> OS_RELEASE_FILES = {"/etc/os-release",
                                                                     "/usr/lib/os-release"};

// The value of `key` in the first of `files` that can be opened; empty otherwise.
std::string read_os_release(std::string_view key,
                            std::span<const std::string_view> files = OS_RELEASE_FILES);

// The running kernel's release (uname); empty when unknown.
std::string kernel_release();

// format_os_version of this machine.
std::string os_version();

// Name of one DRM device from its PCI vendor and device ids ("0x8086") and its driver:
// "Intel 8086:46a6 (i915)"; the driver alone without ids; empty when nothing is known.
std::string format_drm_adapter(std::string_view vendor, std::string_view device,
                               std::string_view driver);

// The names of the DRM cards (card0, card1, ...) under `drm_root`, in card order;
// software devices (vgem, vkms) are left out.
std::vector<std::string> adapter_names(const std::filesystem::path& drm_root = "/sys/class/drm");

// The distinct names, trimmed, without empty ones and the system's software adapter,
// joined with ", "; "unknown" when none is left.
std::string pick_gpu_name(std::span<const std::string> names);

// pick_gpu_name of adapter_names.
std::string gpu_name(const std::filesystem::path& drm_root = "/sys/class/drm");

}  // namespace zarnu::sysinfo
