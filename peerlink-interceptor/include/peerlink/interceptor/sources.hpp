// The two outside sources a stage may use: the wall clock, read to anchor NTP
// timestamps, and random 32-bit values for the SSRCs of packets a stage makes. Both are
// injectable so tests fix them.
#pragma once

#include <cstdint>
#include <functional>

#include <peerlink/proto/time.hpp>

namespace peerlink::interceptor {

// Time since 1970-01-01 00:00:00 UTC; zero for a clock set before it.
using WallClock = std::function<proto::Duration()>;
// A uniformly random 32-bit value.
using RandomSource = std::function<std::uint32_t()>;

// CLOCK_REALTIME.
proto::Duration system_wall_clock();
// A thread-local generator seeded from getrandom.
std::uint32_t thread_random_u32();

}  // namespace peerlink::interceptor
