#include <peerlink/peer_connection/signaling.hpp>

#include <fmt/format.h>

namespace peerlink::peer_connection {

std::string_view to_string(RTCSignalingState state) {
  switch (state) {
    case RTCSignalingState::Stable:
      return "stable";
    case RTCSignalingState::HaveLocalOffer:
      return "have-local-offer";
    case RTCSignalingState::HaveRemoteOffer:
      return "have-remote-offer";
    case RTCSignalingState::HaveLocalPranswer:
      return "have-local-pranswer";
    case RTCSignalingState::HaveRemotePranswer:
      return "have-remote-pranswer";
    case RTCSignalingState::Closed:
      return "closed";
    case RTCSignalingState::Unspecified:
      break;
  }
  return "Unspecified";
}

std::string_view to_string(RTCSdpType type) {
  switch (type) {
    case RTCSdpType::Offer:
      return "offer";
    case RTCSdpType::Pranswer:
      return "pranswer";
    case RTCSdpType::Answer:
      return "answer";
    case RTCSdpType::Rollback:
      return "rollback";
    case RTCSdpType::Unspecified:
      break;
  }
  return "Unspecified";
}

Result<RTCSignalingState> next_signaling_state(RTCSignalingState current, DescriptionSide side,
                                               RTCSdpType type) {
  using S = RTCSignalingState;
  using T = RTCSdpType;
  const bool local = side == DescriptionSide::Local;
  switch (current) {
    case S::Stable:
      if (type == T::Offer) return local ? S::HaveLocalOffer : S::HaveRemoteOffer;
      break;
    case S::HaveLocalOffer:
      if (local && type == T::Offer) return S::HaveLocalOffer;
      if (local && type == T::Rollback) return S::Stable;
      if (!local && type == T::Answer) return S::Stable;
      if (!local && type == T::Pranswer) return S::HaveRemotePranswer;
      break;
    case S::HaveRemoteOffer:
      if (!local && type == T::Offer) return S::HaveRemoteOffer;
      if (!local && type == T::Rollback) return S::Stable;
      if (local && type == T::Answer) return S::Stable;
      if (local && type == T::Pranswer) return S::HaveLocalPranswer;
      break;
    case S::HaveLocalPranswer:
      if (local && type == T::Pranswer) return S::HaveLocalPranswer;
      if (local && type == T::Answer) return S::Stable;
      break;
    case S::HaveRemotePranswer:
      if (!local && type == T::Pranswer) return S::HaveRemotePranswer;
      if (!local && type == T::Answer) return S::Stable;
      break;
    case S::Closed:
    case S::Unspecified:
      break;
  }
  return fail(
      ErrorKind::ErrSignalingStateProposedTransitionInvalid,
      fmt::format("{} {} in {}", local ? "local" : "remote", to_string(type), to_string(current)));
}

}  // namespace peerlink::peer_connection
