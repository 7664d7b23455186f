#pragma once

// Bind addresses, the IPv6 route probe, the RED codec entry and the address-text readings
// shared by the voice, stream and viewer connections.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <peerlink/peer_connection/configuration.hpp>
#include <peerlink/peer_connection/media_engine.hpp>

#include "rtc_stats/address.hpp"

namespace zarnu::rtc_setup {

inline constexpr uint8_t OPUS_PAYLOAD_TYPE = 111;
inline constexpr uint8_t RED_PAYLOAD_TYPE = 63;

// A public IPv6 address (a DNS resolver) that only serves to ask for a route.
inline constexpr std::string_view PROBE_TARGET = "2001:4860:4860::8888";
inline constexpr uint16_t PROBE_PORT = 53;

// The setting block of the voice and stream links: disconnected after 2 s, keepalives every
// 0.5 s, checks every 50 ms, host pairs at once and reflexive ones after 100 ms, relay pairs
// after `relay_wait`, 28 binding requests, a replay window of 2048.
peerlink::peer_connection::Settings link_settings(std::chrono::milliseconds relay_wait);

// "0.0.0.0:0", then "[" global IPv6 "]:0" when the probe finds one; IPv4 only, without a
// probe, when ZARNU_NO_IPV6 is "1".
std::vector<std::string> network_types();
std::vector<std::string> network_types(std::string_view target, uint16_t port = PROBE_PORT);

// The global IPv6 source address the system would route to the target; sends nothing.
std::optional<std::string> ipv6_route();
std::optional<std::string> ipv6_route(std::string_view target, uint16_t port = PROBE_PORT);

// The local address an IPv6-only UDP socket gets when connected to the target (any scope),
// none when it cannot be bound or connected.
std::optional<std::string> probe_source(std::string_view target, uint16_t port);

// 2000::/3 without 6to4 (2002::/16), Teredo (2001::/32) and documentation (2001:db8::/32).
bool is_global_ipv6(const std::array<uint8_t, 16>& address);
bool is_global_ipv6(std::string_view text);

// "audio/red" 48000/2 "111/111" at payload type 63.
peerlink::peer_connection::RtpCodecParameters red_codec();

using rtc_stats::host_port;
using rtc_stats::is_ipv6;
using rtc_stats::is_public;

}  // namespace zarnu::rtc_setup
