// Playout arithmetic: a frame's RTP time mapped to the instant it is shown, and the
// automatic playout delay. Plain values; every instant comes from the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "viewer/media/conn_stats.hpp"

namespace zarnu::viewer::media {

inline constexpr double VIDEO_TICKS_PER_MS = 90.0;
inline constexpr double SOUND_TICKS_PER_MS = 48.0;

// Shows each frame a fixed delay after the earliest path seen (drifting up by 10 ms a second),
// or at once when it came later than that.
class PlayoutClock {
 public:
  explicit PlayoutClock(double ticks_per_ms) : ticks_per_ms_(ticks_per_ms) {}

  // Updates lateness and late frames too.
  Instant present_at(std::uint32_t rtp_time, Instant arrival, Duration delay);

  double lateness_ms() const { return lateness_; }
  std::uint64_t late_frames() const { return late_frames_; }
  std::int64_t media_time() const { return media_time_; }
  double minimum_offset_ms() const { return minimum_offset_; }

 private:
  std::optional<std::uint32_t> last_rtp_;
  std::optional<Instant> origin_;
  std::int64_t media_time_ = 0;
  double minimum_offset_ = 0;
  std::optional<Instant> minimum_at_;
  double lateness_ = 0;
  std::uint64_t late_frames_ = 0;
  double ticks_per_ms_;
};

// The automatic delay: the second largest of the per-second maxima of the last ten seconds
// plus 20 ms, within 30..500 ms; rises at once, falls by 10 ms a second.
class RecentMax {
 public:
  static constexpr std::size_t HISTORY = 10;
  static constexpr double INITIAL_DELAY_MS = 150;

  explicit RecentMax(Instant now) : second_start_(now), previous_push_(now) {}

  double delay() const { return delay_; }
  void push(double sample_ms, Instant now);

 private:
  bool has_sample_ = false;
  double second_max_ = 0;
  std::deque<double> history_;
  Instant second_start_;
  Instant previous_push_;
  double delay_ = INITIAL_DELAY_MS;
};

// The playout of one kind of media (video or sound) across readers: the clock and automatic
// delay belong to the reader whose frames play; frames of a newer reader start both afresh.
// Late frames add up over all readers.
class Playout {
 public:
  explicit Playout(double ticks_per_ms) : ticks_per_ms_(ticks_per_ms), clock_(ticks_per_ms) {}

  // When to show a frame of `reader`: with `fixed_delay`, or with the automatic delay when
  // it is absent (its RecentMax made at the first such frame, dropped by a fixed one).
  // Absent for a frame of an older reader than the one playing: it is not to be shown.
  std::optional<Instant> schedule(std::uint64_t reader, std::uint32_t rtp_time, Instant arrival,
                                  std::optional<Duration> fixed_delay);

  std::uint64_t late_frames() const { return late_before_ + clock_.late_frames(); }
  double lateness_ms() const { return clock_.lateness_ms(); }
  // The automatic delay in whole milliseconds, while it is in use.
  std::optional<std::uint64_t> auto_delay_ms() const;
  std::optional<std::uint64_t> reader() const { return reader_; }

 private:
  double ticks_per_ms_;
  std::optional<std::uint64_t> reader_;
  PlayoutClock clock_;
  std::optional<RecentMax> recent_;
  std::uint64_t late_before_ = 0;
};

}  // namespace zarnu::viewer::media
