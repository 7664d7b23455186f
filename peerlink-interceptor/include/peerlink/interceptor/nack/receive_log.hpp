// Which sequence numbers of one remote stream arrived, over a window of log_size numbers.
#pragma once

#include <cstdint>
#include <vector>

namespace peerlink::interceptor::nack::receive_log {

class ReceiveLog {
 public:
  // size: a power of two and a multiple of 64; see usable_size.
  explicit ReceiveLog(std::uint16_t size);
  static bool usable_size(std::uint16_t size) {
    return size >= 64 && size % 64 == 0 && (size & (size - 1)) == 0;
  }

  void add(std::uint16_t seq);
  // The numbers after complete_through up to newest - skip_last that have not arrived.
  void missing(std::uint16_t skip_last, std::vector<std::uint16_t>& out) const;

  std::uint16_t newest() const { return newest_; }
  std::uint16_t complete_through() const { return complete_through_; }
  bool started() const { return started_; }

 private:
  bool marked(std::uint16_t seq) const {
    const std::uint16_t i = seq & mask_;
    return (words_[i / 64] >> (i % 64)) & 1;
  }
  void set(std::uint16_t seq, bool on) {
    const std::uint16_t i = seq & mask_;
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (on)
      words_[i / 64] |= bit;
    else
      words_[i / 64] &= ~bit;
  }
  void advance_complete(std::uint32_t limit);

  std::vector<std::uint64_t> words_;
  std::uint16_t size_;
  std::uint16_t mask_;
  std::uint16_t newest_ = 0;
  std::uint16_t complete_through_ = 0;
  bool started_ = false;
};

}  // namespace peerlink::interceptor::nack::receive_log
