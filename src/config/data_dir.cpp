/*
 * Picks a base folder from the environment and appends the fixed folder name; data_dir then
 * creates the result, while data_dir_location stops at the path.
 */
#include "config/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace zarnu::config {

namespace {

constexpr const char* FOLDER = "zarnu";

std::optional<std::filesystem::path> base_dir() {
  if (const char* appdata = std::getenv("APPDATA")) return std::filesystem::path(appdata);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg != nullptr && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / ".config";
  // The error_code overload makes an unreadable working directory give none instead of throwing.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

}  // namespace

bool make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  std::error_code ec;
  // Parents come before children because mkdir makes one level at a time: /home, then /home/a,
  // then /home/a/.config.
  for (const auto& part : dir) {
    partial /= part;
    if (std::filesystem::is_directory(partial, ec)) continue;
    // EEXIST is let through since another process may create the folder after the check above.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(dir, ec);
}

std::optional<std::filesystem::path> data_dir_location() {
  auto base = base_dir();
  if (!base) return std::nullopt;
  return *base / FOLDER;
}

std::optional<std::filesystem::path> data_dir() {
  auto dir = data_dir_location();
  if (!dir || !make_private_dirs(*dir)) return std::nullopt;
  return dir;
}

}  // namespace zarnu::config
