// The data folder: the settings file, the "logs" folder and the "reports" folder live
// in it.
#pragma once

#include <filesystem>
#include <optional>

namespace zarnu::config {

// "zarnu" in the first of: $APPDATA (when set, even to an empty text), $XDG_CONFIG_HOME
// (when an absolute path), $HOME/.config (when HOME is not empty), the current working
// directory. Worked out anew on each call; missing folders on the way are created with
// mode 0700. None when there is no place to put it or it cannot be created.
std::optional<std::filesystem::path> data_dir();

// Where `data_dir` puts the folder, without creating anything; none when there is no place.
std::optional<std::filesystem::path> data_dir_location();

// Creates each missing folder of `dir` with mode 0700 (less the umask); false when `dir` is
// not a folder afterwards.
bool make_private_dirs(const std::filesystem::path& dir);

}  // namespace zarnu::config
