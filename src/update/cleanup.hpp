// Removal of the executable the last self-update left beside the running one.
#pragma once

#include <filesystem>
#include <string_view>

namespace zarnu::update {

inline constexpr std::string_view TARGET = "zarnu_client::update";

// Deletes the running executable's path plus ".old" when it exists, in one try (an unlink
// that fails on Linux fails again at once); a file that stays is left for the next start.
// Never fails outward.
void remove_previous_version();

// The same for `executable`.
void remove_previous_version_of(const std::filesystem::path& executable);

}  // namespace zarnu::update
