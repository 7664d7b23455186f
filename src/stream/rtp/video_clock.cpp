/*
 * Turns capture times into 32-bit RTP timestamps that begin at a clock-derived offset and step
 * forward by at least one on each call, even when times repeat or run backwards.
 */
#include "stream/rtp/video_clock.hpp"

#include <limits>

namespace zarnu::stream::rtp {

namespace {

// Knuth's multiplicative hash constant.
constexpr std::uint64_t SPREAD = 2'654'435'761u;

}  // namespace

VideoClock::VideoClock() : offset_(offset_at(std::chrono::system_clock::now())) {}

std::uint32_t VideoClock::offset_at(std::chrono::system_clock::time_point wall) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  if (since.count() < 0) return 0;
  const auto sub_second = static_cast<std::uint64_t>(since.count() % 1'000'000'000);
  // The product stays below 2^64, and the cast keeps its low 32 bits: 2 ns gives 1,013,904,226.
  return static_cast<std::uint32_t>(sub_second * SPREAD);
}

std::uint32_t VideoClock::next(std::int64_t t) {
  std::uint64_t elapsed = 0;
  if (!base_) {
    base_ = t;
  } else {
    // t − base, saturated, 0 when negative.
    std::int64_t d = 0;
    // Overflow upwards counts as the largest distance, overflow downwards as zero.
    if (__builtin_sub_overflow(t, *base_, &d))
      d = t > *base_ ? std::numeric_limits<std::int64_t>::max() : 0;
    elapsed = d > 0 ? static_cast<std::uint64_t>(d) : 0;
  }
  // elapsed × 9 / 1000 without overflow.
  const unsigned __int128 ticks = static_cast<unsigned __int128>(elapsed) * 9 / 1000;
  // Wraps modulo 2^32. An elapsed 166,667 adds 1,500 ticks.
  std::uint32_t ts = offset_ + static_cast<std::uint32_t>(ticks);
  // The signed difference survives the wrap: 5 after 0xFFFFFFFF is 6 ahead and stays, while a
  // repeated 1,500 becomes 1,501.
  if (last_ && static_cast<std::int32_t>(ts - *last_) < 1) ts = *last_ + 1;
  last_ = ts;
  return ts;
}

}  // namespace zarnu::stream::rtp
