/*
 * Holds the small platform helpers of the runtime: error conversion, overflow-checked time
 * addition, closing descriptors, fatal exit and thread naming. System error numbers and Boost
 * error codes are brought into one IoError form, where an os_code of 0 means that no system number
 * is known.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/error.hpp>

#include <peerlink/log.hpp>
#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/fd.hpp>
#include <peerlink/runtime/io_error.hpp>
#include <peerlink/runtime/socket_addr.hpp>
#include <peerlink/runtime/time.hpp>

namespace peerlink::runtime {

namespace {
// Codes not listed become Other, but from_errno keeps the number beside the kind, so the exact
// cause is not lost.
IoErrorKind kind_of(int code) {
  switch (code) {
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ENOENT:
      return IoErrorKind::NotFound;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EOPNOTSUPP:
    case ENOPROTOOPT:
      return IoErrorKind::Unsupported;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    default:
      return IoErrorKind::Other;
  }
}
}  // namespace

IoError IoError::from_errno(int code) {
  char buf[256];
  // This is the GNU form, which returns the text and may leave buf unused, so the returned pointer
  // must be read instead of buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return {kind_of(code), code, text};
}

IoError IoError::from_error_code(const boost::system::error_code& ec) {
  // Only system category values are errno numbers. A failed name lookup, for instance, can carry a
  // resolver code whose value would be misread as an errno, so its message is kept without a
  // number.
  if (ec.category() == boost::system::system_category()) return from_errno(ec.value());
  return {IoErrorKind::Other, 0, ec.message()};
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return {kind, 0, std::move(message)};
}

IoError IoError::runtime_shut_down() {
  return custom(IoErrorKind::Other, "the runtime's I/O driver has shut down");
}

// On Linux a refused connection reads "Connection refused (os error 111)", while a custom error is
// its message alone.
std::string IoError::to_string() const {
  if (os_code == 0) return message;
  return fmt::format("{} (os error {})", message, os_code);
}

// Returns no value when the sum does not fit the clock, so callers choose their own fallback.
std::optional<Instant> checked_add(Instant at, Duration d) {
  using Rep = Clock::duration::rep;
  constexpr Rep MAX = std::numeric_limits<Rep>::max();
  const Rep since = at.time_since_epoch().count();
  // The clock counts nanoseconds.
  static_assert(std::is_same_v<Clock::period, std::nano>);
  // With a 64-bit count the limit is 9'223'372'036 seconds, tested before the multiplication that
  // would overflow beyond it.
  if (d.secs > static_cast<std::uint64_t>(MAX / 1'000'000'000)) return std::nullopt;
  const Rep add = static_cast<Rep>(d.secs) * 1'000'000'000 + d.nanos;
  // Comparing with MAX - add avoids forming a sum that is too large: at MAX - 5, adding 10 is
  // refused because MAX - 5 exceeds MAX - 10.
  if (add < 0 || since > MAX - add) return std::nullopt;
  return Instant(Clock::duration(since + add));
}

// The value -1 marks an empty holder, so a second reset closes nothing.
void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace detail {

void fatal(std::string_view message) {
  // The length is passed along because a string_view need not end in a null character.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

// Linux allows 15 characters and a terminator and rejects longer names, so the name is cut:
// "peerlink-worker-1" becomes "peerlink-worker". An empty name leaves the thread's name as it is.
void set_thread_name(const std::string& name) {
  if (name.empty()) return;
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace detail

}  // namespace peerlink::runtime
