// A viewer's share of what the sender allows it (0.25..1): it scales the rate its link
// reports, from which the encoder's rate is taken. Halved when keyframes keep being needed
// although keyframes go out, raised by a quarter after 30 quiet seconds.
#pragma once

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

// What a link's step state shows at one instant.
struct StepView {
  bool stepped_up = false;  // by the `step_up` that took it
  float share = 1;
  std::uint32_t steps = 0;
  std::size_t needs_in_window = 0;
  std::size_t keyframes_in_window = 0;
};

// A link's step state, used by the fan-out thread, the pacer's stale-frame check and the
// link's keyframe and rate tasks. Each call holds its lock for its whole run, never waits
// in it, and hands back a copy.
class StepCell {
 public:
  // A need: after a step a WARN line gives the new share. Nothing at all when `no_spiral`.
  void note_keyframe_need(UserId viewer, Instant now, bool no_spiral);
  // The same with ZARNU_NO_SPIRAL, read once for the process.
  void note_keyframe_need(UserId viewer, Instant now);
  void on_keyframe_sent(Instant now);
  // `ViewerStep::maybe_step_up`, and the state after it.
  StepView step_up(Instant now);
  StepView view() const;

 private:
  StepView view_locked() const;

  mutable std::mutex mutex_;
  ViewerStep step_;
};

}  // namespace zarnu::stream::transport
