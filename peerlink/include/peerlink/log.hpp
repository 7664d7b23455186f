// The library's logging hook: the program installs a sink; without one, errors and
// warnings go to standard error.
#pragma once

#include <cstdint>
#include <string_view>

namespace peerlink::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// Replaces the sink (nullptr restores the default); may be called from any thread.
void set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) {
  write(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  write(Level::Warn, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
  write(Level::Debug, target, message);
}
inline void trace(std::string_view target, std::string_view message) {
  write(Level::Trace, target, message);
}

}  // namespace peerlink::log
