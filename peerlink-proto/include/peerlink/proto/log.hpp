// The peer-link libraries' one logging hook (ICE, TURN, interceptors, DTLS, SRTP, SCTP). The program installs a sink with the most detailed
// level it wants; lines above that level are never formatted. Without a sink, errors
// and warnings go to standard error.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace peerlink::proto::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// Replaces the sink (nullptr restores the default); may be called from any thread.
void set_sink(Sink sink, Level max_level = Level::Trace);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace peerlink::proto::log
