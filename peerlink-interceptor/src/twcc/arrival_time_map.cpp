#include <peerlink/interceptor/twcc/arrival_time_map.hpp>

#include <algorithm>

namespace peerlink::interceptor::twcc::arrival_time_map {

void ArrivalTimeMap::add_packet(std::int64_t seq, std::int64_t arrival_us) {
  if (slots_.empty()) {
    reallocate(MIN_CAPACITY);
    begin_ = seq;
    end_ = seq + 1;
    slot(seq) = arrival_us;
    return;
  }
  if (seq >= begin_ && seq < end_) {
    slot(seq) = arrival_us;
    return;
  }
  if (seq < begin_) {
    const std::int64_t size = end_ - seq;
    if (size > MAX_WINDOW) return;
    adjust_to_size(size);
    slot(seq) = arrival_us;
    for (std::int64_t s = seq + 1; s < begin_; ++s) slot(s) = -1;
    begin_ = seq;
    return;
  }
  if (seq + 1 >= end_ + MAX_WINDOW) {
    begin_ = seq;
    end_ = seq + 1;
    std::fill(slots_.begin(), slots_.end(), -1);
    slot(seq) = arrival_us;
    return;
  }
  if (begin_ < seq - (MAX_WINDOW - 1)) begin_ = seq - (MAX_WINDOW - 1);
  const std::int64_t old_end = std::max(end_, begin_);
  adjust_to_size(seq + 1 - begin_);
  for (std::int64_t s = old_end; s < seq; ++s) slot(s) = -1;
  end_ = seq + 1;
  slot(seq) = arrival_us;
}

bool ArrivalTimeMap::has_received(std::int64_t seq) const {
  return seq >= begin_ && seq < end_ && slot(seq) != -1;
}

void ArrivalTimeMap::remove_old_packets(std::int64_t seq, std::int64_t time_limit_us) {
  if (slots_.empty()) return;
  const std::int64_t check_to = std::min(seq, end_);
  while (begin_ < check_to && slot(begin_) <= time_limit_us) ++begin_;
  adjust_to_size(end_ - begin_);
}

std::optional<std::pair<std::int64_t, std::int64_t>> ArrivalTimeMap::find_next_received(
    std::int64_t seq) const {
  for (std::int64_t s = std::max(seq, begin_); s < end_; ++s) {
    if (slot(s) != -1) return std::pair{s, slot(s)};
  }
  return std::nullopt;
}

std::int64_t ArrivalTimeMap::clamp(std::int64_t seq) const {
  return std::clamp(seq, begin_, end_);
}

void ArrivalTimeMap::adjust_to_size(std::int64_t size) {
  std::size_t capacity = slots_.size();
  if (static_cast<std::int64_t>(capacity) < size) {
    while (static_cast<std::int64_t>(capacity) < size) capacity *= 2;
  }
  const auto floor = std::max<std::int64_t>(size, MIN_CAPACITY);
  if (static_cast<std::int64_t>(capacity) > std::max(4 * size, MIN_CAPACITY)) {
    std::size_t smaller = capacity / 2;
    while (static_cast<std::int64_t>(smaller) >= 2 * floor) smaller /= 2;
    capacity = smaller;
  }
  if (capacity != slots_.size()) reallocate(capacity);
}

void ArrivalTimeMap::reallocate(std::size_t capacity) {
  std::vector<std::int64_t> fresh(capacity, -1);
  if (!slots_.empty()) {
    for (std::int64_t s = begin_; s < end_; ++s) {
      fresh[static_cast<std::size_t>(s) & (capacity - 1)] = slot(s);
    }
  }
  slots_ = std::move(fresh);
}

}  // namespace peerlink::interceptor::twcc::arrival_time_map
