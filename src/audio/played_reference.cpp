#include "audio/played_reference.hpp"

#include <algorithm>
#include <cmath>

namespace zarnu::audio::played {

void StreamOrigin::mark(std::uint64_t index, SteadyTime at, std::uint32_t rate) {
  const double seconds = std::chrono::duration<double>(at.time_since_epoch()).count();
  const double origin = (static_cast<double>(index) - seconds * static_cast<double>(rate)) * 16.0;
  if (!std::isfinite(origin) || std::fabs(origin) > 9e18) return;
  origin_.store(static_cast<std::int64_t>(std::llround(origin)), std::memory_order_relaxed);
  marks_.fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::int64_t> StreamOrigin::get() const {
  const std::int64_t o = origin_.load(std::memory_order_relaxed);
  if (o == UNSET) return std::nullopt;
  return o;
}

DeviceTimeline::DeviceTimeline() {
  auto [in, out] = make_ring<MicrophoneGap>(GAPS);
  gaps_in = std::move(in);
  gaps_out = std::move(out);
}

std::string_view alignment_name(Alignment a) {
  switch (a) {
    case Alignment::Marks:
      return "first marks";
    case Alignment::Held:
      return "held";
    case Alignment::Break:
      return "xrun or device move";
    case Alignment::Disagreement:
      return "marks disagreed";
    case Alignment::MicrophoneLost:
      return "microphone overrun";
  }
  return "?";
}

PlayedReference::PlayedReference(RingConsumer<float> played,
                                 std::shared_ptr<DeviceTimeline> timeline)
    : ring_(std::move(played)),
      timeline_(std::move(timeline)),
      history_(HISTORY, 0.0f),
      scratch_(4800, 0.0f) {}

void PlayedReference::Window::add(std::int64_t x) {
  v[next] = x;
  next = (next + 1) % WINDOW;
  count = std::min(count + 1, WINDOW);
}

void PlayedReference::Window::shift(std::int64_t d) {
  for (std::size_t i = 0; i < count; ++i) v[i] += d;
}

std::int64_t PlayedReference::Window::median() const {
  std::array<std::int64_t, WINDOW> sorted{};
  std::copy_n(v.begin(), count, sorted.begin());
  const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(count / 2);
  std::nth_element(sorted.begin(), mid, sorted.begin() + static_cast<std::ptrdiff_t>(count));
  return *mid;
}

bool PlayedReference::update(bool fits) {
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

  const std::optional<std::int64_t> before = offset_;
  take_gaps();
  const std::uint64_t out_breaks = timeline_->output_breaks.load(std::memory_order_relaxed);
  if (out_breaks != out_.breaks_seen) {
    out_.breaks_seen = out_breaks;
    broke(out_);
  }
  const std::uint64_t in_breaks = timeline_->input_breaks.load(std::memory_order_relaxed);
  if (in_breaks != in_.breaks_seen) {
    in_.breaks_seen = in_breaks;
    broke(in_);
  }

  bool moved = false, fresh = false;
  const auto out = timeline_->output.get();
  const auto in = timeline_->input.get();
  if (out && timeline_->output.marks() != out_.marks_seen) {
    out_.marks_seen = timeline_->output.marks();
    out_.origins.add(*out / 16);
    moved = follow_jump(out_, 1, fits) || moved;
    fresh = true;
  }
  if (in && timeline_->input.marks() != in_.marks_seen) {
    in_.marks_seen = timeline_->input.marks();
    in_.origins.add(*in / 16);
    moved = follow_jump(in_, -1, fits) || moved;
    fresh = true;
  }
  if (fresh && out && in) moved = align((*out - *in) / 16, fits) || moved;
  if (moved) return true;
  if (offset_ != before) {
    last_ = Alignment::MicrophoneLost;
    return true;
  }
  return false;
}

void PlayedReference::take_gaps() {
  MicrophoneGap g;
  while (timeline_->gaps_out.pop(std::span<MicrophoneGap>(&g, 1)) == 1) {
    if (g.lost == 0) continue;
    const auto lost = static_cast<std::int64_t>(g.lost);
    // Later microphone samples were recorded that much later: the offset grows by it, and
    // the marks taken before the gap are moved to match the later ones.
    if (offset_) *offset_ += lost;
    raw_.shift(lost);
    in_.origins.shift(-lost);
    if (in_.before) *in_.before -= lost;
    if (gap_count_ == gaps_.size()) {
      broke(in_);
      continue;
    }
    gaps_[(gap_first_ + gap_count_) % gaps_.size()] = g;
    ++gap_count_;
  }
}

void PlayedReference::restart() {
  raw_.clear();
  held_ = false;
  disagreeing_ = 0;
  finding_ = Alignment::Break;
  out_.before.reset();
  in_.before.reset();
}

void PlayedReference::broke(Stream& s) {
  // Held: the offset follows this stream's own jump once its fresh marks tell it. The
  // earliest origin counts when it breaks again before that.
  if (held_ && offset_ && (s.before || s.origins.count >= FIRST)) {
    if (!s.before) s.before = s.origins.median();
    s.origins.clear();
    raw_.clear();
    disagreeing_ = 0;
    return;
  }
  s.origins.clear();
  restart();
}

bool PlayedReference::follow_jump(Stream& s, std::int64_t sign, bool fits) {
  if (!s.before || !offset_) return false;
  // A first estimate from the first marks, the last from a second of them: a canceller
  // that removes the echo again shows the first one fits.
  if (s.origins.count != FIRST && s.origins.count != WINDOW) return false;
  const std::int64_t origin = s.origins.median();
  const std::int64_t jump = origin - *s.before;
  s.before = origin;
  if (s.origins.count == WINDOW) {
    s.before.reset();
    if (fits) return false;
  }
  if (jump == 0) return false;
  *offset_ += sign * jump;
  last_ = Alignment::Break;
  return true;
}

bool PlayedReference::set(std::int64_t offset, Alignment why) {
  last_ = why;
  if (offset_ == offset) return false;
  offset_ = offset;
  return true;
}

bool PlayedReference::align(std::int64_t raw, bool fits) {
  raw_.add(raw);
  if (raw_.count < FIRST) return false;
  const std::int64_t median = raw_.median();
  if (!held_) {
    if (raw_.count == WINDOW) {
      held_ = true;
      offset_ = median;
      last_ = Alignment::Held;
      return true;
    }
    if (offset_ && std::llabs(median - *offset_) <= HOLD) return false;
    return set(median, finding_);
  }
  // Held: the sample counts carry it; only a long, large disagreement moves it.
  if (std::llabs(median - *offset_) <= DISAGREE) {
    disagreeing_ = 0;
    return false;
  }
  if (disagreeing_ < SUSTAIN) ++disagreeing_;
  if (disagreeing_ < SUSTAIN || fits) return false;
  disagreeing_ = 0;
  return set(median, Alignment::Disagreement);
}

bool PlayedReference::frame_for(std::uint64_t mic_index, std::span<float, FRAME_SAMPLES> out) {
  while (gap_count_ > 0 && gaps_[gap_first_].at <= mic_index) {
    gap_first_ = (gap_first_ + 1) % gaps_.size();
    --gap_count_;
  }
  if (!offset_) return false;
  // Samples before a gap not reached yet stand that much nearer the speaker's count.
  std::int64_t ahead = 0;
  for (std::size_t k = 0; k < gap_count_; ++k)
    ahead += static_cast<std::int64_t>(gaps_[(gap_first_ + k) % gaps_.size()].lost);
  std::size_t next = 0;
  const auto end = static_cast<std::int64_t>(played_end_);
  const auto oldest = end - static_cast<std::int64_t>(HISTORY);
  for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
    const std::uint64_t s = mic_index + i;
    while (next < gap_count_ && gaps_[(gap_first_ + next) % gaps_.size()].at <= s) {
      ahead -= static_cast<std::int64_t>(gaps_[(gap_first_ + next) % gaps_.size()].lost);
      ++next;
    }
    const std::int64_t at = static_cast<std::int64_t>(s) + *offset_ - ahead;
    out[i] = at >= 0 && at >= oldest && at < end ? history_[static_cast<std::size_t>(at) % HISTORY]
                                                 : 0.0f;
  }
  return true;
}

}  // namespace zarnu::audio::played
