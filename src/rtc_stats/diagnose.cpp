/*
 * Explains why a connection runs over a relay and words the route for display. why_relay finds the
 * nominated pair, picks the address families worth judging and lets classify_relay give each a
 * code; relay_mildness then chooses between them. why_relay_text and route_text turn the result
 * into text. The codes are bare numbers shared by these functions, so a new one needs a place in
 * the ranking and in the wording.
 */
#include "rtc_stats/diagnose.hpp"

#include <fmt/format.h>

#include "rtc_stats/address.hpp"

namespace zarnu::rtc_stats::diagnose {

using rtc_stats::AddressFamily;
using rtc_stats::CandidateInfo;
using rtc_stats::CandidateKind;
using rtc_stats::PairState;
using rtc_stats::RouteLists;

namespace {

Family family_of(const std::string& address) {
  const auto v6 = rtc_stats::is_ipv6(address);
  if (!v6) return Family::Unreadable;
  return *v6 ? Family::V6 : Family::V4;
}

bool in_family(const CandidateInfo& c, Family family) {
  return family_of(c.address) == family;
}

// Server-reflexive, or a host with a public address: a way in from outside.
bool reachable(const CandidateInfo& c) {
  return c.kind == CandidateKind::ServerReflexive ||
         (c.kind == CandidateKind::Host && rtc_stats::is_public(c.address));
}

std::vector<CandidateInfo> of_family(const std::vector<CandidateInfo>& all, Family family) {
  std::vector<CandidateInfo> out;
  for (const auto& c : all)
    if (in_family(c, family)) out.push_back(c);
  return out;
}

bool any_reachable(const std::vector<CandidateInfo>& cs) {
  for (const auto& c : cs)
    if (reachable(c)) return true;
  return false;
}

// Any IPv4 candidate that is not a relay counts, even a host with a private address. The IPv6 test
// below also asks for reachability.
bool has_direct_v4(const std::vector<CandidateInfo>& cs) {
  for (const auto& c : cs)
    if (c.kind != CandidateKind::Relay && in_family(c, Family::V4)) return true;
  return false;
}

bool has_reachable_v6(const std::vector<CandidateInfo>& cs) {
  for (const auto& c : cs)
    if (c.kind != CandidateKind::Relay && in_family(c, Family::V6) && reachable(c)) return true;
  return false;
}

// A pair of unknown family counts for both V4 and V6, so its checks are not lost; for Unreadable
// every pair counts.
bool pair_in_family(AddressFamily pair, Family family) {
  switch (family) {
    case Family::V4:
      return pair == AddressFamily::V4 || pair == AddressFamily::Unknown;
    case Family::V6:
      return pair == AddressFamily::V6 || pair == AddressFamily::Unknown;
    case Family::Unreadable:
      break;
  }
  return true;
}

}  // namespace

std::optional<RelayReason> why_relay(const RouteLists& lists, bool force_relay) {
  const rtc_stats::PairInfo* nominated = nullptr;
  // Only the first nominated pair is looked at. Without one, or when neither of its ends is a
  // relay, there is nothing to explain.
  for (const auto& p : lists.pairs)
    if (p.nominated) {
      nominated = &p;
      break;
    }
  if (nominated == nullptr) return std::nullopt;
  if (nominated->local_kind != CandidateKind::Relay &&
      nominated->remote_kind != CandidateKind::Relay)
    return std::nullopt;
  // The setting accounts for the relay by itself, so the candidates are not examined.
  if (force_relay) return RelayReason{0, 0};

  std::vector<Family> families;
  if (has_direct_v4(lists.local) && has_direct_v4(lists.remote)) families.push_back(Family::V4);
  if (has_reachable_v6(lists.local) && has_reachable_v6(lists.remote))
    families.push_back(Family::V6);
  // When neither family has usable candidates on both sides, the candidates with unreadable
  // addresses are judged instead; if there are none of those either, the result is code 3.
  if (families.empty()) families.push_back(Family::Unreadable);

  std::optional<RelayReason> best;
  for (Family f : families) {
    const RelayReason r = classify_relay(lists, f);
    // The mildest reason wins: with code 1 for IPv4 and code 5 for IPv6, code 5 is returned. The
    // strict comparison lets IPv4, which is judged first, win a tie.
    if (!best || relay_mildness(r.code) < relay_mildness(best->code)) best = r;
  }
  return best;
}

RelayReason classify_relay(const RouteLists& lists, Family family) {
  const auto ours = of_family(lists.local, family);
  const auto theirs = of_family(lists.remote, family);
  // The order of these tests decides the answer. Symmetric NAT goes first because it rests on
  // server-reflexive candidates, which would pass the reachability tests below; our side is blamed
  // before theirs.
  if (is_symmetric_nat(ours)) return {1, 0};
  if (is_symmetric_nat(theirs)) return {2, 0};
  if (!any_reachable(ours)) return {3, 0};
  if (theirs.empty() || !any_reachable(theirs)) return {4, 0};

  std::uint64_t open = 0, checks = 0;
  bool succeeded = false;
  for (const auto& p : lists.pairs) {
    // Only direct pairs tell why no direct path was used.
    if (p.local_kind == CandidateKind::Relay || p.remote_kind == CandidateKind::Relay) continue;
    if (!pair_in_family(p.local_family, family)) continue;
    if (p.state == PairState::Succeeded) succeeded = true;
    if (p.state != PairState::Failed && p.state != PairState::Succeeded) ++open;
    checks += p.checks_sent;
  }
  // One success outweighs open pairs, and one open pair outweighs failures. Two failed pairs with
  // 7 checks each give {5, 14}; if one of them were still waiting, the result would be {7, 1}. The
  // count thus means checks sent for code 5 and open pairs for code 7.
  if (succeeded) return {6, 0};
  if (open > 0) return {7, open};
  return {5, checks};
}

// Looks for two server-reflexive candidates with the same related value but a different outside
// address or port, such as ports 40001 and 40002 for one local socket. Fewer than two such
// candidates prove nothing and give false.
bool is_symmetric_nat(std::span<const CandidateInfo> candidates) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& a = candidates[i];
    // Candidates with an empty related value are skipped, since two of them would compare equal
    // without sharing an origin.
    if (a.kind != CandidateKind::ServerReflexive || a.related.empty()) continue;
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      const auto& b = candidates[j];
      if (b.kind != CandidateKind::ServerReflexive || b.related != a.related) continue;
      if (b.address != a.address || b.port != a.port) return true;
    }
  }
  return false;
}

// A lower rank is milder. Codes 1 and 2 share the last rank with any unknown code.
std::uint8_t relay_mildness(std::uint8_t code) {
  switch (code) {
    case 0:
    case 6:
      return 0;
    case 7:
      return 1;
    case 5:
      return 2;
    case 3:
    case 4:
      return 3;
    default:
      return 4;
  }
}

std::string why_relay_text(const RelayReason& reason) {
  switch (reason.code) {
    case 0:
      return "Force relay is on in your settings";
    case 1:
      return "your router gives every destination a new port (symmetric NAT); direct cannot work";
    case 2:
      return "their router gives every destination a new port (symmetric NAT); direct cannot "
             "work";
    case 3:
      return "STUN gave you no public address (UDP 3478 blocked?)";
    case 4:
      return "STUN gave them no public address (their UDP 3478 blocked?)";
    case 5:
      return fmt::format("no direct check was answered ({} sent): a firewall or NAT drops them",
                         reason.count);
    case 6:
      return "a direct path works but answered after the relay was picked";
    // Code 7 ends up here, and so does any code without a case of its own.
    default:
      return fmt::format("the relay was ready first; {} direct checks were still unanswered",
                         reason.count);
  }
}

std::string route_text(const rtc_stats::LinkRoute& route,
                       const std::optional<RelayReason>& reason) {
  const bool relayed =
      route.local_kind == CandidateKind::Relay || route.remote_kind == CandidateKind::Relay;
  std::string out = relayed ? "relay" : "direct";
  // The family is read from the remote address; an unreadable one simply gets no IPv6 mark.
  if (rtc_stats::is_ipv6(route.remote).value_or(false)) out += " · IPv6";
  if (route.rtt_ms) out += fmt::format(" · {} ms", *route.rtt_ms);
  // A reason passed for a direct route is ignored.
  if (relayed && reason) out += " · " + why_relay_text(*reason);
  return out;
}

}  // namespace zarnu::rtc_stats::diagnose
