// The connection's pieces that need no network: the state mapping, the ICE settings, the
// game-sound reader's step.
#include "viewer/conn/conn.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "viewer/decode/nv12_decoder.hpp"

namespace zarnu::viewer::conn::conn_tests {

namespace pc = peerlink::peer_connection;
using peerlink::proto::Duration;

// The three states before a connection share 0, so a link that has not connected yet looks the
// same whichever of them it is in.
TEST(ViewerConnState, PeerConnectionStatesMapToLinkStates) {
  using S = pc::RTCPeerConnectionState;
  const std::pair<S, std::uint8_t> cases[] = {
      {S::Unspecified, 0},  {S::New, 0},    {S::Connecting, 0}, {S::Connected, 1},
      {S::Disconnected, 2}, {S::Failed, 3}, {S::Closed, 4},
  };
  for (const auto& [state, expected] : cases)
    EXPECT_EQ(link_state(state), expected) << static_cast<int>(state);
}

// The blank STUN entry is dropped, and the TURN server follows the STUN servers with its
// credentials, so four settings give three servers. The relay switch changes the transport policy
// and the relay wait, not the server list.
TEST(ViewerConnIce, ServersPolicyAndRelayWaitFollowTheSettings) {
  host::IceWire ice;
  ice.stun = {"stun:one.example:3478", "  ", "stun:two.example:3478"};
  ice.turn_url = "turn:relay.example:3478?transport=udp";
  ice.turn_username = "user";
  ice.turn_credential = platform::Secret("pass");

  const auto servers = ice_servers(ice);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:one.example:3478"});
  EXPECT_EQ(servers[1].urls, std::vector<std::string>{"stun:two.example:3478"});
  EXPECT_EQ(servers[2],
            (pc::RTCIceServer{{"turn:relay.example:3478?transport=udp"}, "user", "pass"}));

  // A TURN URL without credentials still names the server.
  host::IceWire bare;
  bare.turn_url = "turn:relay.example:3478";
  EXPECT_EQ(ice_servers(bare),
            (std::vector<pc::RTCIceServer>{{{"turn:relay.example:3478"}, "", ""}}));

  struct Case {
    bool force_relay;
    pc::RTCIceTransportPolicy policy;
    std::uint64_t relay_wait_ms;
  };
  // Without the switch a relay candidate waits 4000 ms, which gives direct routes time to win.
  // With relay forced there is no other route to wait for, so the wait is 0.
  for (const Case& c : {Case{false, pc::RTCIceTransportPolicy::All, 4000},
                        Case{true, pc::RTCIceTransportPolicy::Relay, 0}}) {
    ice.force_relay = c.force_relay;
    EXPECT_EQ(configuration(ice).ice_transport_policy, c.policy) << c.force_relay;
    EXPECT_EQ(configuration(ice).ice_servers, servers);
    const pc::IceTimings timings = pc::ice_timings(link_settings(c.force_relay));
    EXPECT_EQ(timings.relay_acceptance_wait, Duration::from_millis(c.relay_wait_ms));
    // From here on the expected timings are the same for both cases.
    EXPECT_EQ(timings.check_interval, Duration::from_millis(50));
    EXPECT_EQ(timings.host_acceptance_wait, Duration::from_millis(0));
    EXPECT_EQ(timings.srflx_acceptance_wait, Duration::from_millis(100));
    EXPECT_EQ(timings.prflx_acceptance_wait, Duration::from_millis(100));
    // A dead streamer shows within seconds: Disconnected after 2 s of silence, as the
    // voice and stream links are.
    EXPECT_EQ(timings.disconnected_timeout, Duration::from_secs(2));
    EXPECT_EQ(timings.keepalive_interval, Duration::from_millis(500));
    EXPECT_EQ(timings.failed_timeout, Duration::from_secs(25));
    EXPECT_EQ(timings.max_binding_requests, 28);
  }
}

// The decoder probe runs once per process: a fresh one sees the variable.
TEST(ViewerConnSetupDeathTest, NoAv1VariableLeavesAv1Out) {
  // This style runs the test binary again for the child process, so the probe there has not yet
  // been made with the variable unset.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("ZARNU_VIEWER_NO_AV1", "1", 1);
        std::_Exit(default_setup().av1 ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The timestamp advances 960 per packet, which is 20 ms at the 48 kHz clock of Opus: sequence 7
// carries 6720.
peerlink::proto::rtp::Packet sound_packet(std::uint16_t sequence, std::size_t size) {
  peerlink::proto::rtp::Packet p;
  p.header.payload_type = OPUS_PAYLOAD_TYPE;
  p.header.sequence_number = sequence;
  p.header.timestamp = 960u * sequence;
  p.payload = peerlink::proto::SharedBytes(std::vector<std::uint8_t>(size, 0x5a));
  return p;
}

// Of 250 packets, the 100th and the 200th report; the last 50 stay unreported. The figures are
// running totals, so at 10 bytes each the second report says 200 packets and 2000 bytes, not 100
// and 1000.
TEST(ViewerConnAudioReader, PacketsCarryTheReaderAndEveryHundredthReportsTheFlow) {
  std::vector<SoundPacket> sounds;
  std::vector<ConnEvent> events;
  AudioReader reader(
      42, [&](SoundPacket p) { return sounds.push_back(std::move(p)), true; },
      [&](ConnEvent e) { events.push_back(std::move(e)); });
  const Instant t{std::chrono::seconds(50)};
  for (std::uint16_t i = 1; i <= 250; ++i) ASSERT_TRUE(reader.on_packet(sound_packet(i, 10), t));

  ASSERT_EQ(sounds.size(), 250u);
  // Sequences start at 1, so index 6 holds sequence 7. The arrival time and the reader number 42
  // are passed on with the packet.
  EXPECT_EQ(sounds[6],
            (SoundPacket{t, peerlink::proto::SharedBytes(std::vector<std::uint8_t>(10, 0x5a)),
                         960u * 7, 7, 42}));
  EXPECT_EQ(events, (std::vector<ConnEvent>{{conn_event::AudioPackets{100, 1000}},
                                            {conn_event::AudioPackets{200, 2000}}}));
}

// The sink takes two packets and refuses the third, and on_packet() hands that refusal back so its
// caller can stop reading. The event callback may be null here because three packets never reach a
// report.
TEST(ViewerConnAudioReader, TheSoundThreadGoneEndsTheReader) {
  int offered = 0;
  AudioReader reader(
      1, [&](SoundPacket) { return ++offered < 3; }, nullptr);
  const Instant t{};
  EXPECT_TRUE(reader.on_packet(sound_packet(1, 4), t));
  EXPECT_TRUE(reader.on_packet(sound_packet(2, 4), t));
  EXPECT_FALSE(reader.on_packet(sound_packet(3, 4), t));
}

}  // namespace zarnu::viewer::conn::conn_tests
