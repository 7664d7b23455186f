/*
 * Turns the viewers' link estimates, the upload cap and the stream's share into one damped encoder
 * rate. The setters only record inputs, and target() recomputes from them on each call.
 * maybe_change() alone moves current_, so an input takes effect at the next poll that passes its
 * step and spacing tests.
 */
#include "stream/tx/bitrate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarnu::stream::tx::bitrate {

BitrateTarget::BitrateTarget(std::uint32_t cap) : cap_(std::max(cap, MIN_CAP)), current_(cap_) {}

void BitrateTarget::set_cap(std::uint32_t bps) {
  cap_ = std::max(bps, MIN_CAP);
}

void BitrateTarget::set_share(float share) {
  // NaN counts as no share at all.
  share_ = std::isnan(share) ? 0.0f : std::clamp(share, 0.0f, 1.0f);
}

void BitrateTarget::set_estimate(UserId viewer, std::uint32_t bps) {
  estimates_[viewer] = bps;
}

void BitrateTarget::remove_estimate(UserId viewer) {
  estimates_.erase(viewer);
}

std::uint32_t BitrateTarget::target() const {
  std::uint32_t base = cap_;
  for (const auto& [viewer, bps] : estimates_) base = std::min(base, bps);
  // A link that reports less than the floor cannot carry it: the target follows it down.
  const std::uint32_t floor = base > 0 ? std::min(MIN_TARGET, base) : MIN_TARGET;
  const float x = static_cast<float>(base) * share_;
  std::uint32_t bps = 0;
  // The uint32 maximum rounds up to 2^32 as a float, and casting a float that large to uint32 is
  // undefined, so it saturates first.
  if (x >= static_cast<float>(std::numeric_limits<std::uint32_t>::max()))
    bps = std::numeric_limits<std::uint32_t>::max();
  else if (x > 0)
    bps = static_cast<std::uint32_t>(x);
  return std::clamp(bps, floor, cap_);
}

BitrateTarget::Change BitrateTarget::maybe_change(Instant now) {
  const std::uint32_t t = target();
  if (t == current_) return {false, t};
  // The divisor is not zero: current_ starts at MIN_CAP or more and target() returns at least 1.
  const float moved = std::fabs(static_cast<float>(t) - static_cast<float>(current_)) /
                      static_cast<float>(current_);
  // Reaching the cap is exempt: 1,450,000 to 1,500,000 moves only 3.4 %, yet is adopted.
  if (moved < CHANGE_STEP && t != cap_) return {false, t};
  if (last_change_ && (now < *last_change_ || now - *last_change_ < CHANGE_SPACING))
    return {false, t};
  current_ = t;
  last_change_ = now;
  return {true, t};
}

}  // namespace zarnu::stream::tx::bitrate
