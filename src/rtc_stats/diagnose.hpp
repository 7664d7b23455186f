// Why a link runs through the TURN relay, worked out from what its ICE agent knows, and the
// short route label of the stats lines. Kept beside the link statistics, which call it and
// whose records it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "rtc_stats/records.hpp"

namespace zarnu::rtc_stats::diagnose {

// The address families the diagnosis looks at; unreadable: texts that are no IP address
// (mDNS names).
enum class Family : std::uint8_t { V4, V6, Unreadable };

// None for a direct link or when nothing is known.
std::optional<RelayReason> why_relay(const rtc_stats::RouteLists& lists, bool force_relay);

// The reason for one address family.
RelayReason classify_relay(const rtc_stats::RouteLists& lists, Family family);

// Two server-reflexive candidates of one base with different mappings.
bool is_symmetric_nat(std::span<const rtc_stats::CandidateInfo> candidates);

// 0 mildest (codes 0, 6) .. 4 harshest (codes 1, 2).
std::uint8_t relay_mildness(std::uint8_t code);

// The sentence of a reason.
std::string why_relay_text(const RelayReason& reason);

// "direct · 18 ms", "relay · IPv6 · 41 ms · the relay was ready first; ...".
std::string route_text(const rtc_stats::LinkRoute& route, const std::optional<RelayReason>& reason);

}  // namespace zarnu::rtc_stats::diagnose
