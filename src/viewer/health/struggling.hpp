// Whether the viewer cannot keep up with the stream (the amber line), and the line's hold:
// once on it stays at least 45 seconds.
#pragma once

#include <chrono>
#include <optional>

#include "viewer/health/history.hpp"

namespace zarnu::viewer::health {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds STRUGGLING_HOLD{45};

// Judged over the newest 10 rows, or 30 with lower thresholds while the line is `shown`;
// never with fewer than 10 rows. Recovered packets do not count against the viewer.
bool is_struggling(const HealthHistory& history, bool shown);

// Brings the line to the judgement: on at once (since = now), off once the judgement is
// clear and 45 whole seconds have passed since it came on. True when `shown` changed.
bool hold_struggling(bool judged, Instant now, bool& shown, std::optional<Instant>& since);

}  // namespace zarnu::viewer::health
