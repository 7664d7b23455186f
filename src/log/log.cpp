// Placeholder dispatch until the log framework lands: everything to standard error.
#include "log/log.hpp"

#include <cstdio>

namespace zarnu::log {

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  static constexpr const char* NAMES[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  std::string line = fmt::format("{} {}: {}", NAMES[static_cast<int>(level)], target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace zarnu::log
