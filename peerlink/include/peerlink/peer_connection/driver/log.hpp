// The driver's log lines go through the peer-link libraries' one hook, with its
// transports' and the protocol objects' lines.
#pragma once

#include <string_view>

#include <peerlink/proto/log.hpp>

namespace peerlink::peer_connection::driver::log {

using proto::log::Level;

inline void line(Level level, std::string_view target, std::string_view message) {
  if (proto::log::enabled(level)) proto::log::write(level, target, message);
}
inline void error(std::string_view target, std::string_view message) {
  line(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  line(Level::Warn, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
  line(Level::Debug, target, message);
}
inline void trace(std::string_view target, std::string_view message) {
  line(Level::Trace, target, message);
}

}  // namespace peerlink::peer_connection::driver::log
