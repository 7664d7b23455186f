// Monotonic instants and second-plus-nanosecond durations. The protocol objects never
// read a clock: every instant is handed in by their caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace peerlink::proto {

using Instant = std::chrono::steady_clock::time_point;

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
  // Whole milliseconds, rounded down.
  constexpr std::uint64_t as_millis() const { return secs * 1000 + nanos / 1'000'000; }
  // Seconds as a 64-bit float.
  constexpr double as_secs_f64() const {
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
  }
  constexpr auto operator<=>(const Duration&) const = default;
};

// a + b, saturating at the largest duration.
constexpr Duration saturating_sum(Duration a, Duration b) {
  std::uint64_t secs = a.secs + b.secs;
  std::uint32_t nanos = a.nanos + b.nanos;
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++secs;
  }
  if (secs < a.secs) return {UINT64_MAX, 999'999'999};
  return {secs, nanos};
}

// later - earlier, zero when `later` is the earlier instant.
inline Duration saturating_since(Instant later, Instant earlier) {
  if (later <= earlier) return {};
  return Duration::from_chrono(later - earlier);
}

// at + d, saturating at the largest instant the clock holds.
inline Instant saturating_after(Instant at, Duration d) {
  using Rep = Instant::duration::rep;
  constexpr Rep MAX = std::numeric_limits<Rep>::max();
  static_assert(std::is_same_v<Instant::period, std::nano>);
  if (d.secs > static_cast<std::uint64_t>(MAX / 1'000'000'000)) return Instant::max();
  const Rep add = static_cast<Rep>(d.secs) * 1'000'000'000 + d.nanos;
  const Rep since = at.time_since_epoch().count();
  if (add < 0 || since > MAX - add) return Instant::max();
  return Instant(Instant::duration(since + add));
}

}  // namespace peerlink::proto
