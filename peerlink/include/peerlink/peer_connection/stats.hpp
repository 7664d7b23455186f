// The statistics report: entry ids in order and the entry of each id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <peerlink/ice/agent.hpp>

namespace peerlink::peer_connection {

enum class StatsPairState : std::uint8_t {
  Unspecified,
  Frozen,
  Waiting,
  InProgress,
  Failed,
  Succeeded,
};

struct CandidatePairStats {
  std::string local_candidate_id;
  std::string remote_candidate_id;
  StatsPairState state = StatsPairState::Unspecified;
  bool nominated = false;
  double current_round_trip_time = 0;  // seconds
  std::uint64_t requests_sent = 0;     // connectivity checks sent
  std::uint64_t responses_received = 0;
};

struct CandidateStats {
  bool local = true;
  std::optional<std::string> address;
  std::uint16_t port = 0;
  ice::CandidateType candidate_type = ice::CandidateType::Unspecified;
  std::string related_address;
  std::uint16_t related_port = 0;
};

using StatsEntry = std::variant<CandidatePairStats, CandidateStats>;

struct StatsReport {
  std::vector<std::string> ids;  // ascending
  std::map<std::string, StatsEntry> entries;

  // The first nominated pair in id order.
  const CandidatePairStats* nominated_pair() const;
};

// "RTCIceCandidatePair_<local>_<remote>", "RTCLocalIceCandidate_<id>",
// "RTCRemoteIceCandidate_<id>"; only the selected pair is nominated.
StatsReport ice_stats(const ice::IceAgent& agent, proto::Instant now);

}  // namespace peerlink::peer_connection
