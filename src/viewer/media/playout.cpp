/*
 * Decides when each frame is shown. Playout::schedule() picks the delay, fixed or from RecentMax;
 * PlayoutClock::present_at() measures how late the frame is and takes that off the delay; the
 * lateness then feeds RecentMax and so affects later frames only.
 */
#include "viewer/media/playout.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zarnu::viewer::media {

namespace {

double seconds_since(Instant later, Instant earlier) {
  if (later <= earlier) return 0;
  return std::chrono::duration<double>(later - earlier).count();
}

Duration from_ms(double ms) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

}  // namespace

Instant PlayoutClock::present_at(std::uint32_t rtp_time, Instant arrival, Duration delay) {
  if (!origin_) origin_ = arrival;
  const double local = seconds_since(arrival, *origin_) * 1000.0;
  // The signed difference carries the media time over the 32-bit wrap: from 0xFFFFFF00 to
  // 0x00000100 adds 512, while an older frame subtracts.
  if (!last_rtp_)
    media_time_ = rtp_time;
  else
    media_time_ += static_cast<std::int32_t>(rtp_time - *last_rtp_);
  last_rtp_ = rtp_time;

  const double offset = local - static_cast<double>(media_time_) / ticks_per_ms_;
  double minimum = offset;
  if (minimum_at_) {
    // The minimum may rise by 10 ms per second, so a lasting shift of 50 ms stops counting as
    // lateness after five seconds.
    const double drifted = minimum_offset_ + 10.0 * seconds_since(arrival, *minimum_at_);
    if (!std::isnan(drifted)) minimum = std::min(offset, drifted);
  }
  minimum_offset_ = minimum;
  minimum_at_ = arrival;
  lateness_ = std::max(0.0, offset - minimum_offset_);

  const double d = std::chrono::duration<double, std::milli>(delay).count();
  if (lateness_ >= d) {
    // Without a delay there is no deadline to miss, so nothing is counted.
    if (d > 0) ++late_frames_;
    return arrival;
  }
  // With a delay of 100 ms, a frame 30 ms late waits 70 ms.
  return arrival + from_ms(d - lateness_);
}

void RecentMax::push(double sample, Instant now) {
  if (!std::isfinite(sample)) return;
  // After a pause of ten seconds the old maxima are dropped, but delay_ keeps its value.
  if (now - second_start_ >= std::chrono::seconds(10)) {
    history_.clear();
    second_start_ = now;
    has_sample_ = false;
  }
  while (now - second_start_ >= std::chrono::seconds(1)) {
    // A second without samples enters as 0.
    history_.push_back(has_sample_ ? second_max_ : 0.0);
    if (history_.size() > HISTORY) history_.pop_front();
    second_start_ += std::chrono::seconds(1);
    has_sample_ = false;
  }
  sample = std::max(sample, 0.0);
  second_max_ = has_sample_ ? std::max(second_max_, sample) : sample;
  has_sample_ = true;

  const double elapsed = seconds_since(now, previous_push_);
  previous_push_ = now;
  if (history_.empty()) return;

  std::vector<double> values(history_.begin(), history_.end());
  values.push_back(second_max_);
  std::ranges::sort(values, std::greater<>());
  // Uses the second largest maximum, so one outlier second does not raise the delay: 80, 45 and 10
  // give 45 + 20 = 65. The history is not empty here, so index 1 exists.
  const double target = std::clamp(values[1] + 20.0, 30.0, 500.0);
  // Rises at once but falls by only 10 ms per second.
  if (delay_ <= target)
    delay_ = target;
  else
    delay_ = std::max(target, delay_ - 10.0 * elapsed);
}

std::optional<Instant> Playout::schedule(std::uint64_t reader, std::uint32_t rtp_time,
                                         Instant arrival, std::optional<Duration> fixed_delay) {
  // Frames of a reader already replaced are not scheduled.
  if (reader_ && reader < *reader_) return std::nullopt;
  if (reader_ != reader) {
    // A new reader's RTP times have a base of their own.
    late_before_ += clock_.late_frames();
    clock_ = PlayoutClock(ticks_per_ms_);
    recent_.reset();
    reader_ = reader;
  }
  Duration delay{};
  if (fixed_delay) {
    // Forgets the automatic delay, which starts over if the fixed one is lifted.
    recent_.reset();
    delay = *fixed_delay;
  } else {
    if (!recent_) recent_.emplace(arrival);
    delay = std::chrono::milliseconds(std::llround(recent_->delay()));
  }
  const Instant shown = clock_.present_at(rtp_time, arrival, delay);
  // Must follow present_at(), which sets the lateness read here.
  if (recent_ && !fixed_delay) recent_->push(clock_.lateness_ms(), arrival);
  return shown;
}

std::optional<std::uint64_t> Playout::auto_delay_ms() const {
  if (!recent_) return std::nullopt;
  return static_cast<std::uint64_t>(std::llround(recent_->delay()));
}

}  // namespace zarnu::viewer::media
