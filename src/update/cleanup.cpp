/*
 * Finds the file named like the executable plus ".old", unlinks it and logs the outcome; without
 * an executable path it does nothing.
 */
#include "update/cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "log/log.hpp"
#include "platform/process.hpp"

namespace zarnu::update {

void remove_previous_version() {
  if (const auto executable = platform::executable_path()) remove_previous_version_of(*executable);
}

void remove_previous_version_of(const std::filesystem::path& executable) {
  const std::string old = executable.native() + ".old";
  struct stat st {};
  // lstat examines the entry itself, so a dangling link counts as present.
  if (::lstat(old.c_str(), &st) != 0) return;
  if (::unlink(old.c_str()) == 0)
    log::info(TARGET, "removed previous version", {{"path", old}});
  else
    log::debug(TARGET, "previous version still locked; next start", {{"path", old}});
}

}  // namespace zarnu::update
