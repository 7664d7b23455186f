// Monotonic instants and second-plus-nanosecond durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace peerlink::runtime {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 .. 999,999,999

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }
  template <class Rep, class Period>
  static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? Duration{} : from_nanos(static_cast<std::uint64_t>(ns));
  }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  constexpr auto operator<=>(const Duration&) const = default;
};

// `at + d`, or none when the clock cannot represent it.
std::optional<Instant> checked_add(Instant at, Duration d);

}  // namespace peerlink::runtime
