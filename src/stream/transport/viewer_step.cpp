/*
 * Keeps two sliding windows, one of keyframe needs and one of keyframes sent, and moves a share
 * down or up from them and the times of earlier steps. Old instants are pruned before each
 * decision. StepCell puts this state behind one mutex for its callers on several threads.
 */
#include "stream/transport/viewer_step.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "switches/switches.hpp"

namespace zarnu::stream::transport {

namespace {

// Stops at the first instant young enough, so instants must be pushed in time order; one exactly
// 10 s old stays.
void prune_window(std::deque<Instant>& window, Instant now) {
  while (!window.empty() && window.front() < now - STEP_WINDOW) window.pop_front();
}

}  // namespace

void ViewerStep::prune(Instant now) {
  prune_window(needs_, now);
  prune_window(keyframes_, now);
}

StepResult ViewerStep::on_keyframe_need(Instant now) {
  prune(now);
  needs_.push_back(now);
  last_need_ = now;
  // The need just pushed counts: needs at 0, 1 and 2 s with keyframes at 0.5 and 1.5 s step down
  // at 2 s.
  const bool due = needs_.size() >= 3 && keyframes_.size() >= 2 &&
                   (!last_step_down_ || now - *last_step_down_ >= STEP_DOWN_SPACING);
  if (!due || share_ <= MIN_SHARE) return {false, share_};
  share_ = std::max(share_ * 0.5F, MIN_SHARE);
  last_step_down_ = now;
  ++steps_;
  // The next step takes three fresh needs, while the keyframes stay counted.
  needs_.clear();
  return {true, share_};
}

void ViewerStep::on_keyframe_sent(Instant now) {
  prune(now);
  keyframes_.push_back(now);
}

StepResult ViewerStep::maybe_step_up(Instant now) {
  prune(now);
  if (share_ >= 1) return {false, share_};
  std::optional<Instant> reference;
  // The newest of the three starts the quiet time, so each raise waits another 30 s.
  for (const auto& instant : {last_need_, last_step_down_, last_step_up_})
    if (instant && (!reference || *instant > *reference)) reference = instant;
  if (!reference || now - *reference < STEP_UP_QUIET) return {false, share_};
  // From 0.25 the first raise gives 0.3125 and the seventh reaches 1.
  share_ = std::min(share_ * 1.25F, 1.0F);
  last_step_up_ = now;
  return {true, share_};
}

void StepCell::note_keyframe_need(UserId viewer, Instant now, bool no_spiral) {
  if (no_spiral) return;
  std::lock_guard lock(mutex_);
  const StepResult result = step_.on_keyframe_need(now);
  if (!result.stepped) return;
  log::warn(TARGET,
            "stream viewer step: keyframes do not get through this viewer's path; pacing and "
            "rate stepped down",
            {{"viewer", viewer.value},
             {"share", result.share},
             {"steps", step_.steps()},
             {"requests_10s", step_.needs_in_window()},
             {"keyframes_10s", step_.keyframes_in_window()}});
}

void StepCell::note_keyframe_need(UserId viewer, Instant now) {
  note_keyframe_need(viewer, now, switches::no_spiral());
}

void StepCell::on_keyframe_sent(Instant now) {
  std::lock_guard lock(mutex_);
  step_.on_keyframe_sent(now);
}

StepView StepCell::step_up(Instant now) {
  std::lock_guard lock(mutex_);
  // Steps before the view is taken, so the copy shows the new share.
  const bool stepped = step_.maybe_step_up(now).stepped;
  StepView v = view_locked();
  v.stepped_up = stepped;
  return v;
}

StepView StepCell::view() const {
  std::lock_guard lock(mutex_);
  return view_locked();
}

// The caller must hold mutex_, which one thread cannot lock twice.
StepView StepCell::view_locked() const {
  return {false, step_.share(), step_.steps(), step_.needs_in_window(),
          step_.keyframes_in_window()};
}

}  // namespace zarnu::stream::transport
