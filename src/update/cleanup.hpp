// Removal of the executable the last self-update left beside the running one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace zarnu::update {

inline constexpr std::string_view TARGET = "zarnu_client::update";
inline constexpr int REMOVE_TRIES = 10;
inline constexpr std::chrono::milliseconds REMOVE_RETRY_PAUSE{200};

// Deletes the running executable's path plus ".old" when it exists, trying up to
// REMOVE_TRIES times; a file that stays is left for the next start. Never fails outward.
void remove_previous_version();

// The same for `executable`, pausing with `sleep` after each failed try.
void remove_previous_version_of(const std::filesystem::path& executable,
                                const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace zarnu::update
