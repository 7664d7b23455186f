// One datagram as the protocol objects take it in and hand it out, with the transport
// context it travels in.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <peerlink/proto/socket_addr.hpp>
#include <peerlink/proto/time.hpp>

namespace peerlink::proto {

// The two ECN bits of RFC 3168; none is Not-ECT.
enum class EcnCodepoint : std::uint8_t { Ect1 = 1, Ect0 = 2, Ce = 3 };

enum class TransportProtocol : std::uint8_t { Udp, Tcp };

struct TransportContext {
  SocketAddr local_addr;
  SocketAddr peer_addr;
  TransportProtocol transport_protocol = TransportProtocol::Udp;
  std::optional<EcnCodepoint> ecn;

  bool operator==(const TransportContext&) const = default;
};

struct TaggedDatagram {
  Instant now{};
  TransportContext transport;
  std::vector<std::uint8_t> message;

  bool operator==(const TaggedDatagram&) const = default;
};

}  // namespace peerlink::proto
