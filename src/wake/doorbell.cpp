#include "wake/doorbell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zarnu::wake {

namespace {

constexpr std::chrono::milliseconds FALLBACK_WAIT{250};

}  // namespace

// A doorbell made before main (a global) must not take the place of a closed standard
// stream: the start-up puts /dev/null there, and output to it would land in the counter.
Doorbell::Doorbell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ >= 0 && fd_ <= STDERR_FILENO) {
    const int high = ::fcntl(fd_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd_);
    fd_ = high;
  }
}

Doorbell::~Doorbell() {
  if (fd_ >= 0) ::close(fd_);
}

void Doorbell::ring() noexcept {
  if (fd_ < 0) return;
  const int saved = errno;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  errno = saved;
}

bool Doorbell::wait(std::stop_token stop) {
  if (fd_ < 0) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, FALLBACK_WAIT, [] { return false; });
    return !stop.stop_requested();
  }
  const std::stop_callback wake_on_stop(stop, [this] { ring(); });
  while (!stop.stop_requested()) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    std::uint64_t count = 0;
    if (::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) break;
  }
  return !stop.stop_requested();
}

}  // namespace zarnu::wake
