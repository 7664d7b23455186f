#include <gtest/gtest.h>

#include <peerlink/proto/log.hpp>

#include "pc_core_pair.hpp"

namespace peerlink::peer_connection::test {
namespace {

constexpr std::uint32_t A_SSRC = 1111;
constexpr std::uint32_t B_SSRC = 2222;

bool connected(const Side& s) {
  return s.core.connection_state() == RTCPeerConnectionState::Connected;
}

// Writes `count` packets 20 ms apart from a side's sender.
void send_voice(CorePair& pair, Side& from, std::size_t index, std::uint32_t ssrc, int count) {
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(
        from.core.write_rtp(index, opus_packet(ssrc, static_cast<std::uint16_t>(i)), pair.now()));
    pair.run_for(20ms);
  }
}

// SRTP refuses to protect a packet older than its replay window (repeats are allowed, for
// retransmissions): the packet is dropped and counted, as inbound refusals are.
TEST(PcCorePair, AnOutboundPacketSrtpRefusesIsCounted) {
  CorePair pair;
  auto index_a = pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, A_SSRC});
  ASSERT_TRUE(index_a);
  pair.negotiate(0);
  pair.run_for(3s);
  ASSERT_TRUE(connected(pair.a()));
  send_voice(pair, pair.a(), *index_a, A_SSRC, 5);
  EXPECT_EQ(pair.a().core.drops().srtp_protect_refused, 0u);
  ASSERT_TRUE(pair.a().core.write_rtp(*index_a, opus_packet(A_SSRC, 20000), pair.now()));
  pair.run_for(20ms);
  ASSERT_TRUE(pair.a().core.write_rtp(*index_a, opus_packet(A_SSRC, 3), pair.now()));
  ASSERT_TRUE(pair.a().core.write_rtp(*index_a, opus_packet(A_SSRC, 2), pair.now()));
  pair.run_for(100ms);
  EXPECT_EQ(pair.a().core.drops().srtp_protect_refused, 2u);
  EXPECT_EQ(pair.b().media<TrackRtp>().size(), 6u);
}

// The peer closing (DTLS close_notify; with a data channel also the SCTP shutdown) ends
// the connection at once: Closed, not "connecting" until ICE gives up; the closing side
// reports Closed once.
TEST(PcCorePair, APeersCloseEndsTheConnectionAtOnce) {
  for (const bool with_channel : {false, true}) {
    SCOPED_TRACE(with_channel ? "with a data channel" : "audio only");
    CorePair pair;
    ASSERT_TRUE(pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, A_SSRC}));
    if (with_channel) ASSERT_TRUE(pair.a().core.create_data_channel("chat", {}, pair.now()));
    pair.negotiate(0);
    pair.run_for(3s);
    ASSERT_TRUE(connected(pair.a()));
    ASSERT_TRUE(connected(pair.b()));
    pair.a().core.close();
    pair.run_for(200ms);
    EXPECT_EQ(pair.b().core.connection_state(), RTCPeerConnectionState::Closed);
    const auto changes = pair.b().connection_events<OnPeerConnectionStateChange>();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().state, RTCPeerConnectionState::Closed);
    const auto a_changes = pair.a().connection_events<OnPeerConnectionStateChange>();
    EXPECT_EQ(std::ranges::count(a_changes, RTCPeerConnectionState::Closed,
                                 &OnPeerConnectionStateChange::state),
              1);
  }
}

// Forged SRTP is refused and counted; the first refusal is an ERROR line, the next ones
// only counts.
TEST(PcCorePair, ForgedSrtpIsCountedAndItsFirstRefusalLogged) {
  static std::vector<std::pair<proto::log::Level, std::string>> lines;
  lines.clear();
  proto::log::set_sink(
      [](proto::log::Level level, std::string_view, std::string_view message) {
        if (message.find("SRTP refused") != std::string_view::npos)
          lines.emplace_back(level, std::string(message));
      },
      proto::log::Level::Trace);
  CorePair pair;
  ASSERT_TRUE(pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, A_SSRC}));
  pair.negotiate(0);
  pair.run_for(3s);
  ASSERT_TRUE(connected(pair.b()));
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    std::vector<std::uint8_t> plain;
    ASSERT_TRUE(opus_packet(A_SSRC, seq).marshal_to(plain));
    pair.b().core.handle_read({pair.now(),
                               {proto::SocketAddr::parse("10.0.0.2:6000").value(),
                                proto::SocketAddr::parse("10.0.0.1:5000").value(),
                                proto::TransportProtocol::Udp,
                                {}},
                               std::move(plain)});
  }
  proto::log::set_sink(nullptr);
  EXPECT_EQ(pair.b().core.drops().srtp_refused, 3u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, proto::log::Level::Error);
  EXPECT_NE(lines[0].second.find("SRTP refused an inbound RTP packet ("), std::string::npos)
      << lines[0].second;
  EXPECT_NE(lines[0].second.find("1 refused so far"), std::string::npos);
}

TEST(PcCorePair, NegotiateBothWaysCarryOpusRouteReportsAndNameTheNominatedPair) {
  CorePair pair;
  auto index_a = pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, A_SSRC});
  ASSERT_TRUE(index_a);
  pair.negotiate(0);
  pair.run_for(3s);
  ASSERT_TRUE(connected(pair.a()));
  ASSERT_TRUE(connected(pair.b()));
  EXPECT_EQ(pair.a().core.signaling_state(), RTCSignalingState::Stable);

  send_voice(pair, pair.a(), *index_a, A_SSRC, 50);
  pair.run_for(2s);

  // B started one remote track for A's stream, named by A's msid, and got every packet.
  const auto tracks = pair.b().connection_events<OnTrack>();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].init.track_id, "mic-a");
  EXPECT_EQ(tracks[0].init.stream_ids, std::vector<std::string>{"voice"});
  EXPECT_EQ(tracks[0].init.ssrc, A_SSRC);
  const auto rtp = pair.b().media<TrackRtp>();
  ASSERT_EQ(rtp.size(), 50u);
  for (std::size_t i = 0; i < rtp.size(); ++i) {
    EXPECT_EQ(rtp[i].track_id, "mic-a");
    EXPECT_EQ(rtp[i].packet.header.sequence_number, i);
    EXPECT_EQ(rtp[i].packet.payload, opus_packet(A_SSRC, static_cast<std::uint16_t>(i)).payload);
  }
  // Reports: A's sender reports reach B's remote track, B's receiver reports A's local track.
  const auto at_b = pair.b().media<TrackRtcp>();
  const auto at_a = pair.a().media<TrackRtcp>();
  EXPECT_TRUE(std::ranges::any_of(at_b, [](const TrackRtcp& r) {
    return r.track_id == "mic-a" && std::ranges::any_of(r.packets, [](const auto& p) {
             return std::holds_alternative<proto::rtcp::SenderReport>(p);
           });
  }));
  EXPECT_TRUE(std::ranges::any_of(at_a, [](const TrackRtcp& r) {
    return r.track_id == "mic-a" && std::ranges::any_of(r.packets, [](const auto& p) {
             return std::holds_alternative<proto::rtcp::ReceiverReport>(p);
           });
  }));
  EXPECT_LE(pair.max_datagram(), 1200u);

  // Stats: exactly the selected pair is nominated, on both sides.
  for (Side* s : {&pair.a(), &pair.b()}) {
    const auto report = s->core.get_stats(pair.now());
    ASSERT_TRUE(std::ranges::is_sorted(report.ids));
    const auto* nominated = report.nominated_pair();
    ASSERT_NE(nominated, nullptr);
    EXPECT_EQ(nominated->state, StatsPairState::Succeeded);
    EXPECT_GT(nominated->requests_sent, 0u);
    const auto id = "RTCIceCandidatePair_" + nominated->local_candidate_id + "_" +
                    nominated->remote_candidate_id;
    EXPECT_TRUE(report.entries.contains(id));
    EXPECT_TRUE(report.entries.contains("RTCLocalIceCandidate_" + nominated->local_candidate_id));
    const auto& remote = std::get<CandidateStats>(
        report.entries.at("RTCRemoteIceCandidate_" + nominated->remote_candidate_id));
    EXPECT_EQ(remote.candidate_type, ice::CandidateType::Host);
    std::size_t nominated_count = 0;
    for (const auto& [_, e] : report.entries)
      if (const auto* p = std::get_if<CandidatePairStats>(&e)) nominated_count += p->nominated;
    EXPECT_EQ(nominated_count, 1u);
  }

  // The other way: B sends on the section it received on, offering this time.
  auto index_b = pair.b().core.add_track({"voice", "mic-b", CodecKind::Audio, B_SSRC});
  ASSERT_TRUE(index_b);
  EXPECT_EQ(*index_b, 0u);  // the receiving section is reused
  pair.negotiate(1);
  pair.run_for(100ms);
  EXPECT_EQ(pair.a().core.current_direction(*index_a).value(), Direction::SendRecv);
  send_voice(pair, pair.b(), *index_b, B_SSRC, 10);
  const auto back = pair.a().media<TrackRtp>();
  ASSERT_EQ(back.size(), 10u);
  EXPECT_EQ(back[0].track_id, "mic-b");
  EXPECT_EQ(pair.a().connection_events<OnTrack>().size(), 1u);
}

TEST(PcCorePair, InventedSsrcsGrowNoTracks) {
  CorePair pair;
  auto index_a = pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, A_SSRC});
  ASSERT_TRUE(index_a);
  pair.negotiate(0);
  pair.run_for(3s);
  ASSERT_TRUE(connected(pair.b()));
  send_voice(pair, pair.a(), *index_a, A_SSRC, 3);
  // A swaps its track for one of a new SSRC without renegotiating: B's section has its
  // one negotiated stream, so the new SSRC starts no track and queues nothing.
  for (std::uint32_t ssrc = 4444; ssrc < 4448; ++ssrc) {
    ASSERT_TRUE(pair.a().core.remove_track(*index_a));
    ASSERT_EQ(pair.a().core.add_track({"voice", "mic-x", CodecKind::Audio, ssrc}).value(),
              *index_a);
    send_voice(pair, pair.a(), *index_a, ssrc, 2);
  }
  EXPECT_EQ(pair.b().connection_events<OnTrack>().size(), 1u);
  EXPECT_EQ(pair.b().media<TrackRtp>().size(), 3u);
  EXPECT_EQ(pair.b().core.drops().over_stream_limit, 8u);
  // The foreign SSRC is refused at the sender itself.
  EXPECT_FALSE(pair.a().core.write_rtp(*index_a, opus_packet(9999, 1), pair.now()));
}

TEST(PcCorePair, IceRestartChangesCredentialsAndMediaGoesOn) {
  CorePair pair;
  auto index_a = pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, A_SSRC});
  ASSERT_TRUE(index_a);
  pair.negotiate(0);
  pair.run_for(3s);
  ASSERT_TRUE(connected(pair.b()));
  const auto before_a = proto::sdp::ice_credentials_of(pair.a().core.local_description()->sdp);
  const auto before_b = proto::sdp::ice_credentials_of(pair.b().core.local_description()->sdp);

  pair.negotiate(0, true);
  pair.run_for(3s);
  const auto after_a = proto::sdp::ice_credentials_of(pair.a().core.local_description()->sdp);
  const auto after_b = proto::sdp::ice_credentials_of(pair.b().core.local_description()->sdp);
  ASSERT_TRUE(before_a && after_a && before_b && after_b);
  EXPECT_NE(before_a->ufrag, after_a->ufrag);
  EXPECT_NE(before_a->pwd, after_a->pwd);
  EXPECT_NE(before_b->ufrag, after_b->ufrag);
  EXPECT_TRUE(connected(pair.a()));
  EXPECT_TRUE(connected(pair.b()));

  send_voice(pair, pair.a(), *index_a, A_SSRC, 5);
  EXPECT_EQ(pair.b().media<TrackRtp>().size(), 5u);
  ASSERT_NE(pair.a().core.get_stats(pair.now()).nominated_pair(), nullptr);
}

TEST(PcCorePair, CandidatesTrickledBeforeTheAnswerAreKept) {
  CorePair pair;
  ASSERT_TRUE(pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, A_SSRC}));
  auto offer = pair.a().core.create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(pair.a().core.set_local_description(*offer, pair.now()));
  ASSERT_TRUE(
      pair.b().core.set_remote_description(*RTCSessionDescription::offer(offer->sdp), pair.now()));
  // A's candidate reaches B before B has answered.
  ASSERT_TRUE(pair.a().core.add_local_candidate(host("10.0.0.1", 5000)));
  pair.pump();
  auto answer = pair.b().core.create_answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(pair.b().core.set_local_description(*answer, pair.now()));
  ASSERT_TRUE(pair.a().core.set_remote_description(*RTCSessionDescription::answer(answer->sdp),
                                                   pair.now()));
  ASSERT_TRUE(pair.b().core.add_local_candidate(host("10.0.0.2", 6000)));
  pair.run_for(3s);
  EXPECT_TRUE(connected(pair.a()));
  EXPECT_TRUE(connected(pair.b()));
  // B knows A's candidate as signalled, not only as a peer-reflexive one learnt from checks.
  const auto report = pair.b().core.get_stats(pair.now());
  const auto* nominated = report.nominated_pair();
  ASSERT_NE(nominated, nullptr);
  const auto& remote = std::get<CandidateStats>(
      report.entries.at("RTCRemoteIceCandidate_" + nominated->remote_candidate_id));
  EXPECT_EQ(remote.candidate_type, ice::CandidateType::Host);
}

TEST(PcCorePair, SenderChecksAndWritesBeforeDtls) {
  CorePair pair;
  auto index_a = pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, A_SSRC});
  ASSERT_TRUE(index_a);
  pair.negotiate(0);
  // Not connected yet: a valid write is dropped and counted, not an error.
  EXPECT_TRUE(pair.a().core.write_rtp(*index_a, opus_packet(A_SSRC, 0), pair.now()));
  EXPECT_EQ(pair.a().core.drops().before_dtls, 1u);
  auto bad_pt = opus_packet(A_SSRC, 1);
  bad_pt.header.payload_type = 100;
  const auto refused = pair.a().core.write_rtp(*index_a, bad_pt, pair.now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::ErrCodecNotFound);
  EXPECT_FALSE(pair.a().core.write_rtp(*index_a + 5, opus_packet(A_SSRC, 1), pair.now()));
}

TEST(PcCorePair, WrongTransitionsFailWithTheStateText) {
  CorePair pair;
  ASSERT_TRUE(pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, A_SSRC}));
  auto offer = pair.a().core.create_offer();
  ASSERT_TRUE(offer);
  // An offer as if it were an answer, in stable.
  auto as_answer = RTCSessionDescription::answer(offer->sdp);
  ASSERT_TRUE(as_answer);
  const auto r = pair.b().core.set_remote_description(*as_answer, pair.now());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid proposed signaling state transition"),
            std::string::npos);
  EXPECT_FALSE(pair.b().core.create_answer());

  // Rollback of a local offer returns to stable.
  ASSERT_TRUE(pair.a().core.set_local_description(*offer, pair.now()));
  EXPECT_EQ(pair.a().core.signaling_state(), RTCSignalingState::HaveLocalOffer);
  ASSERT_TRUE(pair.a().core.set_local_description(RTCSessionDescription::rollback(), pair.now()));
  EXPECT_EQ(pair.a().core.signaling_state(), RTCSignalingState::Stable);

  pair.a().core.close();
  EXPECT_EQ(pair.a().core.signaling_state(), RTCSignalingState::Closed);
  EXPECT_EQ(pair.a().core.create_offer().error().kind, ErrorKind::ErrConnectionClosed);
}

TEST(PcCorePair, DescriptionGettersAndTrickleByte) {
  CorePair pair;
  ASSERT_TRUE(pair.a().core.add_track({"voice", "mic-a", CodecKind::Audio, A_SSRC}));
  auto offer = pair.a().core.create_offer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(pair.b().core.can_trickle_ice_candidates(), 2);
  ASSERT_TRUE(pair.a().core.set_local_description(*offer, pair.now()));
  EXPECT_TRUE(pair.a().core.pending_local_description().has_value());
  EXPECT_FALSE(pair.a().core.current_local_description().has_value());

  // An offer without ice-options: candidates cannot be trickled to it.
  auto plain = offer->parsed;
  for (auto& m : plain.media) m.remove_attributes("ice-options");
  auto text = plain.to_string();
  ASSERT_TRUE(
      pair.b().core.set_remote_description(*RTCSessionDescription::offer(text), pair.now()));
  EXPECT_EQ(pair.b().core.can_trickle_ice_candidates(), 0);
  EXPECT_TRUE(pair.b().core.pending_remote_description().has_value());
  ASSERT_TRUE(pair.b().core.set_remote_description(RTCSessionDescription::rollback(), pair.now()));
  ASSERT_TRUE(
      pair.b().core.set_remote_description(*RTCSessionDescription::offer(offer->sdp), pair.now()));
  EXPECT_EQ(pair.b().core.can_trickle_ice_candidates(), 1);

  auto answer = pair.b().core.create_answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(pair.b().core.set_local_description(*answer, pair.now()));
  ASSERT_TRUE(pair.a().core.set_remote_description(*RTCSessionDescription::answer(answer->sdp),
                                                   pair.now()));
  EXPECT_FALSE(pair.a().core.pending_local_description().has_value());
  EXPECT_EQ(pair.a().core.current_local_description()->sdp, offer->sdp);
  EXPECT_EQ(pair.a().core.current_remote_description()->sdp, answer->sdp);
}

TEST(PcCoreDemux, FirstByteClasses) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    PacketClass expected;
  };
  const Case cases[] = {
      {{0x00, 0x01}, PacketClass::Stun}, {{0x03}, PacketClass::Stun},
      {{0x04}, PacketClass::Unknown},    {{20, 0xfe}, PacketClass::Dtls},
      {{63}, PacketClass::Dtls},         {{64}, PacketClass::Unknown},
      {{0x80, 111}, PacketClass::Rtp},   {{0x80, 200}, PacketClass::Rtcp},
      {{0x81, 223}, PacketClass::Rtcp},  {{0x80, 224}, PacketClass::Rtp},
      {{0x80}, PacketClass::Unknown},    {{192, 0}, PacketClass::Unknown},
      {{}, PacketClass::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify(c.bytes), c.expected) << int(c.bytes.empty() ? -1 : c.bytes[0]);
}

}  // namespace
}  // namespace peerlink::peer_connection::test
