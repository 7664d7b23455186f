/*
 * Checks how candidates and connection pairs are turned into a reason for using a relay, and how
 * that reason becomes text. The diagnosis tests build small inputs with cand(), pair() and
 * relayed() and compare the result with an expected RelayReason, a code plus a count.
 * classify_relay() judges one address family, why_relay() picks among the families by mildness,
 * and why_relay_text() and route_text() put a reason into words.
 */
#include "rtc_stats/diagnose.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zarnu::rtc_stats::diagnose {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of RelayReason and outside the unnamed one below. Converting the code to int prints a number
// even where its type is a character-sized integer.
void PrintTo(const RelayReason& r, std::ostream* os) {
  *os << "{code " << int{r.code} << ", count " << r.count << "}";
}

namespace {

using rtc_stats::AddressFamily;
using rtc_stats::CandidateInfo;
using rtc_stats::CandidateKind;
using rtc_stats::LinkRoute;
using rtc_stats::PairInfo;
using rtc_stats::PairState;
using rtc_stats::RouteLists;

constexpr auto HOST = CandidateKind::Host;
constexpr auto SRFLX = CandidateKind::ServerReflexive;
constexpr auto RELAY = CandidateKind::Relay;

CandidateInfo cand(CandidateKind kind, std::string address, std::uint16_t port = 5000,
                   std::string related = "") {
  return {.address = std::move(address), .related = std::move(related), .port = port, .kind = kind};
}

// No responses are recorded even for a pair that succeeded, so the expectations below rest on the
// state and the checks sent. The family is that of the local end.
PairInfo pair(CandidateKind local, CandidateKind remote, PairState state, std::uint64_t checks = 0,
              AddressFamily family = AddressFamily::V4, bool nominated = false) {
  return {.checks_sent = checks,
          .responses_received = 0,
          .state = state,
          .local_kind = local,
          .remote_kind = remote,
          .local_family = family,
          .nominated = nominated};
}

// The nominated pair that makes why_relay() look for a reason; without one it returns nothing. Its
// single check is not a direct one and stays out of the counts: 5 + 3 gives 8 below, not 9.
PairInfo relayed() {
  return pair(RELAY, HOST, PairState::Succeeded, 1, AddressFamily::V4, true);
}

TEST(RelayReasons, CodesSentencesAndMildness) {
  struct Case {
    RelayReason reason;
    const char* sentence;
    std::uint8_t mildness;
  };
  // A lower mildness is a milder reason. In these sentences the count appears for codes 5 and 7,
  // and the two rows for code 5 differ in text but not in mildness.
  const std::vector<Case> cases = {
      {{0, 0}, "Force relay is on in your settings", 0},
      {{1, 0},
       "your router gives every destination a new port (symmetric NAT); direct cannot work",
       4},
      {{2, 0},
       "their router gives every destination a new port (symmetric NAT); direct cannot work",
       4},
      {{3, 0}, "STUN gave you no public address (UDP 3478 blocked?)", 3},
      {{4, 0}, "STUN gave them no public address (their UDP 3478 blocked?)", 3},
      {{5, 0}, "no direct check was answered (0 sent): a firewall or NAT drops them", 2},
      {{5, 12}, "no direct check was answered (12 sent): a firewall or NAT drops them", 2},
      {{6, 0}, "a direct path works but answered after the relay was picked", 0},
      {{7, 3}, "the relay was ready first; 3 direct checks were still unanswered", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason.code));
    EXPECT_EQ(why_relay_text(c.reason), c.sentence);
    EXPECT_EQ(relay_mildness(c.reason.code), c.mildness);
  }
}

TEST(RouteText, Labels) {
  struct Case {
    LinkRoute route;
    std::optional<RelayReason> reason;
    const char* label;
  };
  // A label joins its parts with a middle dot and leaves out what is not known: IPv4 is not named,
  // and a missing round trip adds nothing. A relay at either end is enough for "relay", as the
  // third row shows with a server-reflexive local end. The reason comes from the second argument,
  // since the relay field is empty in each row.
  const std::vector<Case> cases = {
      {{.remote = "192.0.2.10:5000",
        .rtt_ms = 18,
        .local_kind = HOST,
        .remote_kind = HOST,
        .relay = std::nullopt},
       std::nullopt,
       "direct · 18 ms"},
      {{.remote = "[2001:db8::9]:3478",
        .rtt_ms = 41,
        .local_kind = RELAY,
        .remote_kind = HOST,
        .relay = std::nullopt},
       RelayReason{7, 3},
       "relay · IPv6 · 41 ms · the relay was ready first; 3 direct checks were still unanswered"},
      {{.remote = "203.0.113.5:3478",
        .rtt_ms = 12,
        .local_kind = SRFLX,
        .remote_kind = RELAY,
        .relay = std::nullopt},
       RelayReason{0, 0},
       "relay · 12 ms · Force relay is on in your settings"},
      {{.remote = "",
        .rtt_ms = std::nullopt,
        .local_kind = RELAY,
        .remote_kind = RELAY,
        .relay = std::nullopt},
       std::nullopt,
       "relay"},
      // A reason on a direct route is not shown.
      {{.remote = "[2001:db8::1]:1",
        .rtt_ms = std::nullopt,
        .local_kind = HOST,
        .remote_kind = SRFLX,
        .relay = std::nullopt},
       RelayReason{5, 1},
       "direct · IPv6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(route_text(c.route, c.reason), c.label);
  }
}

TEST(SymmetricNat, SameBaseDifferentMapping) {
  const std::vector<std::pair<std::vector<CandidateInfo>, bool>> cases = {
      {{cand(SRFLX, "198.51.100.1", 50000, "10.0.0.2:4000"),
        cand(SRFLX, "198.51.100.1", 50004, "10.0.0.2:4000")},
       true},
      {{cand(SRFLX, "198.51.100.1", 50000, "10.0.0.2:4000"),
        cand(SRFLX, "198.51.100.2", 50000, "10.0.0.2:4000")},
       true},
      // One mapping seen twice, or two bases.
      {{cand(SRFLX, "198.51.100.1", 50000, "10.0.0.2:4000"),
        cand(SRFLX, "198.51.100.1", 50000, "10.0.0.2:4000")},
       false},
      {{cand(SRFLX, "198.51.100.1", 50000, "10.0.0.2:4000"),
        cand(SRFLX, "198.51.100.1", 50004, "10.0.0.3:4000")},
       false},
      // Without a base address nothing can be compared; hosts do not count.
      {{cand(SRFLX, "198.51.100.1", 50000), cand(SRFLX, "198.51.100.1", 50004)}, false},
      {{cand(HOST, "10.0.0.2", 1, "10.0.0.2:4000"), cand(HOST, "10.0.0.2", 2, "10.0.0.2:4000")},
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(is_symmetric_nat(cases[i].first), cases[i].second);
  }
}

TEST(WhyRelay, Diagnoses) {
  const CandidateInfo our_host = cand(HOST, "10.0.0.2", 4000);
  const CandidateInfo our_srflx = cand(SRFLX, "198.51.100.1", 50000, "10.0.0.2:4000");
  const CandidateInfo our_relay = cand(RELAY, "203.0.113.50", 60000, "198.51.100.1:50000");
  const CandidateInfo their_host = cand(HOST, "192.168.1.5", 4100);
  const CandidateInfo their_srflx = cand(SRFLX, "198.51.100.77", 51000, "192.168.1.5:4100");
  const std::vector<CandidateInfo> ours = {our_host, our_srflx, our_relay};
  const std::vector<CandidateInfo> theirs = {their_host, their_srflx};
  const PairInfo direct_failed = pair(SRFLX, SRFLX, PairState::Failed, 5);
  const PairInfo host_failed = pair(HOST, HOST, PairState::Failed, 3);

  struct Case {
    const char* name;
    RouteLists lists;
    bool force;
    std::optional<RelayReason> expected;
  };
  // The rows also fix which reason wins. A nominated direct pair gives no reason even with force
  // set, and a symmetric NAT or a missing public address is reported although the failed direct
  // pair beside it would fit code 5. In "relay won the race" the count is of pending pairs, not of
  // their checks: it is 2 because the pair of unknown family is counted and the IPv6 one is not
  // added to the IPv4 ones.
  const std::vector<Case> cases = {
      {"no pairs", {ours, theirs, {}}, false, std::nullopt},
      {"nothing nominated",
       {ours, theirs, {pair(RELAY, HOST, PairState::Succeeded, 1)}},
       false,
       std::nullopt},
      {"direct link",
       {ours, theirs, {pair(HOST, HOST, PairState::Succeeded, 1, AddressFamily::V4, true)}},
       true,
       std::nullopt},
      {"force relay", {{our_relay}, {}, {relayed()}}, true, RelayReason{0, 0}},
      {"our symmetric NAT",
       {{our_host, our_srflx, cand(SRFLX, "198.51.100.1", 50004, "10.0.0.2:4000"), our_relay},
        theirs,
        {relayed(), direct_failed}},
       false,
       RelayReason{1, 0}},
      {"their symmetric NAT",
       {ours,
        {their_host, their_srflx, cand(SRFLX, "198.51.100.77", 51002, "192.168.1.5:4100")},
        {relayed(), direct_failed}},
       false,
       RelayReason{2, 0}},
      {"no public address of ours",
       {{our_host, our_relay}, theirs, {relayed(), host_failed}},
       false,
       RelayReason{3, 0}},
      {"no public address of theirs",
       {ours, {their_host}, {relayed(), host_failed}},
       false,
       RelayReason{4, 0}},
      {"checks unanswered",
       {ours, theirs, {relayed(), direct_failed, host_failed}},
       false,
       RelayReason{5, 8}},
      {"no direct pair at all", {ours, theirs, {relayed()}}, false, RelayReason{5, 0}},
      {"direct answered late",
       {ours, theirs, {relayed(), direct_failed, pair(HOST, SRFLX, PairState::Succeeded, 2)}},
       false,
       RelayReason{6, 0}},
      {"relay won the race",
       {ours,
        theirs,
        {relayed(), direct_failed, pair(HOST, HOST, PairState::Waiting, 1),
         pair(SRFLX, HOST, PairState::InProgress, 2, AddressFamily::Unknown),
         pair(HOST, HOST, PairState::Frozen, 0, AddressFamily::V6)}},
       false,
       RelayReason{7, 2}},
      {"a public host of theirs is reachable",
       {ours, {cand(HOST, "93.184.216.34", 4100)}, {relayed(), direct_failed}},
       false,
       RelayReason{5, 5}},
      // mDNS names only: the unreadable family, where nobody has a public address.
      {"unreadable addresses",
       {{cand(HOST, "a1b2.local"), our_relay}, {cand(HOST, "c3d4.local")}, {relayed()}},
       false,
       RelayReason{3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(why_relay(c.lists, c.force), c.expected);
  }
}

TEST(WhyRelay, MildestFamilyWins) {
  // IPv4: our NAT is symmetric (code 1). IPv6: a direct check still pending (code 7).
  const RouteLists lists = {
      {cand(SRFLX, "198.51.100.1", 50000, "10.0.0.2:4000"),
       cand(SRFLX, "198.51.100.1", 50004, "10.0.0.2:4000"), cand(HOST, "2a00:1::2", 4000),
       cand(RELAY, "203.0.113.50", 60000)},
      {cand(SRFLX, "198.51.100.77", 51000, "192.168.1.5:4100"), cand(HOST, "2a00:2::5", 4100)},
      {relayed(), pair(HOST, HOST, PairState::InProgress, 4, AddressFamily::V6)},
  };
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(classify_relay(lists, Family::V4), (RelayReason{1, 0}));
  EXPECT_EQ(classify_relay(lists, Family::V6), (RelayReason{7, 1}));
  // Code 1 has mildness 4 and code 7 has mildness 1, so the IPv6 result replaces the earlier IPv4
  // one.
  EXPECT_EQ(why_relay(lists, false), (RelayReason{7, 1}));
  // Equally mild results keep the earlier family: IPv4's count, not IPv6's.
  const RouteLists tie = {
      {cand(SRFLX, "198.51.100.1", 50000, "10.0.0.2:4000"), cand(HOST, "2a00:1::2", 4000)},
      {cand(SRFLX, "198.51.100.77", 51000, "192.168.1.5:4100"), cand(HOST, "2a00:2::5", 4100)},
      {relayed(), pair(SRFLX, SRFLX, PairState::Failed, 3, AddressFamily::V4),
       pair(HOST, HOST, PairState::Failed, 9, AddressFamily::V6)},
  };
  EXPECT_EQ(classify_relay(tie, Family::V6), (RelayReason{5, 9}));
  // Both families yield code 5 with mildness 2, and only a strictly milder result replaces the
  // first one, so the 3 stays and the 9 is dropped.
  EXPECT_EQ(why_relay(tie, false), (RelayReason{5, 3}));
}

}  // namespace
}  // namespace zarnu::rtc_stats::diagnose
