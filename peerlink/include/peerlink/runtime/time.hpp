// Monotonic instants and second-plus-nanosecond durations (the protocol library's types).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <peerlink/proto/time.hpp>

namespace peerlink::runtime {

using Clock = std::chrono::steady_clock;
using Instant = proto::Instant;
using Duration = proto::Duration;

// `at + d`, or none when the clock cannot represent it.
std::optional<Instant> checked_add(Instant at, Duration d);

}  // namespace peerlink::runtime
