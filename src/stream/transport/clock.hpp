// The link's view of time: an instant and a sleep, virtual in tests.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace zarnu::stream::transport {

inline constexpr std::string_view TARGET = "zarnu_client::stream::transport";

using Instant = std::chrono::steady_clock::time_point;

class PaceClock {
 public:
  virtual ~PaceClock() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The steady clock and real sleeps.
std::shared_ptr<PaceClock> steady_pace_clock();

}  // namespace zarnu::stream::transport
