#include "platform/process.hpp"

#include <unistd.h>

#include <climits>

namespace platform {

std::optional<std::string> executable_path() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::expected<void, std::string> media_startup() { return std::unexpected("not available"); }

// The monotonic clock the client times with counts nanoseconds.
std::uint64_t performance_frequency() { return 1'000'000'000; }

}  // namespace platform
