// Reading a peer connection's statistics report into the link records. Only reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <peerlink/peer_connection/stats.hpp>

#include "rtc_stats/records.hpp"

namespace zarnu::rtc_stats {

// The route of the first nominated pair in report order, none without one. A relayed route
// carries the relay diagnosis, made with the link's relay-only flag.
std::optional<LinkRoute> link_route(const peerlink::peer_connection::StatsReport& report,
                                    bool force_relay);

// The candidate's kind and host:port, under its id or its local or remote prefixed id.
std::optional<std::pair<CandidateKind, std::string>> find_candidate(
    const peerlink::peer_connection::StatsReport& report, std::string_view id);

// Every candidate and pair of the report, in report order.
RouteLists collect(const peerlink::peer_connection::StatsReport& report);

// The round trip in whole ms (halves away from zero), none unless positive.
std::optional<std::uint32_t> round_trip_ms(double seconds);

}  // namespace zarnu::rtc_stats
