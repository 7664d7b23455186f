// Data channels through the core pair: the application section, the association over
// DTLS, a channel opened on each side and messages both ways; the core's other
// additions (gathering events, candidates in local descriptions, configuration, track
// ends, a rolled-back restart).
#include <gtest/gtest.h>

#include "pc_core_pair.hpp"

namespace peerlink::peer_connection::test {
namespace {

using sctp::DataChannelState;
using Bytes = std::vector<std::uint8_t>;

std::vector<DataChannelReceived> received(Side& s) {
  std::vector<DataChannelReceived> out;
  while (auto m = s.core.poll_data_channel_message()) out.push_back(std::move(*m));
  return out;
}

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(PcCoreData, ChannelsOpenOnBothSidesAndCarryMessagesBothWays) {
  CorePair pair;
  auto a_id = pair.a().core.create_data_channel("chat", {}, pair.now());
  ASSERT_TRUE(a_id);
  EXPECT_EQ(pair.a().core.data_channel(*a_id)->ready_state, DataChannelState::Connecting);
  // Sends before the association are refused as not open yet.
  EXPECT_EQ(pair.a().core.data_channel_send(*a_id, true, bytes("early"), pair.now()).error().kind,
            sctp::ErrorKind::NotOpenYet);
  pair.pump();
  EXPECT_EQ(pair.a().connection_events<OnNegotiationNeeded>().size(), 1u);

  auto offer = pair.a().core.create_offer();
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
  EXPECT_NE(offer->sdp.find("a=sctp-port:5000"), std::string::npos);
  EXPECT_NE(offer->sdp.find("a=max-message-size:262144"), std::string::npos);

  pair.negotiate(0);
  pair.run_for(3s);
  ASSERT_EQ(pair.a().core.connection_state(), RTCPeerConnectionState::Connected);
  EXPECT_TRUE(pair.a().core.has_sctp_transport());
  EXPECT_TRUE(pair.b().core.sctp_transport().open);
  EXPECT_EQ(pair.a().core.data_channel(*a_id)->ready_state, DataChannelState::Open);

  // B heard of the channel once, under B's own id, with A's label.
  const auto opened = pair.b().connection_events<OnDataChannel>();
  ASSERT_EQ(opened.size(), 1u);
  const std::uint64_t b_id = opened[0].id;
  ASSERT_NE(pair.b().core.data_channel(b_id), nullptr);
  EXPECT_EQ(pair.b().core.data_channel(b_id)->label, "chat");
  EXPECT_EQ(pair.b().core.data_channel(b_id)->ready_state, DataChannelState::Open);

  ASSERT_TRUE(pair.a().core.data_channel_send(*a_id, true, bytes("hello"), pair.now()));
  ASSERT_TRUE(pair.a().core.data_channel_send(*a_id, false, Bytes(5000, 7), pair.now()));
  pair.run_for(500ms);
  auto at_b = received(pair.b());
  ASSERT_EQ(at_b.size(), 2u);
  EXPECT_EQ(at_b[0].id, b_id);
  EXPECT_EQ(at_b[0].message, (sctp::RTCDataChannelMessage{true, bytes("hello")}));
  EXPECT_EQ(at_b[1].message, (sctp::RTCDataChannelMessage{false, Bytes(5000, 7)}));
  EXPECT_EQ(pair.a().core.data_channel(*a_id)->buffered_amount, 0u);

  ASSERT_TRUE(pair.b().core.data_channel_send(b_id, false, bytes("back"), pair.now()));
  pair.run_for(500ms);
  auto at_a = received(pair.a());
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].id, *a_id);
  EXPECT_EQ(at_a[0].message, (sctp::RTCDataChannelMessage{false, bytes("back")}));

  // A channel B opens once the association is up reaches A the same way.
  auto b2 = pair.b().core.create_data_channel("second", {.ordered = false}, pair.now());
  ASSERT_TRUE(b2);
  pair.run_for(500ms);
  const auto a_opened = pair.a().connection_events<OnDataChannel>();
  ASSERT_EQ(a_opened.size(), 1u);
  EXPECT_FALSE(pair.a().core.data_channel(a_opened[0].id)->ordered);
  EXPECT_EQ(pair.b().core.data_channel(*b2)->ready_state, DataChannelState::Open);

  // Close: the channel reads Closed and refuses sends; closing again succeeds.
  ASSERT_TRUE(pair.a().core.close_data_channel(*a_id));
  EXPECT_EQ(pair.a().core.data_channel(*a_id)->ready_state, DataChannelState::Closed);
  EXPECT_TRUE(pair.a().core.close_data_channel(*a_id));
  EXPECT_FALSE(pair.a().core.data_channel_send(*a_id, true, bytes("x"), pair.now()));
  EXPECT_EQ(pair.a().core.data_channel(999), nullptr);
}

TEST(PcCoreData, AnswererWithoutChannelsAcceptsTheApplicationSection) {
  CorePair pair;
  ASSERT_TRUE(pair.a().core.create_data_channel("x", {}, pair.now()));
  pair.negotiate(0);
  const auto answer = pair.b().core.current_local_description();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->sdp.find("m=application 9 UDP/DTLS/SCTP"), std::string::npos);
  EXPECT_TRUE(pair.b().core.has_sctp_transport());
  // Without a channel no application section is offered.
  CorePair plain;
  auto offer = plain.a().core.create_offer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->sdp.find("m=application"), std::string::npos);
  EXPECT_FALSE(plain.a().core.has_sctp_transport());
}

TEST(PcCoreData, GatheringEventsAndLocalDescriptionsCarryTheCandidates) {
  CorePair pair;
  ASSERT_TRUE(pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, 1111}));
  pair.negotiate(0);
  pair.pump();
  const auto states = pair.a().connection_events<OnIceGatheringStateChange>();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front().state, RTCIceGatheringState::Gathering);
  auto local = pair.a().core.current_local_description();
  ASSERT_TRUE(local);
  auto rendered = pair.a().core.with_local_candidates(*local);
  EXPECT_NE(rendered.sdp.find("a=candidate:"), std::string::npos);
  EXPECT_NE(rendered.sdp.find("10.0.0.1 5000"), std::string::npos);
  EXPECT_EQ(rendered.sdp.find("a=end-of-candidates"), std::string::npos);
  pair.a().core.end_of_local_candidates();
  pair.pump();
  EXPECT_EQ(pair.a().connection_events<OnIceGatheringStateChange>().back().state,
            RTCIceGatheringState::Complete);
  rendered = pair.a().core.with_local_candidates(*local);
  EXPECT_NE(rendered.sdp.find("a=end-of-candidates"), std::string::npos);

  // A candidate error reaches the event queue as it was reported.
  pair.a().core.add_candidate_error({"10.0.0.1", 5000, "stun:stun.example.org", 701, "timeout"});
  pair.pump();
  const auto errors = pair.a().connection_events<OnIceCandidateError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error_code, 701);
}

TEST(PcCoreData, ConfigurationChangesServersOnly) {
  CorePair pair;
  auto config = pair.a().core.configuration();
  config.ice_servers.push_back({{"stun:stun.example.org:3478"}, "", ""});
  config.ice_transport_policy = RTCIceTransportPolicy::Relay;
  ASSERT_TRUE(pair.a().core.set_configuration(config));
  EXPECT_EQ(pair.a().core.configuration(), config);
  auto changed = config;
  changed.bundle_policy = 1;
  EXPECT_EQ(pair.a().core.set_configuration(changed).error().message(),
            "Invalid modification error");
  auto bad = config;
  bad.ice_servers.push_back({{"nonsense://"}, "", ""});
  EXPECT_FALSE(pair.a().core.set_configuration(bad));
  EXPECT_EQ(pair.a().core.configuration(), config);
}

TEST(PcCoreData, RemoteTrackEndsWhenItsSectionStopsReceiving) {
  CorePair pair;
  auto index = pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, 1111});
  ASSERT_TRUE(index);
  pair.negotiate(0);
  pair.run_for(3s);
  for (std::uint16_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(pair.a().core.write_rtp(*index, opus_packet(1111, i), pair.now()));
    pair.run_for(20ms);
  }
  ASSERT_EQ(pair.b().connection_events<OnTrack>().size(), 1u);
  EXPECT_FALSE(pair.b().core.poll_track_state());
  ASSERT_TRUE(pair.a().core.remove_track(*index));
  pair.negotiate(0);
  auto ended = pair.b().core.poll_track_state();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->track_id, "mic-a");
  EXPECT_EQ(ended->kind, TrackStateKind::Ended);
  EXPECT_FALSE(pair.b().core.poll_track_state());
}

TEST(PcCoreData, MediaForASectionThatDoesNotReceiveIsDroppedAndCounted) {
  CorePair pair;
  auto index = pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, 1111});
  ASSERT_TRUE(index);
  pair.negotiate(0);
  pair.run_for(3s);
  ASSERT_TRUE(pair.b().core.set_direction(0, Direction::Inactive));
  pair.negotiate(1);
  pair.run_for(100ms);
  for (std::uint16_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(pair.a().core.write_rtp(*index, opus_packet(1111, i), pair.now()));
    pair.run_for(20ms);
  }
  EXPECT_TRUE(pair.b().media<TrackRtp>().empty());
  EXPECT_TRUE(pair.b().connection_events<OnTrack>().empty());
  EXPECT_EQ(pair.b().core.drops().unrouted_ssrc, 4u);
}

TEST(PcCoreData, RolledBackRemoteOfferCancelsItsIceRestart) {
  CorePair pair;
  ASSERT_TRUE(pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, 1111}));
  pair.negotiate(0);
  pair.run_for(3s);
  const auto before = pair.b().core.current_local_description()->sdp;
  const auto before_creds = proto::sdp::ice_credentials_of(before);
  // A restarts; B takes the offer, then rolls it back.
  auto offer = pair.a().core.create_offer(true);
  ASSERT_TRUE(offer);
  auto wired = RTCSessionDescription::offer(offer->sdp);
  ASSERT_TRUE(pair.b().core.set_remote_description(*wired, pair.now()));
  ASSERT_TRUE(pair.b().core.set_remote_description(RTCSessionDescription::rollback(), pair.now()));
  EXPECT_EQ(pair.b().core.signaling_state(), RTCSignalingState::Stable);
  // B's next offer keeps its credentials.
  auto b_offer = pair.b().core.create_offer();
  ASSERT_TRUE(b_offer);
  EXPECT_EQ(proto::sdp::ice_credentials_of(b_offer->sdp), before_creds);
}

}  // namespace
}  // namespace peerlink::peer_connection::test
