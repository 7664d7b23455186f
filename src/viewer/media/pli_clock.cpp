/*
 * Turns keyframe wishes into sent requests at two rates. The clock lets at most one a second
 * through to the current track's sender; the slower rhythm used before the first picture ends in
 * the same clock. Its two mutexes are taken one after the other, never together: one guards the
 * last time, the other the sender.
 */
#include "viewer/media/pli_clock.hpp"

#include "switches/switches.hpp"

namespace zarnu::viewer::media {

PliClock::PliClock(std::shared_ptr<ConnStats> stats, Now now)
    : stats_(std::move(stats)), now_(std::move(now)) {}

void PliClock::set_track(SendPli send) {
  std::lock_guard lock(track_mutex_);
  track_ = std::move(send);
}

void PliClock::request() {
  {
    std::lock_guard lock(last_mutex_);
    const Instant now = now_();
    // Less than a whole second since the last one, or the clock went backwards.
    if (last_ && (now < *last_ || now - *last_ < std::chrono::seconds(1))) return;
    last_ = now;
  }
  // Copied out so that the call runs with no lock held; a sender that called set_track would
  // otherwise deadlock.
  SendPli send;
  {
    std::lock_guard lock(track_mutex_);
    send = track_;
  }
  if (!send) return;
  stats_->keyframe_requests.fetch_add(1, std::memory_order_relaxed);
  send();
}

std::optional<peerlink::proto::rtcp::PictureLossIndication> pli_for(
    std::span<const std::uint32_t> ssrcs) {
  if (ssrcs.empty()) return std::nullopt;
  return peerlink::proto::rtcp::PictureLossIndication{.sender_ssrc = 0, .media_ssrc = ssrcs[0]};
}

Duration first_keyframe_interval(bool no_first_keyframe_hold) {
  if (no_first_keyframe_hold) return std::chrono::seconds(1);
  return std::chrono::milliseconds(2500);
}

Duration first_keyframe_interval() {
  return first_keyframe_interval(switches::no_first_keyframe_hold());
}

void request_first_keyframe(FirstKeyframeState& window, Instant now, Duration interval) {
  if (!window.waiting_first_picture || !window.pli) return;
  if (window.last_request) {
    // A clock that went backwards counts as no time passed.
    const Duration since = now > *window.last_request ? now - *window.last_request : Duration{};
    if (since < interval) return;
  }
  window.pli->request();
  // Moves even when the clock absorbed the request, so the next try comes a full interval later.
  window.last_request = now;
}

}  // namespace zarnu::viewer::media
