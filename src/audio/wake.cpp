#include "audio/wake.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zarnu::audio {

void WakeToken::wake() {
  if (flag_.exchange(1, std::memory_order_release) == 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&flag_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

void WakeToken::park(std::chrono::nanoseconds timeout) {
  if (flag_.exchange(0, std::memory_order_acquire) == 1) return;
  const auto ns = timeout.count() > 0 ? timeout.count() : 0;
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // Sleeps only while the flag is still 0; a wake in between makes the call return at once.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&flag_), FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
  flag_.exchange(0, std::memory_order_acquire);
}

}  // namespace zarnu::audio
