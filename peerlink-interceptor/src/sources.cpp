#include <peerlink/interceptor/sources.hpp>

#include <sys/random.h>
#include <time.h>

#include <random>

namespace peerlink::interceptor {

proto::Duration system_wall_clock() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return {};
  return proto::Duration{static_cast<std::uint64_t>(ts.tv_sec),
                         static_cast<std::uint32_t>(ts.tv_nsec)};
}

namespace {

std::uint64_t seed() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = std::random_device{}();
    value = value << 32 | std::random_device{}();
  }
  return value;
}

}  // namespace

std::uint32_t thread_random_u32() {
  thread_local std::mt19937 generator(static_cast<std::mt19937::result_type>(seed()));
  return static_cast<std::uint32_t>(generator());
}

}  // namespace peerlink::interceptor
