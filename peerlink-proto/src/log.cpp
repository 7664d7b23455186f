#include <peerlink/proto/log.hpp>

#include <atomic>
#include <cstdio>

namespace peerlink::proto::log {

namespace {

std::atomic<Sink> g_sink{nullptr};
std::atomic<Level> g_max{Level::Warn};

const char* level_name(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

}  // namespace

void set_sink(Sink sink, Level max_level) {
  g_sink.store(sink);
  g_max.store(sink ? max_level : Level::Warn);
}

bool enabled(Level level) {
  return level <= g_max.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (Sink s = g_sink.load()) return s(level, target, message);
  if (level > Level::Warn) return;
  std::fprintf(stderr, "%s %.*s: %.*s\n", level_name(level), static_cast<int>(target.size()),
               target.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace peerlink::proto::log
