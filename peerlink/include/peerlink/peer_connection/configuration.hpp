// The connection's configuration (ICE servers, transport policy) and the settings record
// of tunings the owners set: ICE timings, the replay window, the driver's options.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <peerlink/ice/agent.hpp>
#include <peerlink/peer_connection/error.hpp>
#include <peerlink/proto/crypto.hpp>
#include <peerlink/proto/time.hpp>
#include <peerlink/srtp/session.hpp>

namespace peerlink::peer_connection {

using proto::Duration;
using proto::Instant;

// ICE servers one configuration may list, and URLs per server.
inline constexpr std::size_t MAX_ICE_SERVERS = 32;
inline constexpr std::size_t MAX_URLS_PER_SERVER = 16;

struct RTCIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // never logged

  bool operator==(const RTCIceServer&) const = default;
};

// `RTCIceServer { urls: ["turn:h:3478"], username: "u", credential: <redacted> }`.
inline std::string debug_text(const RTCIceServer& server) {
  std::string out = "RTCIceServer { urls: [";
  for (std::size_t i = 0; i < server.urls.size(); ++i)
    out += (i ? ", \"" : "\"") + server.urls[i] + "\"";
  return out + "], username: \"" + server.username + "\", credential: <redacted> }";
}
inline std::ostream& operator<<(std::ostream& out, const RTCIceServer& server) {
  return out << debug_text(server);
}

// 0 unspecified, 1 all candidates, 2 relay only.
enum class RTCIceTransportPolicy : std::uint8_t { Unspecified = 0, All = 1, Relay = 2 };

struct RTCConfiguration {
  std::vector<RTCIceServer> ice_servers;
  std::string peer_identity;              // left empty
  std::vector<std::string> certificates;  // left empty
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::Unspecified;
  std::uint8_t bundle_policy = 0;
  std::uint8_t rtcp_mux_policy = 0;
  std::uint8_t sdp_semantics = 0;

  bool operator==(const RTCConfiguration&) const = default;
};

// A duration that may be absent: whole seconds and nanoseconds, with all-ones
// nanoseconds standing for none.
struct OptionalDuration {
  static constexpr std::uint32_t NONE_NANOS = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t secs = 0;
  std::uint32_t nanos = NONE_NANOS;

  static constexpr OptionalDuration none() { return {}; }
  static constexpr OptionalDuration of(Duration d) { return {d.secs, d.nanos}; }
  constexpr bool is_none() const { return nanos == NONE_NANOS; }
  constexpr std::optional<Duration> value() const {
    if (is_none()) return std::nullopt;
    return Duration{secs, nanos};
  }
  constexpr Duration value_or(Duration fallback) const {
    return is_none() ? fallback : Duration{secs, nanos};
  }
  bool operator==(const OptionalDuration&) const = default;
};

// What the ICE agent uses when a timing is none.
inline constexpr Duration DEFAULT_DISCONNECTED_TIMEOUT = Duration::from_secs(5);
inline constexpr Duration DEFAULT_FAILED_TIMEOUT = Duration::from_secs(25);
inline constexpr Duration DEFAULT_KEEPALIVE_INTERVAL = Duration::from_secs(2);
inline constexpr Duration DEFAULT_CHECK_INTERVAL = Duration::from_millis(200);
inline constexpr Duration DEFAULT_HOST_ACCEPTANCE_WAIT = Duration{};
inline constexpr Duration DEFAULT_SRFLX_ACCEPTANCE_WAIT = Duration::from_millis(500);
inline constexpr Duration DEFAULT_PRFLX_ACCEPTANCE_WAIT = Duration::from_secs(1);
inline constexpr Duration DEFAULT_RELAY_ACCEPTANCE_WAIT = Duration::from_secs(2);
inline constexpr std::uint16_t DEFAULT_MAX_BINDING_REQUESTS = 7;

struct Settings {
  std::uint8_t ice_restart_detection = 0;
  std::uint8_t driver_option = 1;
  OptionalDuration disconnected_timeout;
  OptionalDuration failed_timeout;
  OptionalDuration keepalive_interval;
  OptionalDuration check_interval;
  OptionalDuration host_acceptance_wait;
  OptionalDuration srflx_acceptance_wait;
  OptionalDuration prflx_acceptance_wait;
  OptionalDuration relay_acceptance_wait;
  std::optional<std::uint16_t> max_binding_requests;
  OptionalDuration driver_timeout;
  std::shared_ptr<const proto::CryptoProvider> crypto_provider;
  // The inbound SRTP replay window, in packets.
  std::size_t srtp_replay_window = srtp::REPLAY_WINDOW;
};

// The ICE timings of a settings record with the agent's defaults put in for none; a
// zero check interval also means the default.
struct IceTimings {
  Duration disconnected_timeout;
  Duration failed_timeout;
  Duration keepalive_interval;
  Duration check_interval;
  Duration host_acceptance_wait;
  Duration srflx_acceptance_wait;
  Duration prflx_acceptance_wait;
  Duration relay_acceptance_wait;
  std::uint16_t max_binding_requests = DEFAULT_MAX_BINDING_REQUESTS;

  bool operator==(const IceTimings&) const = default;
};
IceTimings ice_timings(const Settings& settings);

// The agent's configuration for these servers, policy and settings, with the given
// local credentials and role. Refuses a server list over the bounds or a URL that does
// not read; a TURN URL takes its server's username and credential.
Result<ice::IceAgentConfig> ice_agent_config(const RTCConfiguration& configuration,
                                             const Settings& settings, std::string ufrag,
                                             std::string pwd, bool controlling);

}  // namespace peerlink::peer_connection
