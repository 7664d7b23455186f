// The handles of one media section of a connection: the transceiver (mid, directions,
// codec preferences, its sender and receiver slots), its sender bound to a local track
// and its receiver delivered with a remote track. They hold a weak reference to the
// connection's shared record and the section's core index; every asynchronous
// operation takes the core's lock, checks that its part exists and fails with
// "connection closed" once the connection is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <peerlink/peer_connection/types.hpp>

namespace peerlink::rtp_transceiver {

using peer_connection::Result;
using peer_connection::RtpCodecCapability;
using peer_connection::RtpCodecParameters;
using peer_connection::RtpHeaderExtensionParameters;

// As stored: 0 "Unspecified", 1 "sendrecv", 2 "sendonly", 3 "recvonly", 4 "inactive".
enum class RtpTransceiverDirection : std::uint8_t {
  Unspecified = 0,
  Sendrecv = 1,
  Sendonly = 2,
  Recvonly = 3,
  Inactive = 4,
};
std::string_view to_string(RtpTransceiverDirection direction);
bool sends(RtpTransceiverDirection direction);
bool receives(RtpTransceiverDirection direction);
RtpTransceiverDirection from_sdp(proto::sdp::Direction direction);
proto::sdp::Direction to_sdp(RtpTransceiverDirection direction);

class RtpSender;
class RtpReceiver;

class RtpTransceiver {
 public:
  // "RtpTransceiver::new": empty slots.
  static std::shared_ptr<RtpTransceiver> create(
      std::weak_ptr<peer_connection::PeerConnectionShared> connection, std::size_t index);

  std::size_t id() const { return index_; }
  boost::asio::awaitable<Result<std::optional<std::string>>> mid();
  boost::asio::awaitable<Result<std::shared_ptr<RtpSender>>> sender();  // null: none
  boost::asio::awaitable<Result<std::shared_ptr<RtpReceiver>>> receiver();
  boost::asio::awaitable<Result<RtpTransceiverDirection>> direction();
  boost::asio::awaitable<Result<void>> set_direction(RtpTransceiverDirection direction);
  boost::asio::awaitable<Result<RtpTransceiverDirection>> current_direction();
  boost::asio::awaitable<Result<void>> stop();
  boost::asio::awaitable<Result<void>> set_codec_preferences(
      std::vector<RtpCodecParameters> codecs);

  // Attaches a sender (null: none): the old one's track loses its RTCP queue and
  // binding, the new one's track is bound to this section with a fresh queue.
  boost::asio::awaitable<Result<void>> set_sender(std::shared_ptr<RtpSender> sender);
  // The driver's: the receiver of a remote track that started on this section.
  boost::asio::awaitable<void> set_receiver(std::shared_ptr<RtpReceiver> receiver);

 private:
  RtpTransceiver(std::weak_ptr<peer_connection::PeerConnectionShared> connection,
                 std::size_t index);

  std::weak_ptr<peer_connection::PeerConnectionShared> connection_;
  std::shared_ptr<runtime::primitives::Mutex<std::shared_ptr<RtpSender>>> sender_;
  std::shared_ptr<runtime::primitives::Mutex<std::shared_ptr<RtpReceiver>>> receiver_;
  std::size_t index_;
};

}  // namespace peerlink::rtp_transceiver
