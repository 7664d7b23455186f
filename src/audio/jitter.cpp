#include "audio/jitter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zarnu::audio::jitter {

namespace {

constexpr uint32_t EMPTY_POPS_BEFORE_GIVING_UP = 50;
constexpr uint32_t LATE_STREAK_TO_REANCHOR = 8;
constexpr int64_t HISTORY_RESTART_MARGIN = 500;
constexpr uint64_t RISE_SPACING = 100;
constexpr uint64_t FALL_QUIET_TICKS = 1000;
constexpr uint64_t ADJUST_SPACING = 100;
constexpr uint64_t OVER_PATIENCE = 199;
constexpr uint32_t LATE_FOR_HIGH_CEILING = 5;
constexpr uint64_t SURPLUS_WINDOW = 500;
constexpr double SURPLUS_SMOOTHING = 0.3;
constexpr double MAX_SURPLUS = 0.02;
// Drops keep up with the surplus with this much to spare.
constexpr double SURPLUS_MARGIN = 1.5;
// An excess of this many frames (a delay spike) is shed at one frame per SPIKE_SPACING.
constexpr int64_t SPIKE_EXCESS = 2;
constexpr uint64_t SPIKE_SPACING = 5;
// The depth passes over the LOW_RANK - 1 earliest arrivals, the packets filed early by a
// tick up to about 30 ms late. More would also pass over a stream that truly runs ahead,
// and shed its excess later.
constexpr std::size_t LOW_RANK = 3;

uint32_t clamp_fixed(uint32_t n) {
  return std::clamp<uint32_t>(n, 1, JitterBuffer::MAX_FIXED);
}

// a - b for tick values, 0 when b is ahead.
uint64_t since(uint64_t a, uint64_t b) {
  return a >= b ? a - b : 0;
}

}  // namespace

JitterBuffer JitterBuffer::create(JitterMode mode, std::size_t capacity) {
  const uint32_t target = mode.kind == JitterMode::Kind::Fixed ? clamp_fixed(mode.frames) : 2;
  if (capacity < 2 || target >= capacity) {
    std::fputs("target must fit in capacity\n", stderr);
    std::abort();
  }
  return JitterBuffer(mode, capacity, target);
}

JitterBuffer::JitterBuffer(JitterMode mode, std::size_t capacity, uint32_t target)
    : mode_(mode), target_(target), capacity_(capacity), slots_(capacity) {}

JitterBuffer::Slot& JitterBuffer::slot_of(int64_t s) {
  const int64_t cap = static_cast<int64_t>(capacity_);
  int64_t index = s % cap;
  if (index < 0) index += cap;
  return slots_[static_cast<std::size_t>(index)];
}

bool JitterBuffer::holds(int64_t s) {
  const Slot& slot = slot_of(s);
  return slot.present && slot.seq == s;
}

// Empties the slots and the history and starts filling again at `new_head`.
void JitterBuffer::clear_to(int64_t new_head) {
  for (Slot& slot : slots_) slot.present = false;
  window_seen_ = false;
  previous_window_min_.reset();
  window_start_ = ticks_;
  head_ = new_head;
  playing_ = false;
  loss_run_ = 0;
  buffered_ = 0;
  history_count_ = 0;
  history_pos_ = 0;
}

uint32_t JitterBuffer::auto_limit() const {
  return std::min<uint32_t>(MAX_AUTO, static_cast<uint32_t>(capacity_ - 1));
}

void JitterBuffer::record_arrival(int64_t s) {
  const int64_t offset = static_cast<int64_t>(ticks_) - s;
  if (history_count_ > 0 && (offset < min_offset_ - HISTORY_RESTART_MARGIN ||
                             offset > max_offset_ + HISTORY_RESTART_MARGIN)) {
    history_count_ = 0;
    history_pos_ = 0;
  }
  if (history_count_ == 0) {
    min_offset_ = max_offset_ = low_offset_ = offset;
  } else {
    min_offset_ = std::min(min_offset_, offset);
    max_offset_ = std::max(max_offset_, offset);
  }
  if (!window_seen_ || offset < window_min_) window_min_ = offset;
  window_seen_ = true;
  history_[history_pos_] = offset;
  history_count_ = std::min(history_count_ + 1, HISTORY);
  history_pos_ = (history_pos_ + 1) % HISTORY;
  if (++window_arrivals_ > 255) {
    window_arrivals_ = 0;
    late_before_ = late_now_;
    late_now_ = 0;
  }
  dirty_ = true;
}

void JitterBuffer::push(uint16_t seq, std::span<const uint8_t> bytes) {
  int64_t s = seq;
  if (seq_known_) s = last_seq_ + static_cast<int16_t>(static_cast<uint16_t>(seq - last_raw_seq_));
  seq_known_ = true;
  last_raw_seq_ = seq;
  last_seq_ = s;

  if (!anchored_) {
    anchored_ = true;
    head_ = s;
  }

  const int64_t distance = s >= head_ ? s - head_ : head_ - s;
  if (distance >= static_cast<int64_t>(capacity_)) {
    clear_to(s);
    ++counters_.resets;
  }

  if (s < head_) {
    if (playing_ && buffered_ == 0) {
      const int64_t lag = head_ - s;
      const int64_t drift = lag - late_streak_lag_;
      if (late_streak_ > 0 && s == late_streak_seq_ + 1 && drift >= -1 && drift <= 1) {
        ++late_streak_;
        late_streak_seq_ = s;
        if (late_streak_ >= LATE_STREAK_TO_REANCHOR) {
          clear_to(s);
          ++counters_.reanchors;
        }
      } else {
        late_streak_ = 1;
        late_streak_lag_ = lag;
        late_streak_seq_ = s;
      }
    } else {
      late_streak_ = 0;
    }
  }

  record_arrival(s);

  if (s < head_) {
    ++counters_.late;
    ++late_now_;
    last_late_ = ticks_;
    return;
  }

  counters_.lost += loss_run_;
  loss_run_ = 0;
  Slot& slot = slot_of(s);
  if (slot.present) {
    if (slot.seq == s) ++counters_.duplicates;
    return;
  }
  const std::size_t n = std::min(bytes.size(), packet::PACKET_CAPACITY);
  std::copy_n(bytes.data(), n, slot.data.data());
  slot.seq = s;
  slot.len = static_cast<uint16_t>(n);
  slot.present = true;
  ++buffered_;
  empty_pops_ = 0;
  late_streak_ = 0;
}

void JitterBuffer::recompute_wanted() {
  if (history_count_ == 0) return;
  constexpr int64_t NONE = std::numeric_limits<int64_t>::min();
  std::array<int64_t, 3> top{NONE, NONE, NONE};
  // The LOW_RANK earliest offsets, earliest first.
  std::array<int64_t, LOW_RANK> bottom;
  bottom.fill(std::numeric_limits<int64_t>::max());
  for (std::size_t i = 0; i < history_count_; ++i) {
    const int64_t v = history_[i];
    if (v > top[2]) {
      top[2] = v;
      if (top[2] > top[1]) std::swap(top[2], top[1]);
      if (top[1] > top[0]) std::swap(top[1], top[0]);
    }
    if (v < bottom[LOW_RANK - 1]) {
      std::size_t j = LOW_RANK - 1;
      for (; j > 0 && bottom[j - 1] > v; --j) bottom[j] = bottom[j - 1];
      bottom[j] = v;
    }
  }
  min_offset_ = bottom[0];
  max_offset_ = top[0];
  const std::size_t k = std::min<std::size_t>(history_count_, 3);
  // The depth is measured from the LOW_RANK-th earliest arrival once twice as many are
  // known: a tick that ran late files the packets of its wait early, and taking them for
  // the link's pace would drop a frame now and insert one when they leave the history.
  low_offset_ = history_count_ >= 2 * LOW_RANK ? bottom[LOW_RANK - 1] : bottom[0];
  const int64_t spread = top[k - 1] - min_offset_;
  const int64_t ceiling = late_before_ + late_now_ >= LATE_FOR_HIGH_CEILING ? 25 : 12;
  wanted_ = spread <= 0 ? 2 : static_cast<uint32_t>(std::min(spread + 1, ceiling));
}

void JitterBuffer::adapt_target(uint64_t t) {
  // Arrivals that still ask for this depth hold it: a link whose hiccups come every few
  // seconds would otherwise lose the frame after ten seconds and take it back at the next.
  if (wanted_ >= target_) last_needed_ = t;
  const uint32_t want = std::min(std::max(wanted_, floor_), auto_limit());
  if (want > target_) {
    if (!last_change_ || t - *last_change_ >= RISE_SPACING) {
      ++target_;
      last_change_ = t;
    }
  } else if (want < target_) {
    uint64_t reference = last_change_.value_or(0);
    if (last_late_) reference = std::max(reference, *last_late_);
    if (last_needed_) reference = std::max(reference, *last_needed_);
    if (since(t, reference) >= FALL_QUIET_TICKS) {
      --target_;
      last_change_ = t;
    }
  }
}

void JitterBuffer::track_surplus(uint64_t t) {
  if (t - window_start_ < SURPLUS_WINDOW) return;
  window_start_ = t;
  if (!window_seen_) {  // a window without arrivals says nothing
    previous_window_min_.reset();
    return;
  }
  if (previous_window_min_) {
    const double slope = static_cast<double>(*previous_window_min_ - window_min_) /
                         static_cast<double>(SURPLUS_WINDOW);
    surplus_ += SURPLUS_SMOOTHING * (std::clamp(slope, 0.0, MAX_SURPLUS) - surplus_);
  }
  previous_window_min_ = window_min_;
  window_seen_ = false;
}

// Without a surplus: one drop per 100 ticks at most, a sounding frame only after 200
// ticks of waiting for a quiet one. With one, drops come often enough to keep up.
uint64_t JitterBuffer::drop_spacing(int64_t excess) const {
  if (excess >= SPIKE_EXCESS) return SPIKE_SPACING;
  const uint64_t period = ADJUST_SPACING + OVER_PATIENCE + 1;
  if (surplus_ <= 0.0) return ADJUST_SPACING;
  const auto needed = static_cast<uint64_t>(1.0 / (SURPLUS_MARGIN * surplus_));
  return std::min(ADJUST_SPACING, std::max<uint64_t>(std::min(needed, period) / 2, 1));
}

uint64_t JitterBuffer::drop_patience(int64_t excess) const {
  if (excess >= SPIKE_EXCESS) return 0;
  const uint64_t period = ADJUST_SPACING + OVER_PATIENCE + 1;
  if (surplus_ <= 0.0) return OVER_PATIENCE;
  const auto needed = std::min(static_cast<uint64_t>(1.0 / (SURPLUS_MARGIN * surplus_)), period);
  const uint64_t spacing = drop_spacing(excess);
  return needed > spacing + 1 ? needed - spacing - 1 : 0;
}

JitterPop JitterBuffer::pop() {
  const uint64_t t = ticks_++;
  track_surplus(t);

  if (dirty_) {
    dirty_ = false;
    recompute_wanted();
  }

  if (!anchored_) return {};

  if (playing_ && buffered_ == 0) {
    if (++empty_pops_ >= EMPTY_POPS_BEFORE_GIVING_UP) {
      anchored_ = false;
      playing_ = false;
      empty_pops_ = 0;
      loss_run_ = 0;
      ++counters_.resets;
      return {};
    }
  } else if (!playing_) {
    if (buffered_ < std::max<uint32_t>(target_, 1)) return {};
    playing_ = true;
    last_adjust_ = t;
    over_since_.reset();
  }

  if (mode_.kind == JitterMode::Kind::Auto) adapt_target(t);

  const int64_t depth = static_cast<int64_t>(t + 1) - (low_offset_ + head_);
  const uint64_t since_adjust = since(t, last_adjust_);
  const int64_t target = target_;
  if (depth < target) {
    over_since_.reset();
    if (since_adjust >= ADJUST_SPACING) {
      last_adjust_ = t;
      ++counters_.stretches;
      return {JitterPop::Kind::Conceal, {}};
    }
  } else if (depth > target) {
    if (since_adjust >= drop_spacing(depth - target)) {
      if (!over_since_) over_since_ = t;
      const bool due_present = holds(head_);
      const bool keep =
          due_present &&
          (buffered_ < 2 || (t - *over_since_ <= drop_patience(depth - target) && !quiet_));
      if (!keep) {
        if (due_present) {
          slot_of(head_).present = false;
          --buffered_;
        }
        ++head_;
        ++counters_.skips;
        last_adjust_ = t;
        over_since_.reset();
      }
    }
  } else {
    over_since_.reset();
  }

  const int64_t h = head_++;
  if (holds(h)) {
    Slot& slot = slot_of(h);
    slot.present = false;
    --buffered_;
    ++counters_.played;
    counters_.lost += loss_run_;
    loss_run_ = 0;
    return {JitterPop::Kind::Packet, {slot.data.data(), slot.len}};
  }
  ++counters_.missing;
  if (holds(h + 1)) {
    counters_.lost += loss_run_ + 1;
    loss_run_ = 0;
    const Slot& next = slot_of(h + 1);
    return {JitterPop::Kind::Fec, {next.data.data(), next.len}};
  }
  ++loss_run_;
  return {JitterPop::Kind::Conceal, {}};
}

void JitterBuffer::set_mode(JitterMode mode) {
  if (mode.kind == JitterMode::Kind::Fixed) {
    mode_ = {JitterMode::Kind::Fixed, clamp_fixed(mode.frames)};
    target_ = std::min<uint32_t>(mode_.frames, static_cast<uint32_t>(capacity_ - 1));
    return;
  }
  if (mode_.kind == JitterMode::Kind::Auto) return;
  mode_ = JitterMode::automatic();
  target_ = std::min(std::max<uint32_t>(target_, 2), auto_limit());
  last_change_ = ticks_;
}

void JitterBuffer::set_floor(uint32_t frames) {
  floor_ = std::min(frames, MAX_FLOOR);
}

}  // namespace zarnu::audio::jitter
