// Facts about the running process and process-wide start-up of OS media services.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace platform {

// Full path of the running executable; none when it cannot be read.
std::optional<std::string> executable_path();

// Starts the OS media framework (hardware codecs). On Linux there is none: the error
// text "not available" sends callers to their CPU paths.
std::expected<void, std::string> media_startup();

// Ticks per second of the high-resolution performance counter.
std::uint64_t performance_frequency();

}  // namespace platform
