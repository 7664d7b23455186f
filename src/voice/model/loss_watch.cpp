/*
 * Decides whether more than half of the measured links are losing incoming packets at the same
 * time. A sample extends one user's ring of running counters, and then the rings of all users are
 * judged together by the difference between their newest and oldest points. Trouble must last for
 * START_AFTER before it is reported, but it ends at the first sample that no longer shows it.
 */
#include "voice/model/loss_watch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarnu::voice::model {

IncomingLossWatch::Change IncomingLossWatch::sample(UserId user, std::uint64_t received,
                                                    std::uint64_t missing, Instant now) {
  auto& ring = rings_[user];
  if (!ring.empty() && (received < ring.back().received || missing < ring.back().missing))
    ring.clear();  // the counters restarted
  // The front goes only once the second point is itself 30 s old, so the front stays a base for a
  // full window. With points at 0, 10, 31 and 41 s, the last push drops 0 and keeps 10.
  ring.push_back({now, received, missing});
  while (ring.size() > 1 && now - ring[1].at >= WINDOW) ring.pop_front();

  std::erase_if(rings_, [&](const auto& entry) {
    return entry.second.empty() || now - entry.second.back().at > FORGET_AFTER;
  });

  // The lower bar while active keeps loss hovering around 5% from switching the state back and
  // forth.
  const double threshold = active_ ? 0.02 : 0.05;
  std::uint64_t lossy = 0;
  std::uint64_t counted = 0;
  double worst = 0.0;
  for (const auto& [id, points] : rings_) {
    if (now - points.front().at < WINDOW) continue;
    const std::uint64_t lost = points.back().missing > points.front().missing
                                   ? points.back().missing - points.front().missing
                                   : 0;
    const std::uint64_t got = points.back().received > points.front().received
                                  ? points.back().received - points.front().received
                                  : 0;
    const std::uint64_t total = got + lost;
    // This also keeps a zero total out of the division below.
    if (total < MIN_PACKETS) continue;
    const double loss = static_cast<double>(lost) / static_cast<double>(total);
    ++counted;
    if (loss >= threshold) ++lossy;
    worst = std::max(worst, loss);
  }

  const auto end = [&] {
    candidate_start_.reset();
    if (!active_) return Change::Unchanged;
    active_ = false;
    return Change::Ended;
  };
  if (counted <= 1) return end();
  const auto store = [&] {
    status_.lossy = lossy;
    status_.counted = counted;
    const double percent = std::round(100.0 * worst);
    status_.worst_percent =
        percent >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
            ? std::numeric_limits<std::uint32_t>::max()
            : static_cast<std::uint32_t>(percent);
  };
  if (!active_) {
    // Exactly half is not enough: 2 lossy of 4 resets the wait, 3 of 4 lets it run.
    if (2 * lossy <= counted) {
      candidate_start_.reset();
      return Change::Unchanged;
    }
    if (!candidate_start_) candidate_start_ = now;
    if (now - *candidate_start_ < START_AFTER) return Change::Unchanged;
    active_ = true;
    store();
    return Change::Started;
  }
  if (2 * lossy <= counted) return end();
  // The numbers are refreshed while the result stays Unchanged, so a reader must poll status() to
  // see them move.
  store();
  return Change::Unchanged;
}

}  // namespace zarnu::voice::model
