#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <peerlink/peer_connection/event_handler.hpp>

#include "test_support.hpp"

namespace peerlink::peer_connection {
namespace {

// Records the notifications it implements; the rest stay at their defaults.
class Recorder final : public PeerConnectionEventHandler {
 public:
  std::vector<std::string> calls;
  boost::asio::awaitable<void> on_ice_candidate(std::optional<ice::Candidate> c) override {
    calls.push_back(c ? "candidate" : "end of candidates");
    co_return;
  }
  boost::asio::awaitable<void> on_ice_connection_state_change(RTCIceConnectionState s) override {
    calls.push_back("ice " + std::to_string(static_cast<int>(s)));
    co_return;
  }
  boost::asio::awaitable<void> on_connection_state_change(RTCPeerConnectionState s) override {
    calls.push_back("pc " + std::to_string(static_cast<int>(s)));
    co_return;
  }
};

TEST(PcEventHandler, EachStateEventReachesItsNotificationAndDefaultsDoNothing) {
  auto rt = runtime::testing::make_runtime();
  Recorder recorder;
  std::vector<bool> delivered;
  const std::vector<PeerConnectionEvent> events = {
      OnNegotiationNeeded{},
      OnIceCandidate{std::nullopt},
      OnIceCandidateError{"10.0.0.1", 3478, "stun:x", 701, "timeout"},
      OnSignalingStateChange{RTCSignalingState::HaveLocalOffer},
      OnIceConnectionStateChange{RTCIceConnectionState::Connected},
      OnIceGatheringStateChange{RTCIceGatheringState::Complete},
      OnPeerConnectionStateChange{RTCPeerConnectionState::Connected},
      OnDataChannel{7},
      OnTrack{},
  };
  runtime::testing::run(*rt, [&]() -> boost::asio::awaitable<void> {
    for (const auto& e : events) delivered.push_back(co_await deliver_state_event(recorder, e));
  });
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"end of candidates", "ice 3", "pc 3"}));
  EXPECT_EQ(delivered, (std::vector<bool>{true, true, true, true, true, true, true, false, false}));
}

TEST(PcEventHandler, StateBytesAreTheDocumentedNumbers) {
  EXPECT_EQ(static_cast<int>(RTCSignalingState::Stable), 1);
  EXPECT_EQ(static_cast<int>(RTCSignalingState::HaveRemotePranswer), 5);
  EXPECT_EQ(static_cast<int>(RTCSignalingState::Closed), 6);
  EXPECT_EQ(static_cast<int>(RTCIceConnectionState::Connected), 3);
  EXPECT_EQ(static_cast<int>(RTCIceGatheringState::Complete), 3);
  EXPECT_EQ(static_cast<int>(RTCPeerConnectionState::Connected), 3);
  EXPECT_EQ(static_cast<int>(RTCPeerConnectionState::Closed), 6);
}

}  // namespace
}  // namespace peerlink::peer_connection
