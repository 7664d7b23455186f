// Arrival times of a sliding window of unwrapped transport-wide numbers, on a ring
// indexed by the number itself; never more than 32,768 numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace peerlink::interceptor::twcc::arrival_time_map {

class ArrivalTimeMap {
 public:
  static constexpr std::int64_t MAX_WINDOW = 32768;
  static constexpr std::int64_t MIN_CAPACITY = 128;

  void add_packet(std::int64_t seq, std::int64_t arrival_us);
  bool has_received(std::int64_t seq) const;
  // Drops the front numbers below min(seq, end) that arrived at or before time_limit.
  void remove_old_packets(std::int64_t seq, std::int64_t time_limit_us);
  std::optional<std::pair<std::int64_t, std::int64_t>> find_next_received(std::int64_t seq) const;
  std::int64_t clamp(std::int64_t seq) const;

  std::int64_t begin_seq() const { return begin_; }
  std::int64_t end_seq() const { return end_; }
  std::size_t capacity() const { return slots_.size(); }

 private:
  std::int64_t& slot(std::int64_t seq) {
    return slots_[static_cast<std::size_t>(seq) & (slots_.size() - 1)];
  }
  std::int64_t slot(std::int64_t seq) const {
    return slots_[static_cast<std::size_t>(seq) & (slots_.size() - 1)];
  }
  void adjust_to_size(std::int64_t size);
  void reallocate(std::size_t capacity);

  std::vector<std::int64_t> slots_;
  std::int64_t begin_ = 0;
  std::int64_t end_ = 0;
};

}  // namespace peerlink::interceptor::twcc::arrival_time_map
