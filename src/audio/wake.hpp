#pragma once

// Wake token of one thread: a wake sets the flag and wakes a parked thread; a park returns
// at once (clearing the flag) when it is set, otherwise sleeps on the flag's futex until a
// wake or the time-out. A wake that finds the thread busy ends its next park at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace zarnu::audio {

class WakeToken {
 public:
  void wake();
  void park(std::chrono::nanoseconds timeout);

 private:
  std::atomic<uint32_t> flag_{0};
};

using WakeHandle = std::shared_ptr<WakeToken>;

}  // namespace zarnu::audio
