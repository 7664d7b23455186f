/*
 * Turns a peer connection's statistics report into the link's own records. A route begins at the
 * first nominated pair in the order of the report's ids; the pair names its two candidates by id,
 * and each is looked up for its kind and address. When either end is a relay, the whole report is
 * also gathered into lists, from which the relay reason is worked out. Ids without an entry of the
 * wanted type are skipped or end as Unknown or no result, not as errors.
 */
#include "rtc_stats/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "rtc_stats/address.hpp"
#include "rtc_stats/diagnose.hpp"

namespace zarnu::rtc_stats {

namespace pc = peerlink::peer_connection;
namespace ice = peerlink::ice;

namespace {

CandidateKind kind_of(ice::CandidateType t) {
  switch (t) {
    case ice::CandidateType::Host:
      return CandidateKind::Host;
    case ice::CandidateType::ServerReflexive:
      return CandidateKind::ServerReflexive;
    case ice::CandidateType::PeerReflexive:
      return CandidateKind::PeerReflexive;
    case ice::CandidateType::Relay:
      return CandidateKind::Relay;
    case ice::CandidateType::Unspecified:
      break;
  }
  return CandidateKind::Unknown;
}

PairState state_of(pc::StatsPairState s) {
  switch (s) {
    case pc::StatsPairState::Frozen:
      return PairState::Frozen;
    case pc::StatsPairState::Waiting:
      return PairState::Waiting;
    case pc::StatsPairState::InProgress:
      return PairState::InProgress;
    case pc::StatsPairState::Failed:
      return PairState::Failed;
    case pc::StatsPairState::Succeeded:
      return PairState::Succeeded;
    case pc::StatsPairState::Unspecified:
      break;
  }
  return PairState::Unknown;
}

// Null for an id that is not in the report and also for one whose entry holds another type, so
// callers need one test. The pointer leads into the report and must not outlive it.
template <class T>
const T* entry(const pc::StatsReport& report, const std::string& id) {
  const auto it = report.entries.find(id);
  return it == report.entries.end() ? nullptr : std::get_if<T>(&it->second);
}

AddressFamily family_of(const std::optional<std::pair<CandidateKind, std::string>>& found) {
  if (!found) return AddressFamily::Unknown;
  const auto v6 = is_ipv6(found->second);
  // A text whose family cannot be told counts as Unknown, not as V4.
  if (!v6) return AddressFamily::Unknown;
  return *v6 ? AddressFamily::V6 : AddressFamily::V4;
}

}  // namespace

std::optional<std::uint32_t> round_trip_ms(double seconds) {
  // Written as a negation so that NaN is turned away too.
  if (!(seconds > 0)) return std::nullopt;
  const double ms = std::round(seconds * 1000.0);
  // Clamped before the cast, because converting a double beyond the 32-bit range is undefined.
  // 0.0004 s gives 0 ms, which is a value and not none.
  return static_cast<std::uint32_t>(
      std::clamp(ms, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

std::optional<std::pair<CandidateKind, std::string>> find_candidate(const pc::StatsReport& report,
                                                                    std::string_view id) {
  const std::string key(id);
  // The plain id goes first; the prefixed forms are tried only when nothing is stored under it. An
  // entry of another type under the plain id therefore ends the search with none.
  auto it = report.entries.find(key);
  if (it == report.entries.end()) it = report.entries.find("RTCLocalIceCandidate_" + key);
  if (it == report.entries.end()) it = report.entries.find("RTCRemoteIceCandidate_" + key);
  if (it == report.entries.end()) return std::nullopt;
  const auto* c = std::get_if<pc::CandidateStats>(&it->second);
  if (c == nullptr) return std::nullopt;
  return std::pair{kind_of(c->candidate_type), host_port(c->address.value_or(""), c->port)};
}

std::optional<LinkRoute> link_route(const pc::StatsReport& report, bool force_relay) {
  if (report.ids.empty() || report.entries.empty()) return std::nullopt;
  const pc::CandidatePairStats* pair = nullptr;
  for (const auto& id : report.ids) {
    const auto* p = entry<pc::CandidatePairStats>(report, id);
    if (p && p->nominated) {
      pair = p;
      break;
    }
  }
  if (pair == nullptr) return std::nullopt;

  LinkRoute route;
  if (auto local = find_candidate(report, pair->local_candidate_id))
    route.local_kind = local->first;
  if (auto remote = find_candidate(report, pair->remote_candidate_id)) {
    route.remote_kind = remote->first;
    route.remote = std::move(remote->second);
  }
  route.rtt_ms = round_trip_ms(pair->current_round_trip_time);
  // A relay at the remote end counts as well. Collecting walks the whole report, so a direct link
  // is spared it and its relay field stays empty.
  if (route.local_kind == CandidateKind::Relay || route.remote_kind == CandidateKind::Relay)
    route.relay = rtc_stats::diagnose::why_relay(collect(report), force_relay);
  return route;
}

RouteLists collect(const pc::StatsReport& report) {
  RouteLists lists;
  for (const auto& id : report.ids) {
    const auto* c = entry<pc::CandidateStats>(report, id);
    if (c == nullptr) continue;
    CandidateInfo info{.address = c->address.value_or(""),
                       .related = c->related_address.empty()
                                      ? std::string()
                                      : host_port(c->related_address, c->related_port),
                       .port = c->port,
                       .kind = kind_of(c->candidate_type)};
    (c->local ? lists.local : lists.remote).push_back(std::move(info));
  }
  for (const auto& id : report.ids) {
    const auto* p = entry<pc::CandidatePairStats>(report, id);
    if (p == nullptr) continue;
    const auto local = find_candidate(report, p->local_candidate_id);
    const auto remote = find_candidate(report, p->remote_candidate_id);
    // A pair is kept even when a candidate is not in the report; that side's kind is then Unknown.
    lists.pairs.push_back(PairInfo{
        .checks_sent = p->requests_sent,
        .responses_received = p->responses_received,
        .state = state_of(p->state),
        .local_kind = local ? local->first : CandidateKind::Unknown,
        .remote_kind = remote ? remote->first : CandidateKind::Unknown,
        .local_family = family_of(local),
        .nominated = p->nominated,
    });
  }
  return lists;
}

}  // namespace zarnu::rtc_stats
