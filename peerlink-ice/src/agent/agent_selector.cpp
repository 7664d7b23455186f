// The controlling and the controlled selector: check passes, nomination, and each role's
// reaction to authenticated requests and success responses.
#include <peerlink/ice/agent.hpp>

#include <peerlink/ice/log.hpp>
#include <peerlink/proto/stun_attributes.hpp>

#include "agent/internal.hpp"

namespace peerlink::ice {

using log::Level;
namespace stun = proto::stun;

// Tells whether a candidate has waited long enough to be nominated. Each type has its own wait,
// which gives better paths time to succeed first. Callers ask for both ends of a pair, so the
// longer of the two waits decides.
bool IceAgent::is_nominatable(Instant now, const Candidate& c) const {
  Duration wait;
  switch (c.candidate_type) {
    case CandidateType::Host:
      wait = host_acceptance_wait_;
      break;
    case CandidateType::ServerReflexive:
      wait = srflx_acceptance_wait_;
      break;
    case CandidateType::PeerReflexive:
      wait = prflx_acceptance_wait_;
      break;
    case CandidateType::Relay:
      wait = relay_acceptance_wait_;
      break;
    case CandidateType::Unspecified:
      PEERLINK_ICE_LOG(Level::Error, detail::SELECTOR, "is_nominatable invalid candidate type {}",
                       to_string(c.candidate_type));
      return false;
  }
  const Duration elapsed = proto::saturating_since(now, selection_started_at_);
  // The wait must be exceeded, not just reached: with a wait of 500 ms, an elapsed 500 ms is too
  // early and 501 ms is enough.
  if (elapsed > wait) return true;
  if (c.candidate_type != CandidateType::Relay || elapsed <= EARLY_RELAY_WAIT) return false;
  // Early relay nomination: every direct pair has failed.
  for (const auto& pair : pairs_) {
    // A pair is direct when neither end is a relay. A single direct pair that has not failed
    // blocks the early relay choice; with no direct pairs at all, the loop finds no objection.
    const bool direct = local_candidates_[pair.local].candidate_type != CandidateType::Relay &&
                        remote_candidates_[pair.remote].candidate_type != CandidateType::Relay;
    if (direct && pair.state != PairState::Failed) return false;
  }
  return true;
}

// Sends a check with USE-CANDIDATE for the pair in nominated_, which must be set beforehand. The
// pair becomes selected when the answer reaches handle_success_response, not here.
void IceAgent::nominate_pair(Instant now) {
  if (!remote_credentials_) {
    PEERLINK_ICE_LOG(Level::Error, detail::SELECTOR, "ufrag_pwd.remote_credentials is none");
    return;
  }
  if (!nominated_) return;
  const CandidatePair& pair = pairs_[*nominated_];
  stun::TransactionId id{};
  Result<void> built = provider_->fill_random(id);
  stun::Message request(stun::MessageType{stun::method::BINDING, stun::MessageClass::Request}, id);
  const detail::SecretKey key(remote_credentials_->second.expose());
  if (built) {
    built = stun::add_text(request, stun::attr::USERNAME,
                           remote_credentials_->first + ":" + local_.ufrag);
  }
  if (built) built = stun::add_flag(request, stun::attr::USE_CANDIDATE);
  // The role is written out as controlling because each caller reaches this method from its
  // controlling branch.
  if (built) built = stun::add_u64(request, stun::attr::ICE_CONTROLLING, tiebreaker_);
  if (built) built = stun::add_u32(request, stun::attr::PRIORITY, pair.local_priority);
  if (built) built = request.add_message_integrity(key.bytes(), *provider_);
  if (built) built = request.add_fingerprint();
  if (!built) {
    PEERLINK_ICE_LOG(Level::Error, detail::SELECTOR, "{}", built.error().message());
    return;
  }
  PEERLINK_ICE_LOG(Level::Trace, detail::SELECTOR,
                   "ping STUN (nominate candidate pair from {} to {}",
                   local_candidates_[pair.local].fmt(), remote_candidates_[pair.remote].fmt());
  send_binding_request(now, request, pair.local, pair.remote);
}

// One pass of the checks. A controlling agent moves through stages: keep the selected pair alive,
// else repeat an unanswered nomination, else nominate the best valid pair, else check the pairs.
// The order matters, as an earlier stage makes the later ones needless.
void IceAgent::contact_candidates(Instant now) {
  if (controlling_) {
    if (lite_) PEERLINK_ICE_LOG(Level::Trace, detail::SELECTOR, "now falling back to full agent");
    if (selected_) {
      // The keepalive depends on the validation result, so a selected pair that did not pass is
      // not pinged from here.
      if (validate_selected_pair(now)) check_keepalive(now);
      return;
    }
    if (nominated_) {
      // A nomination can be lost on the way, so it is sent again on each pass until a pair is
      // selected.
      nominate_pair(now);
      return;
    }
    if (auto best = get_best_valid_candidate_pair()) {
      const CandidatePair& p = pairs_[*best];
      const Candidate& l = local_candidates_[p.local];
      const Candidate& r = remote_candidates_[p.remote];
      if (is_nominatable(now, l) && is_nominatable(now, r)) {
        PEERLINK_ICE_LOG(Level::Trace, detail::SELECTOR,
                         "Nominatable pair found, nominating ({}, {})", l.fmt(), r.fmt());
        pairs_[*best].nominated = true;
        nominated_ = *best;
        nominate_pair(now);
        return;
      }
    }
    // Also reached when a valid pair exists but its waits are not over, so other pairs can still
    // prove themselves meanwhile.
    ping_all_candidates(now);
    return;
  }
  // A controlled lite agent leaves checking to its peer, so this pass neither pings the pairs nor
  // sends keepalives.
  if (lite_) {
    validate_selected_pair(now);
    return;
  }
  if (selected_) {
    if (validate_selected_pair(now)) check_keepalive(now);
    return;
  }
  ping_all_candidates(now);
}

// Expects an authenticated request and valid indices. The controlling side answers and may
// nominate; the controlled side answers and then checks the same pair in return, or selects it if
// it is nominated and already proven.
void IceAgent::handle_binding_request(Instant now, const stun::Message& request, std::size_t local,
                                      std::size_t remote) {
  if (controlling_) {
    send_binding_success(now, request, local, remote);
    PEERLINK_ICE_LOG(Level::Trace, detail::SELECTOR, "controllingSelector: sendBindingSuccess");
    auto pair = find_pair(local, remote);
    if (!pair) {
      PEERLINK_ICE_LOG(Level::Trace, detail::SELECTOR, "controllingSelector: addPair");
      add_pair(local, remote);
      if (auto added = find_pair(local, remote)) ++pairs_[*added].requests_received;
      return;
    }
    CandidatePair& p = pairs_[*pair];
    ++p.requests_received;
    PEERLINK_ICE_LOG(Level::Trace, detail::SELECTOR,
                     "controllingSelector: after findPair {}, p.state: {}, {}", p.fmt(),
                     to_string(p.state), !nominated_.has_value());
    // Nominating from here needs a pair that our own check has proven, and no nomination or
    // selection made before.
    if (p.state != PairState::Succeeded || nominated_ || selected_) return;
    auto best = get_best_available_candidate_pair();
    if (!best) {
      PEERLINK_ICE_LOG(Level::Trace, detail::SELECTOR, "No best pair available");
      return;
    }
    PEERLINK_ICE_LOG(Level::Trace, detail::SELECTOR,
                     "controllingSelector: getBestAvailableCandidatePair {}", pairs_[*best].fmt());
    const Candidate& l = local_candidates_[local];
    const Candidate& r = remote_candidates_[remote];
    // The request speaks for its own pair alone, so nothing is nominated when another pair ranks
    // higher.
    if (*best == *pair && is_nominatable(now, l) && is_nominatable(now, r)) {
      PEERLINK_ICE_LOG(Level::Trace, detail::SELECTOR,
                       "The candidate ({}, {}) is the best candidate available, marking it as "
                       "nominated",
                       l.fmt(), r.fmt());
      nominated_ = *pair;
      nominate_pair(now);
    }
    return;
  }

  auto pair = find_pair(local, remote);
  if (!pair) {
    // The pair is added before the answer goes out, so that send_binding_success can find it and
    // count the response.
    add_pair(local, remote);
    pair = find_pair(local, remote);
    if (!pair) return;
  }
  ++pairs_[*pair].requests_received;
  if (request.contains(stun::attr::USE_CANDIDATE)) {
    // Every check is answered (RFC 8445 section 7.3.1.4); the controlling agent chooses the
    // path, so its latest nomination is the selection. A pair our own check has not proven
    // yet is selected when it succeeds.
    send_binding_success(now, request, local, remote);
    if (pairs_[*pair].state == PairState::Succeeded) {
      // The controlling peer may repeat its nomination. Selecting is skipped when the pair is
      // already the selected one.
      if (selected_ != *pair) set_selected_pair(now, *pair);
    } else {
      // The mark outlives this call. When the check sent next succeeds, handle_success_response
      // sees it and selects the pair if none is selected yet.
      pairs_[*pair].nominated = true;
      ping_candidate(now, local, remote);
    }
    return;
  }
  send_binding_success(now, request, local, remote);
  ping_candidate(now, local, remote);
}

// Returns true when the response matched a pending request of ours, even if no pair is found.
// handle_inbound takes that as proof of life and calls heard_from.
bool IceAgent::handle_success_response(Instant now, const stun::Message& response,
                                       std::size_t local, std::size_t remote,
                                       const SocketAddr& peer) {
  auto pending = match_transaction(now, response, peer);
  if (!pending) return false;
  PEERLINK_ICE_LOG(Level::Trace, detail::SELECTOR, "inbound STUN (SuccessResponse) from {} to {}",
                   peer.to_string(), local_candidates_[local].fmt());
  auto pair = find_pair(local, remote);
  if (!pair) {
    PEERLINK_ICE_LOG(Level::Error, detail::SELECTOR,
                     "Success response from invalid candidate pair");
    return true;
  }
  CandidatePair& p = pairs_[*pair];
  p.state = PairState::Succeeded;
  // Measured from the stored send time: a request sent at 100 ms and answered at 140 ms gives 40
  // ms.
  const Duration rtt = proto::saturating_since(now, pending->sent_at);
  p.update_rtt(rtt);

  if (!controlling_) {
    PEERLINK_ICE_LOG(Level::Trace, detail::SELECTOR,
                     "Found valid candidate pair: {} (local_addr {} <-> remote_addr {}), rtt: {}ms",
                     p.fmt(), local_candidates_[local].address, remote_candidates_[remote].address,
                     rtt.as_millis());
    // The peer nominated it before our check proved it.
    if (p.nominated && !selected_) set_selected_pair(now, *pair);
    return true;
  }
  PEERLINK_ICE_LOG(
      Level::Trace, detail::SELECTOR,
      "Found valid candidate pair: {} (local_addr {} <-> remote_addr {}), p.state: {}, "
      "isUseCandidate: {}, {}, rtt: {}ms",
      p.fmt(), local_candidates_[local].address, remote_candidates_[remote].address,
      to_string(p.state), pending->is_use_candidate, !selected_.has_value(), rtt.as_millis());
  // The flag comes from the stored request and marks this as the answer to a nomination. If
  // several nominations are answered, the first one decides.
  if (pending->is_use_candidate) {
    if (!selected_) set_selected_pair(now, *pair);
    return true;
  }
  if (selected_ || nominated_) return true;
  // The best valid pair need not be the one just answered. Nominating here saves waiting for the
  // next pass of contact_candidates.
  if (auto best = get_best_valid_candidate_pair()) {
    const CandidatePair& b = pairs_[*best];
    if (is_nominatable(now, local_candidates_[b.local]) &&
        is_nominatable(now, remote_candidates_[b.remote])) {
      pairs_[*best].nominated = true;
      nominated_ = *best;
      nominate_pair(now);
    }
  }
  return true;
}

// Checks the pairs that are still undecided. Waiting pairs move to InProgress, while succeeded and
// failed ones are left alone.
void IceAgent::ping_all_candidates(Instant now) {
  if (pairs_.empty()) {
    PEERLINK_ICE_LOG(Level::Warn, detail::AGENT,
                     "[{}]: pingAllCandidates called with no candidate pairs. Connection is not "
                     "possible yet.",
                     role());
    return;
  }
  std::vector<std::pair<std::size_t, std::size_t>> to_ping;
  for (auto& p : pairs_) {
    if (p.state == PairState::Waiting) p.state = PairState::InProgress;
    if (p.state != PairState::InProgress) continue;
    // The count is tested before it is raised. With a limit of 7 and a count starting at 0, eight
    // passes send a check and the ninth marks the pair as failed.
    if (p.binding_request_count > binding_request_limit_) {
      PEERLINK_ICE_LOG(Level::Trace, detail::AGENT,
                       "[{}]: max requests reached for pair {} (local_addr {} <-> remote_addr {}), "
                       "marking it as failed",
                       role(), p.fmt(), local_candidates_[p.local].address,
                       remote_candidates_[p.remote].address);
      p.state = PairState::Failed;
    } else {
      ++p.binding_request_count;
      to_ping.emplace_back(p.local, p.remote);
    }
  }
  if (to_ping.empty()) return;
  PEERLINK_ICE_LOG(Level::Trace, detail::AGENT, "[{}]: pinging all {} candidates", role(),
                   to_ping.size());
  // Sending waits until the loop over pairs_ is done, because each ping looks up its pair again
  // and changes its counters.
  for (const auto& [local, remote] : to_ping) ping_candidate(now, local, remote);
}

// Keeps the selected pair proven with full binding requests, whose answers refresh last_received
// through heard_from. A zero period turns this off, also while disconnected. With a period of 2 s
// and the last keepalive at 10 s, a pass at 11 s sends nothing and one at 12 s does.
void IceAgent::check_keepalive(Instant now) {
  if (!selected_ || keepalive_period_.is_zero()) return;
  // A silent path is asked on every pass, so that its return is seen within one pass
  // rather than one keepalive period.
  if (connection_state_ != IceConnectionState::Disconnected &&
      proto::saturating_since(now, last_keepalive_at_) < keepalive_period_)
    return;
  last_keepalive_at_ = now;
  CandidatePair& p = pairs_[*selected_];
  ++p.consent_requests_sent;
  ping_candidate(now, p.local, p.remote);
}

}  // namespace peerlink::ice
