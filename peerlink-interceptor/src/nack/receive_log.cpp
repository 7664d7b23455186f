#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/nack/receive_log.hpp>

#include <algorithm>

namespace peerlink::interceptor::nack::receive_log {

ReceiveLog::ReceiveLog(std::uint16_t size)
    : words_(size / 64, 0), size_(size), mask_(static_cast<std::uint16_t>(size - 1)) {}

// Moves complete_through on while the next number is marked, up to newest and at most
// limit steps.
void ReceiveLog::advance_complete(std::uint32_t limit) {
  for (std::uint32_t i = 0; i < limit && complete_through_ != newest_; ++i) {
    const auto next = static_cast<std::uint16_t>(complete_through_ + 1);
    if (!marked(next)) break;
    complete_through_ = next;
  }
}

void ReceiveLog::add(std::uint16_t seq) {
  if (!started_) {
    set(seq, true);
    newest_ = complete_through_ = seq;
    started_ = true;
    return;
  }
  if (seq == newest_) return;
  if (!seq_after(seq, newest_)) {
    if (seq == static_cast<std::uint16_t>(complete_through_ + 1)) {
      complete_through_ = seq;
      advance_complete(65536);
    }
    set(seq, true);
    return;
  }
  // Unmark the numbers jumped over; past a whole window every bit goes.
  if (static_cast<std::uint16_t>(seq - newest_ - 1) >= size_) {
    std::fill(words_.begin(), words_.end(), 0);
  } else {
    for (auto s = static_cast<std::uint16_t>(newest_ + 1); s != seq; ++s) set(s, false);
  }
  newest_ = seq;
  if (seq == static_cast<std::uint16_t>(complete_through_ + 1)) {
    complete_through_ = seq;
  } else if (static_cast<std::uint16_t>(seq - complete_through_) > size_) {
    complete_through_ = static_cast<std::uint16_t>(seq - size_);
    advance_complete(size_);
  }
  set(seq, true);
}

void ReceiveLog::missing(std::uint16_t skip_last, std::vector<std::uint16_t>& out) const {
  out.clear();
  const auto until = static_cast<std::uint16_t>(newest_ - skip_last);
  if (!seq_after(until, complete_through_)) return;
  for (auto s = static_cast<std::uint16_t>(complete_through_ + 1);; ++s) {
    if (!marked(s)) out.push_back(s);
    if (s == until) break;
  }
}

}  // namespace peerlink::interceptor::nack::receive_log
