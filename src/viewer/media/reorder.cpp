/*
 * Widens 16-bit sequence numbers to 64 bits, so that order and gaps are plain comparisons, and
 * keeps early packets in a map sorted by that number. The next number due splits the cases in
 * push: below it is late, equal is released with the run behind it, above it waits. Giving up a
 * gap moves the next number to the first waiting packet, so a packet from that gap that still
 * comes is late.
 */
#include "viewer/media/reorder.hpp"

namespace zarnu::viewer::media {

namespace {

constexpr std::uint64_t CYCLE = 65'536;

std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

std::uint64_t ReorderBuffer::expected() const {
  if (!first_ || !highest_) return 0;
  return *highest_ - *first_ + 1;
}

// The 64-bit number nearest the packet pushed last; the first packet lands in the second
// cycle, so a step backwards from it stays above zero.
std::uint64_t ReorderBuffer::unwrap(std::uint16_t sequence) {
  std::uint64_t c = 0;
  if (!last_) {
    c = sequence + CYCLE;
  } else {
    // With 131071 last and sequence 0, e is 65536 and n is 131072; n is only 1 away, so the new
    // cycle wins. A tie keeps e.
    const std::uint64_t l = *last_;
    const std::uint64_t e = (l & ~(CYCLE - 1)) + sequence;
    const std::uint64_t n = e + CYCLE;
    const std::uint64_t p = e >= CYCLE ? e - CYCLE : 0;
    const std::uint64_t de = distance(l, e);
    const std::uint64_t dn = distance(l, n);
    const std::uint64_t dp = distance(l, p);
    if (dp < de && dp < dn)
      c = p;
    else if (dn < de)
      c = n;
    else
      c = e;
  }
  last_ = c;
  if (!first_) first_ = c;
  highest_ = highest_ ? std::max(*highest_, c) : c;
  return c;
}

void ReorderBuffer::release_run(std::vector<Packet>& out) {
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first == *next_;) {
    out.push_back(std::move(it->second.second));
    it = waiting_.erase(it);
    ++*next_;
  }
}

std::vector<ReorderBuffer::Packet> ReorderBuffer::push(std::uint16_t sequence, Packet packet,
                                                       Instant arrival) {
  const std::uint64_t c = unwrap(sequence);
  std::vector<Packet> out;
  if (!next_) {
    next_ = c + 1;
    out.push_back(std::move(packet));
    return out;
  }
  // Duplicates count as late too, whether already released or still waiting.
  if (c < *next_ || waiting_.contains(c)) {
    ++late_;
    return out;
  }
  if (c > *next_) {
    waiting_.emplace(c, std::pair{arrival, std::move(packet)});
    if (waiting_.size() >= MAX_WAITING) return flush();
    return out;
  }
  // Counts each packet that arrives in its turn while others wait, even if the gap is not yet
  // closed: with 10 due and 13 waiting, 10, 11 and 12 count three.
  if (!waiting_.empty()) ++recovered_;
  next_ = c + 1;
  out.push_back(std::move(packet));
  release_run(out);
  return out;
}

std::vector<ReorderBuffer::Packet> ReorderBuffer::flush() {
  std::vector<Packet> out;
  if (waiting_.empty()) return out;
  const std::uint64_t k = waiting_.begin()->first;
  ++flushes_;
  // With 10 due and 13, 14, 16 waiting, three are lost, 13 and 14 go out and 16 waits behind its
  // own gap.
  if (next_ && k > *next_) lost_ += k - *next_;
  next_ = k;
  release_run(out);
  return out;
}

// The earliest arrival; on equal instants the smaller number (the map's order).
std::map<std::uint64_t, std::pair<Instant, ReorderBuffer::Packet>>::const_iterator
ReorderBuffer::oldest() const {
  auto best = waiting_.begin();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
    if (it->second.first < best->second.first) best = it;
  return best;
}

std::vector<ReorderBuffer::Packet> ReorderBuffer::pop_expired(Instant now) {
  std::vector<Packet> out;
  // The oldest arrival may sit behind a later gap, so gaps in front of it are given up first, even
  // if their packets are fresh. Each flush releases at least one packet, so the loop ends.
  while (!waiting_.empty()) {
    if (oldest()->second.first + hold_ > now) break;
    auto released = flush();
    for (auto& p : released) out.push_back(std::move(p));
  }
  return out;
}

std::optional<Instant> ReorderBuffer::deadline() const {
  if (waiting_.empty()) return std::nullopt;
  return oldest()->second.first + hold_;
}

}  // namespace zarnu::viewer::media
