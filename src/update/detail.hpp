// Shared by the parts of the self-update (update.cpp, update_restart.cpp); not an interface.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "update/update.hpp"

namespace zarnu::update::detail {

// The running executable: the options' path, else /proc/self/exe; the error text otherwise.
std::expected<std::filesystem::path, std::string> executable(const Options& options);

}  // namespace zarnu::update::detail
