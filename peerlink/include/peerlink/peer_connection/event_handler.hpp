// The owner's side of a connection's events: nine notifications in the events' order,
// each asynchronous and, unless the owner overrides it, doing nothing. The driver calls
// them one at a time and waits for each.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include <peerlink/peer_connection/events.hpp>

namespace peerlink::media_stream::track_remote {
class TrackRemote;
}
namespace peerlink::sctp {
template <class Types>
class DataChannel;
}

namespace peerlink::peer_connection {

struct Types;
// The connection's data-channel handle (peerlink/data_channel/data_channel.hpp).
using DataChannelHandle = sctp::DataChannel<Types>;

class PeerConnectionEventHandler {
 public:
  virtual ~PeerConnectionEventHandler() = default;

  virtual boost::asio::awaitable<void> on_negotiation_needed() { co_return; }
  virtual boost::asio::awaitable<void> on_ice_candidate(std::optional<ice::Candidate>) {
    co_return;
  }
  virtual boost::asio::awaitable<void> on_ice_candidate_error(OnIceCandidateError) { co_return; }
  virtual boost::asio::awaitable<void> on_signaling_state_change(RTCSignalingState) { co_return; }
  virtual boost::asio::awaitable<void> on_ice_connection_state_change(RTCIceConnectionState) {
    co_return;
  }
  virtual boost::asio::awaitable<void> on_ice_gathering_state_change(RTCIceGatheringState) {
    co_return;
  }
  virtual boost::asio::awaitable<void> on_connection_state_change(RTCPeerConnectionState) {
    co_return;
  }
  virtual boost::asio::awaitable<void> on_data_channel(std::shared_ptr<DataChannelHandle>) {
    co_return;
  }
  virtual boost::asio::awaitable<void> on_track(
      std::shared_ptr<media_stream::track_remote::TrackRemote>) {
    co_return;
  }
};

// Calls the notification of an event of kinds 0 to 6 and waits for it. Kinds 7 and 8
// need the handle the driver builds first, so they are not delivered here: false.
boost::asio::awaitable<bool> deliver_state_event(PeerConnectionEventHandler& handler,
                                                 PeerConnectionEvent event);

}  // namespace peerlink::peer_connection
