// I/O failures as values: a kind, the system's error number when there is one, a text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace peerlink::runtime {

enum class IoErrorKind : std::uint8_t {
  Other,
  WouldBlock,
  WriteZero,
  InvalidInput,
  NotFound,
  ConnectionRefused,
  ConnectionReset,
  TimedOut,
  Interrupted,
  AddrInUse,
  Unsupported,
  NetworkUnreachable,
  HostUnreachable,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;  // errno; 0 when the error does not come from the system
  std::string message;

  static IoError from_errno(int code);
  static IoError from_error_code(const boost::system::error_code& ec);
  static IoError custom(IoErrorKind kind, std::string message);
  // The error of waits on a runtime that has been shut down.
  static IoError runtime_shut_down();

  // "Network is unreachable (os error 101)" for system errors, the text otherwise.
  std::string to_string() const;

  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace peerlink::runtime
