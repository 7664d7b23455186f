// The record an owner fills, setter after setter, to make one peer connection. `prepare`
// takes the first steps of building: the runtime (a DefaultRuntime when none is given),
// the cryptographic provider, the core and the event handler check; the driver then
// starts from what it returns.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <peerlink/peer_connection/core.hpp>
#include <peerlink/peer_connection/event_handler.hpp>
#include <peerlink/runtime/runtime.hpp>

namespace peerlink::peer_connection {

inline constexpr std::uint64_t NO_BUFFER_LIMIT = std::numeric_limits<std::uint64_t>::max();

struct PeerConnectionBuilder {
  CoreConfig stack;
  std::vector<std::string> bind_addresses;
  std::vector<std::string> second_addresses;
  Settings settings;
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<PeerConnectionEventHandler> event_handler;
  std::uint64_t reactor_pool_size = 0;
  std::uint64_t data_channel_buffer_limit = NO_BUFFER_LIMIT;

  PeerConnectionBuilder with_configuration(RTCConfiguration configuration) &&;
  PeerConnectionBuilder with_codecs(MediaEngine codecs) &&;
  PeerConnectionBuilder with_interceptor_registry(interceptor::Registry registry) &&;
  PeerConnectionBuilder with_settings(Settings value) &&;
  PeerConnectionBuilder with_bind_addresses(std::vector<std::string> addresses) &&;
  PeerConnectionBuilder with_runtime(std::shared_ptr<runtime::Runtime> value) &&;
  PeerConnectionBuilder with_event_handler(std::shared_ptr<PeerConnectionEventHandler> handler) &&;
};

// What the driver's start needs from a prepared builder.
struct PreparedConnection {
  Core core;
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<PeerConnectionEventHandler> event_handler;
  std::shared_ptr<const proto::CryptoProvider> crypto_provider;
  std::vector<std::string> bind_addresses;
  std::vector<std::string> second_addresses;
  std::vector<RTCIceServer> ice_servers;
  OptionalDuration driver_timeout;
  std::uint8_t ice_restart_detection = 0;
  std::uint8_t driver_option = 1;
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::Unspecified;
  std::uint64_t reactor_pool_size = 0;
  std::uint64_t data_channel_buffer_limit = NO_BUFFER_LIMIT;  // 0 given means none
};

// Consumes the builder. Fails with the core's error, or "no event handler found" (the
// core is released and nothing else was made).
Result<PreparedConnection> prepare(PeerConnectionBuilder builder);

}  // namespace peerlink::peer_connection
