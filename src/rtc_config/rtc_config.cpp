/*
 * Carries ICE servers in two steps: ice_from_ready sorts the URLs of a server list into STUN and
 * TURN, and ice_servers turns such a configuration into the entries a peer connection takes.
 */
#include "rtc_config/rtc_config.hpp"

#include <string>
#include <string_view>

namespace zarnu::rtc_config {
namespace {

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

std::optional<config::IceConfig> ice_from_ready(std::span<const net::proto::IceServer> servers,
                                                bool force_relay) {
  if (servers.empty()) return std::nullopt;
  config::IceConfig out;
  for (const auto& server : servers) {
    for (const std::string& url : server.urls) {
      if (url.size() < 4) continue;
      const std::string_view scheme = std::string_view(url).substr(0, 4);
      // Four characters are compared, so "stuns:" and "turns:" URLs match as well. Once a TURN
      // server is set, later ones are passed over.
      if (scheme == "stun") {
        out.stun.push_back(url);
      } else if (scheme == "turn" && !out.turn) {
        out.turn = config::TurnServer{url, server.username.value_or(""),
                                      platform::Secret(server.credential.value_or(""))};
      }
    }
  }
  // The built-in server is added when the list has no STUN URL or just one other URL; two or more,
  // or the built-in one alone, stay as they are.
  if (out.stun.empty())
    out.stun.emplace_back(config::BUILT_IN_STUN);
  else if (out.stun.size() == 1 && out.stun.front() != config::BUILT_IN_STUN)
    out.stun.emplace_back(config::BUILT_IN_STUN);
  out.force_relay = force_relay;
  return out;
}

std::vector<peerlink::peer_connection::RTCIceServer> ice_servers(const config::IceConfig& ice) {
  std::vector<peerlink::peer_connection::RTCIceServer> out;
  for (const std::string& url : ice.stun) {
    const auto trimmed = trim(url);
    if (trimmed.empty()) continue;
    out.push_back({{std::string(trimmed)}, {}, {}});
  }
  // The TURN entry goes last, and the credential leaves its Secret wrapper only here.
  if (ice.turn)
    out.push_back(
        {{ice.turn->url}, ice.turn->username, std::string(ice.turn->credential.expose())});
  return out;
}

}  // namespace zarnu::rtc_config
