/*
 * Implements the pace clock with the monotonic system clock and blocking sleeps.
 */
#include "stream/transport/clock.hpp"

#include <thread>

namespace zarnu::stream::transport {

namespace {

class SteadyClock final : public PaceClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

std::shared_ptr<PaceClock> steady_pace_clock() {
  // Created on the first call, even if threads race for it, and shared by later callers.
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace zarnu::stream::transport
