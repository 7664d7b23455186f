/*
 * Decides once per tick whether a stream keeps its own frame rate or runs at 30 fps, and words the
 * note shown while it is reduced. In step, busy and calm ticks feed two opposing counters; the one
 * that reaches its threshold moves index_ by one rung, and a move clears both. The text functions
 * keep no state and work from the rung reached and the full rung.
 */
#include "stream/adapt/ladder.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "switches/switches.hpp"

namespace zarnu::stream::adapt {

namespace {

constexpr std::uint32_t BUSY_TO_STEP_DOWN = 5;
constexpr std::uint32_t SETTLE_TICKS = 3;  // ticks after a step that do not count as busy
constexpr std::uint32_t FLAP_WINDOW = 60;  // a step down this soon after a step up doubles the hold
constexpr std::uint32_t MAX_HOLD = 480;
constexpr std::uint32_t LOW_FPS = 30;

std::uint32_t saturating_inc(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

}  // namespace

// 60 fps gives the rungs 60 and 30; 30 fps or less gives a single rung, on which step never
// reports a move.
Ladder::Ladder(std::uint32_t fps, config::ResolutionCap cap) {
  rungs_.push_back({fps, cap});
  if (fps > LOW_FPS) rungs_.push_back({LOW_FPS, cap});
}

std::optional<Ladder> Ladder::new_for(const config::EncoderTarget& target) {
  const char* value = std::getenv("ZARNU_NO_ADAPT");
  return new_for(target, value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::optional<Ladder> Ladder::new_for(const config::EncoderTarget& target,
                                      std::optional<std::string_view> no_adapt) {
  if (switches::parse::trimmed_flag(no_adapt)) return std::nullopt;
  return Ladder(target.fps, target.resolution);
}

std::optional<Rung> Ladder::step(bool busy) {
  ++ticks_;
  since_change_ = saturating_inc(since_change_);
  if (busy) {
    calm_ticks_ = 0;
    // since_change_ starts at 3, so on a fresh ladder the fifth busy tick in a row steps down;
    // after a move three ticks are ignored and the eighth does.
    if (since_change_ > SETTLE_TICKS) busy_ticks_ = saturating_inc(busy_ticks_);
    if (busy_ticks_ < BUSY_TO_STEP_DOWN || index_ + 1 >= rungs_.size()) return std::nullopt;
    // Unsigned subtraction keeps the distance right when ticks_ wraps. A step up at tick 100 and
    // down at 160 doubles the hold from 30 to 60; repeats reach 480 and stay there, as the hold is
    // not lowered again.
    if (stepped_up_ && ticks_ - last_step_up_tick_ <= FLAP_WINDOW)
      hold_ = std::min(2 * hold_, MAX_HOLD);
    ++index_;
  } else {
    busy_ticks_ = 0;
    calm_ticks_ = saturating_inc(calm_ticks_);
    if (calm_ticks_ < hold_ || index_ == 0) return std::nullopt;
    --index_;
    stepped_up_ = true;
    last_step_up_tick_ = ticks_;
  }
  since_change_ = 0;
  busy_ticks_ = 0;
  calm_ticks_ = 0;
  return rungs_[index_];
}

std::string_view resolution_name(config::ResolutionCap cap) {
  switch (cap) {
    case config::ResolutionCap::P1440:
      return "1440p";
    case config::ResolutionCap::P1080:
      return "1080p";
    case config::ResolutionCap::P720:
      return "720p";
    case config::ResolutionCap::Native:
      break;
  }
  return "the game's own size";
}

std::string rung_label(const Rung& rung, bool res_differs, bool same_fps) {
  if (!res_differs) return fmt::format("{} fps", rung.fps);
  if (same_fps) return std::string(resolution_name(rung.cap));
  return fmt::format("{} at {} fps", resolution_name(rung.cap), rung.fps);
}

std::optional<std::string> gpu_busy_text(std::uint32_t fps, config::ResolutionCap cap,
                                         std::uint32_t full_fps, config::ResolutionCap full_cap) {
  const Rung now{fps, cap};
  const Rung full{full_fps, full_cap};
  if (now == full) return std::nullopt;
  const bool res_differs = cap != full_cap;
  const bool same_fps = fps == full_fps;
  // From 60 to 30 fps at one resolution the two labels are "30 fps" and "60 fps".
  return fmt::format("GPU busy: {} for now, back to {} when the game leaves room.",
                     rung_label(now, res_differs, same_fps),
                     rung_label(full, res_differs, same_fps));
}

}  // namespace zarnu::stream::adapt
