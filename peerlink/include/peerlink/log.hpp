// The runtime and peer-connection code's logging: the peer-link libraries' one hook, with
// one-line helpers per level.
#pragma once

#include <string_view>

#include <peerlink/proto/log.hpp>

namespace peerlink::log {

using proto::log::Level;
using proto::log::set_sink;
using proto::log::Sink;
using proto::log::write;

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
