#include <peerlink/peer_connection/builder.hpp>

#include <peerlink/runtime/default_runtime.hpp>

namespace peerlink::peer_connection {

PeerConnectionBuilder PeerConnectionBuilder::with_configuration(RTCConfiguration v) && {
  stack.configuration = std::move(v);
  return std::move(*this);
}
PeerConnectionBuilder PeerConnectionBuilder::with_codecs(MediaEngine v) && {
  stack.media_engine = std::move(v);
  return std::move(*this);
}
PeerConnectionBuilder PeerConnectionBuilder::with_interceptor_registry(interceptor::Registry v) && {
  stack.interceptors = std::move(v);
  return std::move(*this);
}
PeerConnectionBuilder PeerConnectionBuilder::with_settings(Settings v) && {
  settings = std::move(v);
  return std::move(*this);
}
PeerConnectionBuilder PeerConnectionBuilder::with_bind_addresses(std::vector<std::string> v) && {
  bind_addresses = std::move(v);
  return std::move(*this);
}
PeerConnectionBuilder PeerConnectionBuilder::with_runtime(std::shared_ptr<runtime::Runtime> v) && {
  runtime = std::move(v);
  return std::move(*this);
}
PeerConnectionBuilder PeerConnectionBuilder::with_event_handler(
    std::shared_ptr<PeerConnectionEventHandler> v) && {
  event_handler = std::move(v);
  return std::move(*this);
}

Result<PreparedConnection> prepare(PeerConnectionBuilder builder) {
  auto rt = builder.runtime ? std::move(builder.runtime)
                            : std::make_shared<runtime::defaults::DefaultRuntime>();
  if (!builder.settings.crypto_provider)
    builder.settings.crypto_provider = proto::default_crypto_provider();
  const Settings settings = builder.settings;
  const RTCConfiguration configuration = builder.stack.configuration;
  builder.stack.settings = std::move(builder.settings);
  auto core = Core::create(std::move(builder.stack), rt->now());
  if (!core) return std::unexpected(core.error());
  if (!builder.event_handler) return std::unexpected(Error::general("no event handler found"));
  return PreparedConnection{
      std::move(*core),
      std::move(rt),
      std::move(builder.event_handler),
      settings.crypto_provider,
      std::move(builder.bind_addresses),
      std::move(builder.second_addresses),
      configuration.ice_servers,
      settings.driver_timeout,
      settings.ice_restart_detection,
      settings.driver_option,
      configuration.ice_transport_policy,
      builder.reactor_pool_size,
      builder.data_channel_buffer_limit == 0 ? NO_BUFFER_LIMIT : builder.data_channel_buffer_limit,
  };
}

}  // namespace peerlink::peer_connection
