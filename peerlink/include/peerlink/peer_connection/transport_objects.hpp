// Read-only views of the connection's DTLS and ICE transports, reached from the SCTP
// transport (owner 0), a sender (1) or a receiver (2). They hold the shared record and
// fail with "DTLSTransport not existed" once what they speak for is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <peerlink/peer_connection/types.hpp>

namespace peerlink::peer_connection {

enum class TransportOwner : std::uint64_t { Sctp = 0, Sender = 1, Receiver = 2 };
// 1 "controlling", 2 "controlled".
enum class RTCIceRole : std::uint8_t { Unspecified, Controlling, Controlled };

class IceTransport {
 public:
  IceTransport(TransportOwner owner, std::size_t index,
               std::shared_ptr<PeerConnectionShared> connection)
      : owner_(owner), index_(index), connection_(std::move(connection)) {}

  std::uint64_t stack_value() const { return 0; }
  std::uint16_t component() const { return 0; }
  boost::asio::awaitable<Result<RTCIceRole>> role();
  boost::asio::awaitable<Result<RTCIceConnectionState>> state();
  boost::asio::awaitable<Result<RTCIceGatheringState>> gathering_state();
  boost::asio::awaitable<Result<std::vector<ice::Candidate>>> get_local_candidates();
  boost::asio::awaitable<Result<std::vector<ice::Candidate>>> get_remote_candidates();
  boost::asio::awaitable<Result<std::optional<IceCandidatePair>>> get_selected_candidate_pair();
  boost::asio::awaitable<Result<IceParameters>> get_local_parameters();
  boost::asio::awaitable<Result<std::optional<IceParameters>>> get_remote_parameters();

 private:
  boost::asio::awaitable<Result<TransportInfo>> info();

  TransportOwner owner_;
  std::size_t index_;
  std::shared_ptr<PeerConnectionShared> connection_;
};

class DtlsTransport {
 public:
  DtlsTransport(TransportOwner owner, std::size_t index,
                std::shared_ptr<PeerConnectionShared> connection)
      : owner_(owner), index_(index), connection_(std::move(connection)) {}

  std::uint64_t stack_value() const { return 0; }
  std::shared_ptr<IceTransport> ice_transport() const {
    return std::make_shared<IceTransport>(owner_, index_, connection_);
  }
  boost::asio::awaitable<Result<std::uint8_t>> state();
  boost::asio::awaitable<Result<std::vector<std::vector<std::uint8_t>>>> get_remote_certificates();

 private:
  TransportOwner owner_;
  std::size_t index_;
  std::shared_ptr<PeerConnectionShared> connection_;
};

// Whether what a transport handle speaks for still exists (under the core's lock).
bool transport_owner_exists(const Core& core, TransportOwner owner, std::size_t index);

}  // namespace peerlink::peer_connection
