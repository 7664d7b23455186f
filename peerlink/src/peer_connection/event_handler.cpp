#include <peerlink/peer_connection/event_handler.hpp>

namespace peerlink::peer_connection {

boost::asio::awaitable<bool> deliver_state_event(PeerConnectionEventHandler& handler,
                                                 PeerConnectionEvent event) {
  switch (event.index()) {
    case 0:
      co_await handler.on_negotiation_needed();
      co_return true;
    case 1:
      co_await handler.on_ice_candidate(std::move(std::get<OnIceCandidate>(event).candidate));
      co_return true;
    case 2:
      co_await handler.on_ice_candidate_error(std::move(std::get<OnIceCandidateError>(event)));
      co_return true;
    case 3:
      co_await handler.on_signaling_state_change(std::get<OnSignalingStateChange>(event).state);
      co_return true;
    case 4:
      co_await handler.on_ice_connection_state_change(
          std::get<OnIceConnectionStateChange>(event).state);
      co_return true;
    case 5:
      co_await handler.on_ice_gathering_state_change(
          std::get<OnIceGatheringStateChange>(event).state);
      co_return true;
    case 6:
      co_await handler.on_connection_state_change(
          std::get<OnPeerConnectionStateChange>(event).state);
      co_return true;
    default:
      co_return false;
  }
}

}  // namespace peerlink::peer_connection
