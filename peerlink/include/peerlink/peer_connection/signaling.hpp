// The offer/answer state machine: which description may be set in which state, and the
// state it leads to.
#pragma once

#include <cstdint>
#include <string_view>

#include <peerlink/peer_connection/error.hpp>

namespace peerlink::peer_connection {

enum class RTCSignalingState : std::uint8_t {
  Unspecified,
  Stable,
  HaveLocalOffer,
  HaveRemoteOffer,
  HaveLocalPranswer,
  HaveRemotePranswer,
  Closed,
};
// "stable", "have-local-offer", ...; "Unspecified".
std::string_view to_string(RTCSignalingState state);

enum class RTCSdpType : std::uint8_t { Unspecified, Offer, Pranswer, Answer, Rollback };
// "offer", "pranswer", "answer", "rollback"; "Unspecified".
std::string_view to_string(RTCSdpType type);

enum class DescriptionSide : std::uint8_t { Local, Remote };

// The state after setting a description of `type` on `side` in `current`; a move the
// table does not allow fails with "invalid proposed signaling state transition".
Result<RTCSignalingState> next_signaling_state(RTCSignalingState current, DescriptionSide side,
                                               RTCSdpType type);

}  // namespace peerlink::peer_connection
