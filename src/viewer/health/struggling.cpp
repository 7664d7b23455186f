/*
 * Judges from the newest history rows whether the viewer keeps up, and holds the resulting flag on
 * for a minimum time. Neither function keeps state: the caller owns `shown` and `since` and passes
 * the same pair back each time. The current flag feeds into the next judgement, so it takes less
 * trouble to stay on than to come on.
 */
#include "viewer/health/struggling.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zarnu::viewer::health {

namespace {

constexpr std::size_t MIN_ROWS = 10;
constexpr std::size_t WINDOW = 10;
constexpr std::size_t WINDOW_SHOWN = 30;
constexpr std::uint32_t WAITING = 3;
constexpr std::uint32_t WAITING_SHOWN = 1;
constexpr std::uint64_t MIN_EXPECTED = 20;
constexpr float LOSS_PERCENT = 15;
constexpr float LOSS_PERCENT_SHOWN = 8;
constexpr float DROP_PERCENT = 10;
constexpr float DROP_PERCENT_SHOWN = 5;

}  // namespace

bool is_struggling(const HealthHistory& history, bool shown) {
  const auto& rows = history.rows();
  if (rows.size() < MIN_ROWS) return false;
  const std::size_t n = std::min(shown ? WINDOW_SHOWN : WINDOW, rows.size());
  const auto from = rows.end() - static_cast<std::ptrdiff_t>(n);

  std::uint32_t waiting = 0;
  bool all_expected = true;
  std::uint64_t lost_late = 0, expected = 0, frames = 0, dropped = 0;
  for (auto it = from; it != rows.end(); ++it) {
    const ViewerSecond& s = it->record;
    if (s.waiting_for_keyframe) ++waiting;
    // One second with fewer than 20 packets expected switches the loss test off for the whole
    // window; the waiting and drop tests still count.
    if (s.expected < MIN_EXPECTED) all_expected = false;
    lost_late += s.lost + s.late;
    expected += s.expected;
    frames += s.frames + s.dropped;
    dropped += s.dropped;
  }
  if (waiting >= (shown ? WAITING_SHOWN : WAITING)) return true;
  // Multiplied out to avoid dividing: 150 of 1000 packets gives 15000 >= 15 × 1000, so true; while
  // shown, 80 are enough.
  if (all_expected &&
      100.0f * static_cast<float>(lost_late) >=
          (shown ? LOSS_PERCENT_SHOWN : LOSS_PERCENT) * static_cast<float>(expected))
    return true;
  if (frames > 0)
    return 100.0f * static_cast<float>(dropped) >=
           (shown ? DROP_PERCENT_SHOWN : DROP_PERCENT) * static_cast<float>(frames);
  return false;
}

bool hold_struggling(bool judged, Instant now, bool& shown, std::optional<Instant>& since) {
  if (judged || !shown) {
    // An unchanged judgement leaves `since` alone, so the hold runs from when the line came on.
    if (judged == shown) return false;
    shown = judged;
    since = judged ? std::optional<Instant>(now) : std::nullopt;
    return true;
  }
  if (since) {
    // The cast cuts fractions, so 44.9 s counts as 44 and still holds.
    const auto passed = now > *since
                            ? std::chrono::duration_cast<std::chrono::seconds>(now - *since)
                            : std::chrono::seconds{0};
    if (passed < STRUGGLING_HOLD) return false;
  }
  shown = false;
  since.reset();
  return true;
}

}  // namespace zarnu::viewer::health
