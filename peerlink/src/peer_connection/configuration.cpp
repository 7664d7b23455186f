#include <peerlink/peer_connection/configuration.hpp>

#include <fmt/format.h>

namespace peerlink::peer_connection {

IceTimings ice_timings(const Settings& s) {
  IceTimings t;
  t.disconnected_timeout = s.disconnected_timeout.value_or(DEFAULT_DISCONNECTED_TIMEOUT);
  t.failed_timeout = s.failed_timeout.value_or(DEFAULT_FAILED_TIMEOUT);
  t.keepalive_interval = s.keepalive_interval.value_or(DEFAULT_KEEPALIVE_INTERVAL);
  t.check_interval = s.check_interval.value_or(DEFAULT_CHECK_INTERVAL);
  if (t.check_interval.is_zero()) t.check_interval = DEFAULT_CHECK_INTERVAL;
  t.host_acceptance_wait = s.host_acceptance_wait.value_or(DEFAULT_HOST_ACCEPTANCE_WAIT);
  t.srflx_acceptance_wait = s.srflx_acceptance_wait.value_or(DEFAULT_SRFLX_ACCEPTANCE_WAIT);
  t.prflx_acceptance_wait = s.prflx_acceptance_wait.value_or(DEFAULT_PRFLX_ACCEPTANCE_WAIT);
  t.relay_acceptance_wait = s.relay_acceptance_wait.value_or(DEFAULT_RELAY_ACCEPTANCE_WAIT);
  t.max_binding_requests = s.max_binding_requests.value_or(DEFAULT_MAX_BINDING_REQUESTS);
  return t;
}

Result<ice::IceAgentConfig> ice_agent_config(const RTCConfiguration& configuration,
                                             const Settings& settings, std::string ufrag,
                                             std::string pwd, bool controlling) {
  if (configuration.ice_servers.size() > MAX_ICE_SERVERS)
    return fail(ErrorKind::Ice, fmt::format("more than {} ICE servers", MAX_ICE_SERVERS));
  ice::IceAgentConfig config;
  for (const auto& server : configuration.ice_servers) {
    if (server.urls.size() > MAX_URLS_PER_SERVER)
      return fail(ErrorKind::Ice,
                  fmt::format("more than {} URLs in one ICE server", MAX_URLS_PER_SERVER));
    for (const auto& text : server.urls) {
      auto url = ice::url::IceUrl::parse(text);
      if (!url) return fail(ErrorKind::Ice, url.error().message());
      if (url->scheme == ice::url::SchemeType::Turn || url->scheme == ice::url::SchemeType::Turns) {
        url->username = server.username;
        url->password = server.credential;
      }
      config.servers.push_back(std::move(*url));
    }
  }
  if (configuration.ice_transport_policy == RTCIceTransportPolicy::Relay)
    config.allowed_candidate_types = {ice::CandidateType::Relay};
  const IceTimings t = ice_timings(settings);
  config.ufrag = std::move(ufrag);
  config.pwd = std::move(pwd);
  config.check_period = t.check_interval;
  config.disconnect_timeout = t.disconnected_timeout;
  config.fail_timeout = t.failed_timeout;
  config.keepalive_period = t.keepalive_interval;
  config.host_acceptance_wait = t.host_acceptance_wait;
  config.srflx_acceptance_wait = t.srflx_acceptance_wait;
  config.prflx_acceptance_wait = t.prflx_acceptance_wait;
  config.relay_acceptance_wait = t.relay_acceptance_wait;
  config.binding_request_limit = t.max_binding_requests;
  config.controlling = controlling;
  return config;
}

}  // namespace peerlink::peer_connection
