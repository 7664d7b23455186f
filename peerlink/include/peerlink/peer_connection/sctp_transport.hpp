// A read-only view of the connection's SCTP transport; it holds the shared record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include <peerlink/peer_connection/transport_objects.hpp>
#include <peerlink/peer_connection/types.hpp>

namespace peerlink::peer_connection {

// 1 connecting, 2 connected, 3 closed.
enum class RTCSctpTransportState : std::uint8_t { Unspecified, Connecting, Connected, Closed };

class SctpTransport {
 public:
  explicit SctpTransport(std::shared_ptr<PeerConnectionShared> connection)
      : connection_(std::move(connection)) {}

  std::uint64_t stack_value() const { return 0; }
  std::shared_ptr<DtlsTransport> transport() const {
    return std::make_shared<DtlsTransport>(TransportOwner::Sctp, 0, connection_);
  }
  // "SCTPTransport not existed" while the core has no SCTP transport.
  boost::asio::awaitable<Result<RTCSctpTransportState>> state();
  boost::asio::awaitable<Result<std::uint32_t>> max_message_size();
  boost::asio::awaitable<Result<std::optional<std::uint16_t>>> max_channels();

 private:
  std::shared_ptr<PeerConnectionShared> connection_;
};

}  // namespace peerlink::peer_connection
