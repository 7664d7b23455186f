/*
 * Feeds hand-made peer connection reports through the conversion into this program's own route
 * types. ReportBuilder fills a report, link_route() picks the link in use and, for a relayed one,
 * carries the diagnosis, and collect() turns the report into candidate and pair lists. A pair
 * names its candidates by id, and an id may be stored bare or behind a prefix, which is why the
 * tests mix both forms.
 */
#include "rtc_stats/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zarnu::rtc_stats {
namespace {

namespace pc = peerlink::peer_connection;
using peerlink::ice::CandidateType;

// A report keeps its order in ids and its content in entries, and add() fills both, so they stay
// in step. The methods return the builder itself for chaining, and a candidate may be added after
// the pair that names it.
struct ReportBuilder {
  pc::StatsReport report;

  ReportBuilder& add(std::string id, pc::StatsEntry e) {
    // The id is copied here before the next line moves it away; in the other order a moved-from
    // string would be listed.
    report.ids.push_back(id);
    report.entries.insert_or_assign(std::move(id), std::move(e));
    return *this;
  }
  ReportBuilder& candidate(std::string id, bool local, CandidateType type,
                           std::optional<std::string> address, std::uint16_t port,
                           std::string related = "", std::uint16_t related_port = 0) {
    // With the defaults there is no related address, and collect() is expected to give an empty
    // string for it rather than ":0".
    return add(std::move(id), pc::CandidateStats{.local = local,
                                                 .address = std::move(address),
                                                 .port = port,
                                                 .candidate_type = type,
                                                 .related_address = std::move(related),
                                                 .related_port = related_port});
  }
  ReportBuilder& pair(std::string id, std::string local, std::string remote, bool nominated,
                      double rtt = 0, pc::StatsPairState state = pc::StatsPairState::Succeeded,
                      std::uint64_t sent = 0) {
    // The responses are an integer division, so 1 request sent means 0 responses; pi() in the
    // Collect test repeats it. The default round trip of 0 is read as no measurement at all.
    return add(std::move(id), pc::CandidatePairStats{.local_candidate_id = std::move(local),
                                                     .remote_candidate_id = std::move(remote),
                                                     .state = state,
                                                     .nominated = nominated,
                                                     .current_round_trip_time = rtt,
                                                     .requests_sent = sent,
                                                     .responses_received = sent / 2});
  }
};

TEST(RoundTrip, WholeMilliseconds) {
  // Seconds are multiplied by 1000 and rounded to the nearest whole number: 18.4 gives 18 and 18.6
  // gives 19. A tiny positive time still yields 0, while zero, negative and NaN yield nothing.
  // Values too large for 32 bits stop at 4294967295 instead of wrapping.
  const std::vector<std::pair<double, std::optional<std::uint32_t>>> cases = {
      {0.0184, 18},
      {0.0186, 19},
      {0.0015, 2},
      {0.0001, 0},
      {0, std::nullopt},
      {-0.02, std::nullopt},
      {std::nan(""), std::nullopt},
      {1e12, 4294967295u},
      {std::numeric_limits<double>::infinity(), 4294967295u},
  };
  for (const auto& [seconds, ms] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(round_trip_ms(seconds), ms);
  }
}

TEST(LinkRoute, SelectsTheFirstNominatedPair) {
  ReportBuilder b;
  // P1 comes first but is not nominated, and P3 is nominated but comes later, so P2 must win. Its
  // ends L2 and R2 are found although they exist under prefixed ids alone.
  b.pair("P1", "L1", "R1", false, 0.5)
      .pair("P2", "L2", "R2", true, 0.0184)
      .pair("P3", "L1", "R1", true, 0.9)
      .candidate("L1", true, CandidateType::Host, "10.0.0.2", 4000)
      .candidate("R1", false, CandidateType::Host, "10.0.0.3", 4001)
      // Stored only under the prefixed ids.
      .candidate("RTCLocalIceCandidate_L2", true, CandidateType::Host, "2001:db8::2", 4002)
      .candidate("RTCRemoteIceCandidate_R2", false, CandidateType::ServerReflexive, "2001:db8::3",
                 4003, "fd00::3", 4003);
  const auto route = link_route(b.report, false);
  ASSERT_TRUE(route.has_value());
  // The remote address is the candidate's own, not its related fd00::3, with brackets because it
  // is IPv6. The 0.0184 seconds become 18 ms, and with no relay at either end there is no
  // diagnosis.
  EXPECT_EQ(*route, (LinkRoute{.remote = "[2001:db8::3]:4003",
                               .rtt_ms = 18,
                               .local_kind = CandidateKind::Host,
                               .remote_kind = CandidateKind::ServerReflexive,
                               .relay = std::nullopt}));
}

TEST(LinkRoute, NoRouteWithoutANominatedPair) {
  EXPECT_EQ(link_route(pc::StatsReport{}, false), std::nullopt);
  ReportBuilder b;
  b.pair("P1", "L1", "R1", false, 0.5).candidate("L1", true, CandidateType::Host, "10.0.0.2", 1);
  EXPECT_EQ(link_route(b.report, false), std::nullopt);
  // Ids without entries, and entries without ids.
  pc::StatsReport ids_only;
  ids_only.ids = {"P1"};
  EXPECT_EQ(link_route(ids_only, false), std::nullopt);
  pc::StatsReport entries_only = b.report;
  entries_only.ids.clear();
  EXPECT_EQ(link_route(entries_only, false), std::nullopt);
}

TEST(LinkRoute, MissingCandidatesAndRoundTrip) {
  ReportBuilder b;
  b.pair("P", "gone", "also-gone", true, 0)
      .candidate("other", true, CandidateType::Host, "1.1.1.1", 1);
  // A nominated pair is enough for a route: candidates that cannot be found leave the address
  // empty and the kinds Unknown rather than dropping the link.
  EXPECT_EQ(link_route(b.report, false), (LinkRoute{.remote = "",
                                                    .rtt_ms = std::nullopt,
                                                    .local_kind = CandidateKind::Unknown,
                                                    .remote_kind = CandidateKind::Unknown,
                                                    .relay = std::nullopt}));
  // A pair id where a candidate should be is no candidate either.
  ReportBuilder c;
  // The pair names itself as its local candidate, so the lookup has to check the type of the entry
  // as well as its id. R has no address, which leaves just the port in ":9".
  c.pair("P", "P", "R", true, 0.0186)
      .candidate("R", false, CandidateType::Unspecified, std::nullopt, 9);
  EXPECT_EQ(link_route(c.report, false), (LinkRoute{.remote = ":9",
                                                    .rtt_ms = 19,
                                                    .local_kind = CandidateKind::Unknown,
                                                    .remote_kind = CandidateKind::Unknown,
                                                    .relay = std::nullopt}));
}

// A relayed link: our relay to their host, one direct pair still checking.
ReportBuilder relayed_report() {
  // Pairs use the short ids h, s, r and x, while the candidates are stored with prefixes. The
  // order of the calls matters: collect() must return the pairs as listed here, in progress,
  // succeeded, failed.
  ReportBuilder b;
  b.candidate("RTCLocalIceCandidate_h", true, CandidateType::Host, "10.0.0.2", 4000)
      .candidate("RTCLocalIceCandidate_s", true, CandidateType::ServerReflexive, "198.51.100.1",
                 50000, "10.0.0.2", 4000)
      .candidate("RTCLocalIceCandidate_r", true, CandidateType::Relay, "203.0.113.50", 60000,
                 "198.51.100.1", 50000)
      .candidate("RTCRemoteIceCandidate_x", false, CandidateType::ServerReflexive, "198.51.100.77",
                 51000, "192.168.1.5", 4100)
      .pair("RTCIceCandidatePair_h_x", "h", "x", false, 0, pc::StatsPairState::InProgress, 6)
      .pair("RTCIceCandidatePair_r_x", "r", "x", true, 0.041, pc::StatsPairState::Succeeded, 2)
      .pair("RTCIceCandidatePair_s_x", "s", "x", false, 0, pc::StatsPairState::Failed, 4);
  return b;
}

TEST(LinkRoute, RelayedLinksCarryTheDiagnosis) {
  const ReportBuilder b = relayed_report();
  const auto route = link_route(b.report, false);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->remote, "198.51.100.77:51000");
  EXPECT_EQ(route->rtt_ms, 41u);
  EXPECT_EQ(route->local_kind, CandidateKind::Relay);
  // The one pair in progress, h to x, makes the count 1. The failed pair s to x does not count,
  // whatever its 4 checks.
  EXPECT_EQ(route->relay, (rtc_stats::diagnose::RelayReason{7, 1}));
  // The relay-only flag reaches the diagnosis.
  EXPECT_EQ(link_route(b.report, true)->relay, (rtc_stats::diagnose::RelayReason{0, 0}));
}

TEST(Collect, CandidatesAndPairsInReportOrder) {
  ReportBuilder b = relayed_report();
  // The candidate v6 gives its pair the IPv6 family. No candidate is stored for q and w, so their
  // pairs must stay in the list with local kind and family Unknown.
  b.candidate("RTCLocalIceCandidate_v6", true, CandidateType::PeerReflexive, "2a00::2", 7,
              "2a00::1", 8)
      .pair("RTCIceCandidatePair_v6_x", "v6", "x", false, 0, pc::StatsPairState::Frozen, 0)
      .pair("RTCIceCandidatePair_q_x", "q", "x", false, 0, pc::StatsPairState::Unspecified, 1)
      .pair("RTCIceCandidatePair_w_x", "w", "x", false, 0, pc::StatsPairState::Waiting, 3);
  const RouteLists lists = collect(b.report);
  // Related addresses are joined with their port, in brackets for IPv6: 2a00::1 and 8 become
  // "[2a00::1]:8".
  EXPECT_EQ(lists.local,
            (std::vector<CandidateInfo>{
                {.address = "10.0.0.2", .related = "", .port = 4000, .kind = CandidateKind::Host},
                {.address = "198.51.100.1",
                 .related = "10.0.0.2:4000",
                 .port = 50000,
                 .kind = CandidateKind::ServerReflexive},
                {.address = "203.0.113.50",
                 .related = "198.51.100.1:50000",
                 .port = 60000,
                 .kind = CandidateKind::Relay},
                {.address = "2a00::2",
                 .related = "[2a00::1]:8",
                 .port = 7,
                 .kind = CandidateKind::PeerReflexive},
            }));
  EXPECT_EQ(lists.remote, (std::vector<CandidateInfo>{{.address = "198.51.100.77",
                                                       .related = "192.168.1.5:4100",
                                                       .port = 51000,
                                                       .kind = CandidateKind::ServerReflexive}}));
  const auto pi = [](std::uint64_t sent, PairState state, CandidateKind local, AddressFamily family,
                     bool nominated) {
    return PairInfo{.checks_sent = sent,
                    .responses_received = sent / 2,
                    .state = state,
                    .local_kind = local,
                    .remote_kind = CandidateKind::ServerReflexive,
                    .local_family = family,
                    .nominated = nominated};
  };
  EXPECT_EQ(lists.pairs,
            (std::vector<PairInfo>{
                pi(6, PairState::InProgress, CandidateKind::Host, AddressFamily::V4, false),
                pi(2, PairState::Succeeded, CandidateKind::Relay, AddressFamily::V4, true),
                pi(4, PairState::Failed, CandidateKind::ServerReflexive, AddressFamily::V4, false),
                pi(0, PairState::Frozen, CandidateKind::PeerReflexive, AddressFamily::V6, false),
                pi(1, PairState::Unknown, CandidateKind::Unknown, AddressFamily::Unknown, false),
                pi(3, PairState::Waiting, CandidateKind::Unknown, AddressFamily::Unknown, false),
            }));
}

TEST(FindCandidate, IdsAndPrefixes) {
  ReportBuilder b;
  b.candidate("plain", true, CandidateType::Relay, "203.0.113.1", 3478)
      .candidate("RTCRemoteIceCandidate_far", false, CandidateType::Host, "2001:db8::7", 9)
      .pair("pair", "plain", "far", true);
  EXPECT_EQ(find_candidate(b.report, "plain"),
            (std::pair{CandidateKind::Relay, std::string("203.0.113.1:3478")}));
  EXPECT_EQ(find_candidate(b.report, "far"),
            (std::pair{CandidateKind::Host, std::string("[2001:db8::7]:9")}));
  // This id exists but names a pair, so it is no more a candidate than the unknown one after it.
  EXPECT_EQ(find_candidate(b.report, "pair"), std::nullopt);
  EXPECT_EQ(find_candidate(b.report, "nowhere"), std::nullopt);
}

}  // namespace
}  // namespace zarnu::rtc_stats
