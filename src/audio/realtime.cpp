#include "audio/realtime.hpp"

namespace zarnu::audio {

bool& in_realtime() {
  thread_local bool flag = false;
  return flag;
}

std::atomic<uint64_t>& realtime_allocations() {
  static std::atomic<uint64_t> count{0};
  return count;
}

}  // namespace zarnu::audio
