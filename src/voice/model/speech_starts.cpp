/*
 * Finds friends whose speech starts tend to follow someone else's by 200 to 1000 ms. Starts are
 * pushed in time order into a ring covering 30 s, and judge_echo counts for each friend in it how
 * many starts had such a predecessor. The named map outlives the ring and carries the blame from
 * one judgement to the next.
 */
#include "voice/model/speech_starts.hpp"

#include <algorithm>
#include <set>

namespace zarnu::voice::model {

void SpeechStarts::expire(Instant now) {
  while (!ring_.empty() && now - ring_.front().at > KEPT) ring_.pop_front();
}

void SpeechStarts::push(std::optional<UserId> who, Instant now) {
  expire(now);
  ring_.push_back({now, who});
}

void SpeechStarts::clear() {
  ring_.clear();
  named_.clear();
}

std::vector<SpeechStarts::Verdict> SpeechStarts::judge_echo(Instant now) {
  expire(now);
  // A named friend with no start left in the ring is not judged and so stays named.
  std::set<UserId> friends;
  for (const auto& start : ring_)
    if (start.who) friends.insert(*start.who);

  std::vector<Verdict> verdicts;
  for (const UserId f : friends) {
    std::uint64_t echoed = 0;
    std::uint64_t plain = 0;
    std::set<std::optional<UserId>> preceding;
    std::uint64_t others = 0;
    std::set<std::optional<UserId>> distinct_others;
    for (std::size_t i = 0; i < ring_.size(); ++i) {
      const Start& s = ring_[i];
      if (s.who != f) {
        ++others;
        distinct_others.insert(s.who);
        continue;
      }
      bool found = false;
      for (std::size_t j = i; j-- > 0;) {
        const Start& e = ring_[j];
        const auto gap = s.at - e.at;
        // The scan runs from newer to older starts, so the gaps only grow and nothing further back
        // can fit.
        if (gap > ECHO_MAX) break;
        // A friend already named doesn't count as a cause, since that start may itself be echo.
        if (e.who == f || (e.who && named_.contains(*e.who))) continue;
        if (gap < ECHO_MIN) continue;
        found = true;
        preceding.insert(e.who);
        break;
      }
      found ? ++echoed : ++plain;
    }
    const double share = echoed + plain == 0
                             ? 0.0
                             : static_cast<double>(echoed) / static_cast<double>(echoed + plain);
    if (const auto it = named_.find(f); it != named_.end()) {
      if (share < 0.5 && now - it->second >= CLEAR_AFTER) {
        named_.erase(it);
        verdicts.push_back({f, false});
      }
      continue;
    }
    const std::size_t need_speakers = std::min<std::size_t>(distinct_others.size(), 2);
    // 5 echoed and 1 plain just reach 5/6; 5 and 2 do not. Two different preceding speakers are
    // needed, or one if only one other party spoke.
    if (echoed >= 5 && share >= 5.0 / 6.0 && others >= 5 && preceding.size() >= need_speakers) {
      named_[f] = now;
      verdicts.push_back({f, true});
    }
  }
  return verdicts;
}

}  // namespace zarnu::voice::model
