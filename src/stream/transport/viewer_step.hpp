// A viewer's share of what the sender allows it (0.25..1): it scales the rate its link
// reports, from which the encoder's rate is taken. Halved when keyframes keep being needed
// although keyframes go out, raised by a quarter after 30 quiet seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "stream/transport/clock.hpp"
#include "stream/transport/link_event.hpp"

namespace zarnu::stream::transport {

inline constexpr float MIN_SHARE = 0.25F;
inline constexpr std::chrono::seconds STEP_WINDOW{10};
inline constexpr std::chrono::seconds STEP_DOWN_SPACING{5};
inline constexpr std::chrono::seconds STEP_UP_QUIET{30};

struct StepResult {
  bool stepped = false;
  float share = 1;
};

class ViewerStep {
 public:
  // Drops from both windows every instant older than now − 10 s.
  void prune(Instant now);
  // Three needs of the last 10 s against two keyframes sent step the share down (floor
  // 0.25), at most once in 5 s; a step empties the need window.
  StepResult on_keyframe_need(Instant now);
  void on_keyframe_sent(Instant now);
  // 30 s after the last need, step down or step up: share × 1.25, up to 1.
  StepResult maybe_step_up(Instant now);

  float share() const { return share_; }
  std::uint32_t steps() const { return steps_; }
  std::size_t needs_in_window() const { return needs_.size(); }
  std::size_t keyframes_in_window() const { return keyframes_.size(); }

 private:
  std::deque<Instant> needs_;      // oldest first
  std::deque<Instant> keyframes_;  // oldest first
  std::optional<Instant> last_step_down_;
  std::optional<Instant> last_need_;
  std::optional<Instant> last_step_up_;
  float share_ = 1;
  std::uint32_t steps_ = 0;
};

// A link's step state behind its lock, shared by the fan-out thread and the link's keyframe
// and rate tasks. Every operation holds the lock for its whole run and never waits in it.
struct StepCell {
  std::mutex mutex;
  ViewerStep step;
};

// The locked need: after a step the new share goes into `share` (the link's share cell) and a
// WARN line says so. Does nothing at all when `no_spiral`.
void note_keyframe_need(StepCell& step, std::atomic<float>& share, UserId viewer, Instant now,
                        bool no_spiral);
// The same with ZARNU_NO_SPIRAL, read once for the process.
void note_keyframe_need(StepCell& step, std::atomic<float>& share, UserId viewer, Instant now);

}  // namespace zarnu::stream::transport
