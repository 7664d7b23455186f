// The driver task of one peer connection: the only code on the connection's sockets.
// It binds them, then passes (flush, events, media) until quiet and waits for the
// earliest deadline, a message, a datagram, an ICE-TCP event or data-channel room.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <peerlink/peer_connection/configuration.hpp>
#include <peerlink/peer_connection/transport/interfaces.hpp>
#include <peerlink/proto/crypto.hpp>
#include <peerlink/runtime/peer_connection_shared.hpp>
#include <peerlink/runtime/primitives.hpp>

namespace peerlink::peer_connection::driver {

// Success, or the text of the first bind's error.
using StartReport = std::expected<void, std::string>;
// Nothing is ever sent on it; its closing tells that the driver has ended.
struct DriverDone {};

struct DriverSettings {
  std::vector<std::string> udp_bind_addresses;
  std::vector<std::string> tcp_bind_addresses;
  bool mdns_enabled = false;
  std::vector<RTCIceServer> ice_servers;
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::Unspecified;
  // Present: the driver signals `progress` each time it goes idle.
  std::optional<std::uint64_t> notify_on_idle;
  std::shared_ptr<const proto::CryptoProvider> crypto_provider;
  // Retransmission time-out of TURN requests (0: 200 ms).
  std::uint64_t turn_rto_ms = 0;
  // How wildcard bind addresses are expanded (empty: the system's interfaces).
  BindAddrOptions bind_options;
  std::optional<runtime::primitives::Sender<StartReport>> start_report;
  std::optional<runtime::primitives::Sender<DriverDone>> driver_done;
};

// Defined in driver_impl.hpp, which only the code instantiating it includes: the peer
// connection for its real types, and the driver's tests for theirs.
template <class Types>
boost::asio::awaitable<void> driver_task(
    std::shared_ptr<runtime::PeerConnectionShared<Types>> shared,
    runtime::primitives::Receiver<typename Types::DriverMessage> messages, DriverSettings settings);

}  // namespace peerlink::peer_connection::driver
