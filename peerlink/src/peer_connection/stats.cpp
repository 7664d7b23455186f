#include <peerlink/peer_connection/stats.hpp>

namespace peerlink::peer_connection {
namespace {

StatsPairState pair_state(ice::PairState s) {
  switch (s) {
    case ice::PairState::Waiting:
      return StatsPairState::Waiting;
    case ice::PairState::InProgress:
      return StatsPairState::InProgress;
    case ice::PairState::Failed:
      return StatsPairState::Failed;
    case ice::PairState::Succeeded:
      return StatsPairState::Succeeded;
    case ice::PairState::Unspecified:
      break;
  }
  return StatsPairState::Unspecified;
}

CandidateStats candidate_stats(const ice::Candidate& c, bool local) {
  CandidateStats s;
  s.local = local;
  if (!c.address.empty()) s.address = c.address;
  s.port = c.port;
  s.candidate_type = c.candidate_type;
  if (c.related_address) {
    s.related_address = c.related_address->address;
    s.related_port = c.related_address->port;
  }
  return s;
}

}  // namespace

const CandidatePairStats* StatsReport::nominated_pair() const {
  for (const auto& id : ids) {
    const auto* p = std::get_if<CandidatePairStats>(&entries.at(id));
    if (p && p->nominated) return p;
  }
  return nullptr;
}

StatsReport ice_stats(const ice::IceAgent& agent, proto::Instant now) {
  StatsReport r;
  std::optional<std::pair<std::string, std::string>> selected;
  if (auto i = agent.selected(); i && *i < agent.pairs().size()) {
    const auto& p = agent.pairs()[*i];
    selected = {agent.local_candidates()[p.local].id, agent.remote_candidates()[p.remote].id};
  }
  for (const auto& p : agent.get_candidate_pairs_stats(now)) {
    CandidatePairStats s;
    s.local_candidate_id = p.local_candidate_id;
    s.remote_candidate_id = p.remote_candidate_id;
    s.state = pair_state(p.state);
    s.nominated = selected && selected->first == p.local_candidate_id &&
                  selected->second == p.remote_candidate_id;
    s.current_round_trip_time = p.current_round_trip_time;
    s.requests_sent = p.requests_sent;
    s.responses_received = p.responses_received;
    r.entries.insert_or_assign(
        "RTCIceCandidatePair_" + p.local_candidate_id + "_" + p.remote_candidate_id, s);
  }
  for (const auto& c : agent.local_candidates())
    r.entries.insert_or_assign("RTCLocalIceCandidate_" + c.id, candidate_stats(c, true));
  for (const auto& c : agent.remote_candidates())
    r.entries.insert_or_assign("RTCRemoteIceCandidate_" + c.id, candidate_stats(c, false));
  for (const auto& [id, _] : r.entries) r.ids.push_back(id);
  return r;
}

}  // namespace peerlink::peer_connection
