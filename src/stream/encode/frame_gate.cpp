/*
 * Paces offered pictures with a time credit: elapsed microseconds are added, and each admitted
 * picture spends up to one interval.
 */
#include "stream/encode/frame_gate.hpp"

#include <algorithm>

namespace zarnu::stream::encode {

void FrameGate::reset(std::uint32_t fps) {
  interval_ = 1'000'000 / std::max<std::uint32_t>(fps, 1);
  credit_ = 0;
  last_.reset();
}

bool FrameGate::admit(std::uint64_t now) {
  if (last_) {
    const std::uint64_t gained = now > *last_ ? now - *last_ : 0;
    credit_ = std::min(3 * interval_, credit_ + gained);
  } else {
    credit_ = interval_;
  }
  last_ = now;
  // At 60 fps the interval is 16666, so a credit of 15000 just passes: 15000 + 1666 equals it.
  if (credit_ + interval_ / 10 < interval_) return false;
  credit_ = credit_ > interval_ ? credit_ - interval_ : 0;
  return true;
}

void FrameGate::restart(std::uint64_t now) {
  credit_ = 0;
  last_ = now;
}

}  // namespace zarnu::stream::encode
