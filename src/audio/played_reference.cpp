#include "audio/played_reference.hpp"

#include <algorithm>
#include <cmath>

namespace zarnu::audio::played {

void StreamOrigin::mark(std::uint64_t index, SteadyTime at, std::uint32_t rate) {
  const double seconds = std::chrono::duration<double>(at.time_since_epoch()).count();
  const double origin = (static_cast<double>(index) - seconds * static_cast<double>(rate)) * 16.0;
  if (!std::isfinite(origin) || std::fabs(origin) > 9e18) return;
  origin_.store(static_cast<std::int64_t>(std::llround(origin)), std::memory_order_relaxed);
}

std::optional<std::int64_t> StreamOrigin::get() const {
  const std::int64_t o = origin_.load(std::memory_order_relaxed);
  if (o == UNSET) return std::nullopt;
  return o;
}

PlayedReference::PlayedReference(RingConsumer<float> played,
                                 std::shared_ptr<DeviceTimeline> timeline)
    : ring_(std::move(played)),
      timeline_(std::move(timeline)),
      history_(HISTORY, 0.0f),
      scratch_(4800, 0.0f) {}

bool PlayedReference::update() {
  for (;;) {
    const std::size_t n = ring_.pop(std::span<float>(scratch_));
    for (std::size_t i = 0; i < n; ++i)
      history_[(played_end_ + i) % HISTORY] = std::isfinite(scratch_[i]) ? scratch_[i] : 0.0f;
    played_end_ += n;
    if (n < scratch_.size()) break;
  }
  // Samples the full ring lost were still played: their places stay, heard as silence.
  const std::uint64_t dropped = timeline_->played_dropped.load(std::memory_order_relaxed);
  for (; dropped_seen_ < dropped; ++dropped_seen_) history_[played_end_++ % HISTORY] = 0.0f;

  const auto out = timeline_->output.get();
  const auto in = timeline_->input.get();
  return out && in && align((*out - *in) / 16);
}

bool PlayedReference::align(std::int64_t raw) {
  raw_[raw_next_] = raw;
  raw_next_ = (raw_next_ + 1) % WINDOW;
  raw_count_ = std::min(raw_count_ + 1, WINDOW);
  if (raw_count_ < FIRST) return false;
  std::array<std::int64_t, WINDOW> sorted{};
  std::copy_n(raw_.begin(), raw_count_, sorted.begin());
  const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(raw_count_ / 2);
  std::nth_element(sorted.begin(), mid, sorted.begin() + static_cast<std::ptrdiff_t>(raw_count_));
  const std::int64_t median = *mid;
  if (applied_ && std::llabs(median - *applied_) <= HOLD) return false;
  applied_ = median;
  return true;
}

bool PlayedReference::frame_for(std::uint64_t mic_index,
                                std::span<float, FRAME_SAMPLES> out) const {
  if (!applied_) return false;
  const auto start = static_cast<std::int64_t>(mic_index) + *applied_;
  const auto end = static_cast<std::int64_t>(played_end_);
  const auto oldest = end - static_cast<std::int64_t>(HISTORY);
  for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
    const std::int64_t at = start + static_cast<std::int64_t>(i);
    out[i] = at >= 0 && at >= oldest && at < end ? history_[static_cast<std::size_t>(at) % HISTORY]
                                                 : 0.0f;
  }
  return true;
}

}  // namespace zarnu::audio::played
