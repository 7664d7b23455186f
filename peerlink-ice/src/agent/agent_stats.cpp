// Local and remote candidates, candidate pairs and their statistics.
#include <peerlink/ice/agent.hpp>

#include <algorithm>

#include <peerlink/ice/log.hpp>

#include "agent/internal.hpp"

namespace peerlink::ice {

using log::Level;

// Keeps the agent's lists of local and remote candidates and the pairs built from them, and turns
// them into lookups and statistics. A new candidate is filtered against the configured types,
// checked for duplicates, stored, and then matched with the candidates of the other side, each
// fitting match becoming a pair. Pairs refer to candidates by index, and callers refer to pairs by
// index, so entries are appended or overwritten in place here and not removed one by one. Adding a
// candidate also sets check_now_, which makes the agent's timer run a round of checks without
// waiting for its interval.
std::string_view to_string(PairState state) {
  switch (state) {
    case PairState::Unspecified:
      return "unspecified";
    case PairState::Waiting:
      return "waiting";
    case PairState::InProgress:
      return "in-progress";
    case PairState::Failed:
      return "failed";
    case PairState::Succeeded:
      return "succeeded";
  }
  return "unspecified";
}

// g is the priority from the controlling side and d the one from the controlled side, so both
// peers compute the same number for the same pair. With local 10 and remote 20 on the controlling
// agent, g = 10 and d = 20; the other agent sees local 20 and remote 10 but swaps them back. The
// sum is 4294967295 * 10 + 2 * 20 + 0 on both. The 64-bit operands matter: the product would
// overflow 32 bits.
std::uint64_t CandidatePair::priority() const {
  const std::uint64_t g = controlling ? local_priority : remote_priority;
  const std::uint64_t d = controlling ? remote_priority : local_priority;
  return ((std::uint64_t{1} << 32) - 1) * std::min(g, d) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// The count and the total grow together, so total_rtt divided by responses_received is the mean
// round trip. The sum saturates instead of wrapping.
void CandidatePair::update_rtt(Duration rtt) {
  ++responses_received;
  current_rtt = rtt;
  total_rtt = proto::saturating_sum(total_rtt, rtt);
}

std::string CandidatePair::fmt() const {
  return fmt::format("prio {} (local, prio {}) {} <-> {} (remote, prio {})", priority(),
                     local_priority, local, remote, remote_priority);
}

namespace {

// Same network type, and TCP directions that can meet.
bool can_pair(const Candidate& local, const Candidate& remote) {
  if (local.network_type != remote.network_type) return false;
  switch (local.tcp_type) {
    // An active end opens the connection and a passive end accepts it, so each needs the other;
    // simultaneous open only meets its own kind. UDP candidates fall under Unspecified if they
    // carry no TCP type.
    case TcpType::Active:
      return remote.tcp_type == TcpType::Passive;
    case TcpType::Passive:
      return remote.tcp_type == TcpType::Active;
    case TcpType::SimultaneousOpen:
      return remote.tcp_type == TcpType::SimultaneousOpen;
    case TcpType::Unspecified:
      return remote.tcp_type == TcpType::Unspecified;
  }
  return false;
}

template <class T>
std::string list_text(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += to_string(items[i]);
  }
  return out + "]";
}

bool same_ip(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  return a.is_v4() == b.is_v4() && a == b;
}

}  // namespace

// Finds the peer-reflexive entry that a signaled candidate describes: same network type, TCP type
// and resolved address. The result is an index into remote_candidates_. A candidate that is itself
// peer-reflexive never replaces another.
std::optional<std::size_t> IceAgent::replaceable_prflx(const Candidate& c) const {
  if (c.candidate_type == CandidateType::PeerReflexive) return std::nullopt;
  for (std::size_t i = 0; i < remote_candidates_.size(); ++i) {
    const Candidate& p = remote_candidates_[i];
    if (p.candidate_type == CandidateType::PeerReflexive && p.network_type == c.network_type &&
        p.tcp_type == c.tcp_type && p.resolved_addr == c.resolved_addr) {
      return i;
    }
  }
  return std::nullopt;
}

bool IceAgent::remote_candidates_full() const {
  // Each running mDNS query holds a slot, since its answer may become a candidate. A query still
  // in the map while its resolved candidate is being added counts as well.
  return remote_candidates_.size() + mdns_queries_.size() >= MAX_REMOTE_CANDIDATES;
}

Result<bool> IceAgent::add_local_candidate(Candidate c) {
  // An empty list of network types allows them all.
  if (!allowed_network_types_.empty() &&
      std::find(allowed_network_types_.begin(), allowed_network_types_.end(), c.network_type) ==
          allowed_network_types_.end()) {
    PEERLINK_ICE_LOG(
        Level::Debug, detail::AGENT,
        "Ignoring local candidate with network type {} (not in configured network types: {})",
        to_string(c.network_type), list_text(allowed_network_types_));
    return false;
  }
  if (!allowed_candidate_types_.empty() &&
      std::find(allowed_candidate_types_.begin(), allowed_candidate_types_.end(),
                c.candidate_type) == allowed_candidate_types_.end()) {
    PEERLINK_ICE_LOG(
        Level::Debug, detail::AGENT,
        "Ignoring local candidate with type {} (not in configured candidate types: {})",
        to_string(c.candidate_type), list_text(allowed_candidate_types_));
    return false;
  }
  // Only the published text changes; resolved_addr keeps the real IP. The swap comes before the
  // duplicate search, so the candidate is compared in the form in which it would be stored.
  if (c.candidate_type == CandidateType::Host && c.network_type == NetworkType::Udp4 &&
      mdns_mode_ == MdnsMode::ResolveAndPublish && mdns_address_ &&
      same_ip(*mdns_address_, c.resolved_addr.ip)) {
    PEERLINK_ICE_LOG(Level::Trace, detail::AGENT, "mDNS hides local ip {} with local name {}",
                     c.address, mdns_name_);
    c.address = mdns_name_;
  }
  for (const auto& existing : local_candidates_) {
    if (existing.equal(c)) return false;
  }
  local_candidates_.push_back(std::move(c));
  // c has been moved from, so everything below reads the stored candidate through its index.
  const std::size_t local = local_candidates_.size() - 1;
  for (std::size_t remote = 0; remote < remote_candidates_.size(); ++remote) {
    if (can_pair(local_candidates_[local], remote_candidates_[remote])) add_pair(local, remote);
  }
  check_now_ = true;
  return true;
}

// The result is true once the candidate is handed to add_remote_candidates, even if that finds a
// duplicate. It is false for a refused candidate and also for a .local name whose query has only
// just started.
Result<bool> IceAgent::add_remote_candidate(Candidate c) {
  if (!allowed_network_types_.empty() &&
      std::find(allowed_network_types_.begin(), allowed_network_types_.end(), c.network_type) ==
          allowed_network_types_.end()) {
    PEERLINK_ICE_LOG(
        Level::Debug, detail::AGENT,
        "Ignoring remote candidate with network type {} (not in configured network types: {})",
        to_string(c.network_type), list_text(allowed_network_types_));
    return false;
  }
  // An active TCP end opens connections and does not listen, so there is nothing for this agent to
  // dial.
  if (c.tcp_type == TcpType::Active) {
    PEERLINK_ICE_LOG(Level::Debug, detail::AGENT,
                     "Ignoring remote candidate with tcptype active: {}", c.address);
    return false;
  }
  const bool named = c.candidate_type == CandidateType::Host && c.address.ends_with(".local");
  // A candidate that replaces a peer-reflexive entry leaves the count unchanged and may pass when
  // the list is full. A .local name cannot use this exception because its address is not resolved
  // yet.
  if (remote_candidates_full() && (named || !replaceable_prflx(c))) {
    ignore_over_cap(c.fmt());
    return false;
  }
  if (!named) {
    add_remote_candidates({std::move(c)});
    return true;
  }
  if (mdns_mode_ == MdnsMode::Off) {
    PEERLINK_ICE_LOG(Level::Warn, detail::AGENT,
                     "remote mDNS candidate added, but mDNS is disabled: ({})", c.address);
    return false;
  }
  if (!mdns_) return false;
  // The id ties a later answer to this candidate. The query has to read c.address before c is
  // moved into the map.
  const std::uint64_t id = mdns_->query(c.address);
  mdns_queries_.insert_or_assign(id, std::move(c));
  return false;
}

void IceAgent::add_remote_candidates(std::vector<Candidate> candidates) {
  for (auto& c : candidates) {
    if (c.candidate_type != CandidateType::PeerReflexive) {
      if (auto found = replaceable_prflx(c)) {
        auto prflx = remote_candidates_.begin() + static_cast<std::ptrdiff_t>(*found);
        // The timestamps must survive the replacement. validate_selected_pair measures silence
        // from last_received and falls back to selection_started_at_, so losing it could make a
        // live connection look long silent.
        c.last_sent = prflx->last_sent;
        c.last_received = prflx->last_received;
        PEERLINK_ICE_LOG(Level::Debug, detail::AGENT,
                         "[{}]: signaled candidate {} replaces the peer-reflexive one", role(),
                         c.fmt());
        // Overwriting the same slot keeps the indices held by pairs_, and through them selected_,
        // pointing at the right candidate.
        const auto position = static_cast<std::size_t>(prflx - remote_candidates_.begin());
        *prflx = std::move(c);
        // Pairs cache the remote priority, and the signaled candidate may have another one than
        // the entry it replaces.
        const std::uint32_t priority = remote_candidates_[position].priority();
        for (auto& pair : pairs_) {
          if (pair.remote == position) pair.remote_priority = priority;
        }
        for (std::size_t local = 0; local < local_candidates_.size(); ++local) {
          // add_pair does not look for an existing pair, so this search prevents a second one for
          // the same two candidates.
          const bool paired = std::any_of(
              pairs_.begin(), pairs_.end(),
              [&](const CandidatePair& p) { return p.local == local && p.remote == position; });
          if (!paired && can_pair(local_candidates_[local], remote_candidates_[position])) {
            add_pair(local, position);
          }
        }
        check_now_ = true;
        continue;
      }
    }
    // Duplicates are dropped before the cap is tested, so a repeated candidate is not counted as
    // ignored.
    const bool duplicate = std::any_of(remote_candidates_.begin(), remote_candidates_.end(),
                                       [&](const Candidate& r) { return r.equal(c); });
    if (duplicate) continue;
    // Tested per candidate because one call can fill the list: with one slot left and three new
    // candidates, the first is stored and the other two are ignored.
    if (remote_candidates_full()) {
      ignore_over_cap(c.fmt());
      continue;
    }
    remote_candidates_.push_back(std::move(c));
    const std::size_t remote = remote_candidates_.size() - 1;
    for (std::size_t local = 0; local < local_candidates_.size(); ++local) {
      if (can_pair(local_candidates_[local], remote_candidates_[remote])) add_pair(local, remote);
    }
    check_now_ = true;
  }
}

// Both indices must be valid. The priorities and the role are copied into the pair, so a later
// change to either has to be written to the pairs too, as switch_role does for the role.
void IceAgent::add_pair(std::size_t local, std::size_t remote) {
  CandidatePair pair;
  pair.local = local;
  pair.remote = remote;
  pair.local_priority = local_candidates_[local].priority();
  pair.remote_priority = remote_candidates_[remote].priority();
  pair.controlling = controlling_;
  pairs_.push_back(pair);
}

std::optional<std::size_t> IceAgent::find_pair(std::size_t local, std::size_t remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> IceAgent::get_best_valid_candidate_pair() const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state != PairState::Succeeded) continue;
    // The strict comparison keeps the earliest pair when priorities are equal.
    if (!best || pairs_[i].priority() > pairs_[*best].priority()) best = i;
  }
  return best;
}

// Unlike get_best_valid_candidate_pair, this accepts pairs whose checks have not finished; only
// failed ones are passed over.
std::optional<std::size_t> IceAgent::get_best_available_candidate_pair() const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state == PairState::Failed) continue;
    if (!best || pairs_[i].priority() > pairs_[*best].priority()) best = i;
  }
  return best;
}

std::optional<std::size_t> IceAgent::find_remote_candidate(const SocketAddr& addr) const {
  for (std::size_t i = 0; i < remote_candidates_.size(); ++i) {
    if (remote_candidates_[i].resolved_addr == addr) return i;
  }
  return std::nullopt;
}

std::vector<PairStats> IceAgent::get_candidate_pairs_stats(Instant now) const {
  std::vector<PairStats> stats;
  stats.reserve(pairs_.size());
  for (const auto& p : pairs_) {
    PairStats s;
    // The index lookups hold because pairs_ is cleared whenever one of the candidate lists is.
    s.local_candidate_id = local_candidates_[p.local].id;
    s.remote_candidate_id = remote_candidates_[p.remote].id;
    s.state = p.state;
    s.nominated = p.nominated;
    s.timestamp = s.last_packet_sent_timestamp = s.last_packet_received_timestamp = now;
    s.first_request_timestamp = s.last_request_timestamp = s.last_response_timestamp = now;
    s.first_request_received_timestamp = s.last_request_received_timestamp = now;
    s.first_response_timestamp = s.consent_request_received_timestamp = now;
    s.consent_expired_timestamp = now;
    s.total_round_trip_time = p.total_rtt.as_secs_f64();
    s.current_round_trip_time = p.current_rtt.as_secs_f64();
    s.requests_sent = p.requests_sent;
    s.requests_received = p.requests_received;
    s.responses_sent = p.responses_sent;
    s.responses_received = p.responses_received;
    s.consent_requests_sent = p.consent_requests_sent;
    stats.push_back(std::move(s));
  }
  return stats;
}

}  // namespace peerlink::ice
