/*
 * Computes retry waits and ping ticks purely from the values passed in; it reads no clock, so the
 * caller supplies each instant.
 */
#include "net/ws_schedule.hpp"

#include <algorithm>

namespace zarnu::net::ws {

Backoff::Backoff(const Timing& timing)
    : first_(timing.backoff_first),
      max_(timing.backoff_max),
      extra_(timing.extra_after_command_closed),
      current_(timing.backoff_first) {}

Duration Backoff::next_wait(bool saw_ready, bool command_channel_closed) {
  if (saw_ready) current_ = first_;
  const Duration wait = current_ + (command_channel_closed ? extra_ : Duration::zero());
  // With the default timing, repeated failures wait 1, 2, 4, 8, 16, then 30 s; the extra delay
  // never enters the sequence.
  current_ = std::min(current_ * 2, max_);
  return wait;
}

Liveness::Liveness(Duration period, Instant connected_at)
    : period_(period), next_tick_(connected_at + period) {}

std::optional<Liveness::Tick> Liveness::handle_timeout(Instant now) {
  if (now < next_tick_) return std::nullopt;
  next_tick_ = now + period_;
  if (awaiting_answer_) return Tick::Dead;
  awaiting_answer_ = true;
  return Tick::Ping;
}

}  // namespace zarnu::net::ws
