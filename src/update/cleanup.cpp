#include "update/cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "log/log.hpp"
#include "platform/process.hpp"

namespace zarnu::update {

void remove_previous_version() {
  const auto executable = platform::executable_path();
  if (!executable) return;
  remove_previous_version_of(*executable,
                             [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

void remove_previous_version_of(const std::filesystem::path& executable,
                                const std::function<void(std::chrono::milliseconds)>& sleep) {
  const std::string old = executable.native() + ".old";
  struct stat st {};
  if (::lstat(old.c_str(), &st) != 0) return;
  for (int attempt = 0; attempt < REMOVE_TRIES; ++attempt) {
    if (::unlink(old.c_str()) == 0) {
      log::info(TARGET, "removed previous version", {{"path", old}});
      return;
    }
    sleep(REMOVE_RETRY_PAUSE);
  }
  log::debug(TARGET, "previous version still locked; next start", {{"path", old}});
}

}  // namespace zarnu::update
