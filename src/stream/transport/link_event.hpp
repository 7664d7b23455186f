// What a viewer link tells the stream engine: its local candidates, its connection state,
// that its viewer needs a keyframe, and the rate its viewer can take.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "net/proto/ids.hpp"

namespace zarnu::stream::transport {

using UserId = net::proto::UserId;

// The state of a viewer's connection, as the engine reports it.
enum class ViewerState : std::uint8_t { Connecting, Connected, Disconnected, Failed, Closed };

namespace link_event {
// The JSON text of the candidate's `RTCIceCandidateInit`.
struct Candidate {
  std::string text;
};
struct State {
  ViewerState state = ViewerState::Connecting;
};
struct KeyframeNeeded {};
struct Rate {
  std::uint32_t bps = 0;
};
// Sent right after the viewer's answer was applied.
struct Codecs {
  bool av1 = false;
};
}  // namespace link_event

struct ViewerLinkEvent {
  UserId viewer;
  std::variant<link_event::Candidate, link_event::State, link_event::KeyframeNeeded,
               link_event::Rate, link_event::Codecs>
      value;
};

// Hands one event to the engine from any thread; false once the engine's queue is gone.
using LinkEventSender = std::function<bool(ViewerLinkEvent)>;

}  // namespace zarnu::stream::transport
