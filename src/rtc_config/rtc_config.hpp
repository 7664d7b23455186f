#pragma once

// The ICE servers of every peer connection the client builds (voice, stream, viewer).

#include <optional>
#include <span>
#include <vector>

#include <peerlink/peer_connection/configuration.hpp>

#include "config/stream_settings.hpp"
#include "net/proto/records.hpp"

namespace zarnu::rtc_config {

// The server's ICE list as the engines' configuration; none for an empty list. STUN URLs in
// order ("stun" prefix, exact case), the first "turn" URL with its server's credentials; the
// built-in STUN server fills an empty list and backs up a single foreign one.
std::optional<config::IceConfig> ice_from_ready(std::span<const net::proto::IceServer> servers,
                                                bool force_relay);

// One entry per non-blank (trimmed) STUN URL, then the TURN server.
std::vector<peerlink::peer_connection::RTCIceServer> ice_servers(const config::IceConfig& ice);

}  // namespace zarnu::rtc_config
