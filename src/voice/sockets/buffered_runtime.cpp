/*
 * Prepares each UDP socket of a peer connection before the default runtime's socket is handed out.
 * The raw descriptor gets its buffer sizes first, then the inner runtime wraps it, and a
 * HoleSocket goes around the result. A failed wrap is returned as it is and uses up no socket id.
 * runtime() decides whether a connection gets this behaviour at all.
 */
#include "voice/sockets/buffered_runtime.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "log/log.hpp"
#include "netsim/impair.hpp"
#include "text/unicode.hpp"
#include "voice/sockets/hole_socket.hpp"

namespace zarnu::voice::sockets {

namespace prt = peerlink::runtime;

namespace {

// Socket ids of the process: the first wrapped socket is 1.
std::atomic<std::uint64_t> next_socket_id{1};

// The size is capped because the socket option takes an int. The sizes are read back since the
// kernel may grant something other than what was asked.
void request_buffers(int fd, std::size_t bytes) {
  const int wanted = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  int recv = 0, send = 0;
  socklen_t len = sizeof recv;
  int failed = 0;
  // The chain stops at the first failing call, so errno still belongs to that call.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv, &len) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) != 0 ||
      (len = sizeof send, ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, &len) != 0))
    failed = errno;
  if (failed != 0) {
    log::warn(TARGET, "udp socket buffers left as they were",
              {{"error", prt::IoError::from_errno(failed).to_string()}});
    return;
  }
  log::debug(TARGET, "udp socket buffers",
             {{"recv", std::max(recv, 0)}, {"send", std::max(send, 0)}});
}

}  // namespace

std::string BufferedRuntime::debug() const {
  return fmt::format("BufferedRuntime {{ inner: {}, bytes: {} }}", inner_.debug(), bytes_);
}

prt::IoResult<std::shared_ptr<prt::AsyncUdpSocket>> BufferedRuntime::wrap_udp_socket(
    prt::OwnedFd socket) {
  request_buffers(socket.get(), bytes_);
  auto wrapped = inner_.wrap_udp_socket(std::move(socket));
  if (!wrapped) return wrapped;
  (void)netsim::profile(false);
  const std::uint64_t id = next_socket_id.fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<HoleSocket>(std::move(*wrapped), id);
}

std::shared_ptr<prt::Runtime> runtime(std::size_t bytes) {
  const char* off = std::getenv("ZARNU_NO_SOCKET_BUFFERS");
  // Surrounding blanks are ignored, but any value other than "1" keeps the buffered runtime.
  if (off != nullptr && text::is_valid_utf8(off) && text::trim(off) == "1")
    return std::make_shared<prt::defaults::DefaultRuntime>();
  return std::make_shared<BufferedRuntime>(bytes);
}

}  // namespace zarnu::voice::sockets
