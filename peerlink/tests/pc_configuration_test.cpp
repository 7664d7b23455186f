#include <gtest/gtest.h>

#include <peerlink/peer_connection/configuration.hpp>
#include <peerlink/peer_connection/media_engine.hpp>

namespace peerlink::peer_connection {
namespace {

TEST(PcSettings, NoneIsAllOnesNanosAndGivesTheAgentDefaults) {
  const Settings s;
  EXPECT_EQ(s.disconnected_timeout.nanos, 0xFFFF'FFFFu);
  EXPECT_EQ(s.srtp_replay_window, 2048u);
  EXPECT_EQ(s.driver_option, 1);
  const IceTimings t = ice_timings(s);
  EXPECT_EQ(t.disconnected_timeout, Duration::from_secs(5));
  EXPECT_EQ(t.failed_timeout, Duration::from_secs(25));
  EXPECT_EQ(t.keepalive_interval, Duration::from_secs(2));
  EXPECT_EQ(t.check_interval, Duration::from_millis(200));
  EXPECT_EQ(t.host_acceptance_wait, Duration{});
  EXPECT_EQ(t.srflx_acceptance_wait, Duration::from_millis(500));
  EXPECT_EQ(t.prflx_acceptance_wait, Duration::from_secs(1));
  EXPECT_EQ(t.relay_acceptance_wait, Duration::from_secs(2));
  EXPECT_EQ(t.max_binding_requests, 7);
}

TEST(PcSettings, OwnersTimingsReachTheAgentAndZeroCheckIntervalIsTheDefault) {
  Settings s;
  s.ice_restart_detection = 1;
  s.disconnected_timeout = OptionalDuration::of(Duration::from_secs(2));
  s.keepalive_interval = OptionalDuration::of(Duration::from_millis(500));
  s.check_interval = OptionalDuration::of(Duration::from_millis(50));
  s.host_acceptance_wait = OptionalDuration::of(Duration{});
  s.srflx_acceptance_wait = OptionalDuration::of(Duration::from_millis(100));
  s.max_binding_requests = 28;
  auto config = ice_agent_config({}, s, "ufrag", "password-password-pw", true);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->disconnect_timeout, Duration::from_secs(2));
  EXPECT_EQ(config->fail_timeout, Duration::from_secs(25));
  EXPECT_EQ(config->keepalive_period, Duration::from_millis(500));
  EXPECT_EQ(config->check_period, Duration::from_millis(50));
  EXPECT_EQ(config->host_acceptance_wait, Duration{});
  EXPECT_EQ(config->srflx_acceptance_wait, Duration::from_millis(100));
  EXPECT_EQ(config->binding_request_limit, 28);
  EXPECT_TRUE(config->controlling);

  s.check_interval = OptionalDuration::of(Duration{});
  EXPECT_EQ(ice_timings(s).check_interval, Duration::from_millis(200));
}

TEST(PcSettings, ServersAndPolicyReachTheAgent) {
  RTCConfiguration c;
  c.ice_servers = {{{"stun:stun.example.org:3478"}, "", ""},
                   {{"turn:turn.example.org:3478?transport=udp"}, "user", "secret"}};
  c.ice_transport_policy = RTCIceTransportPolicy::Relay;
  auto config = ice_agent_config(c, {}, "u", "p", false);
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_EQ(config->servers.size(), 2u);
  EXPECT_TRUE(config->servers[0].username.empty());
  EXPECT_EQ(config->servers[1].username, "user");
  EXPECT_EQ(config->servers[1].password, "secret");
  EXPECT_EQ(config->allowed_candidate_types, std::vector{ice::CandidateType::Relay});

  c.ice_servers = {{{"bogus://x"}, "", ""}};
  EXPECT_FALSE(ice_agent_config(c, {}, "u", "p", false));
  c.ice_servers.assign(MAX_ICE_SERVERS + 1, RTCIceServer{{"stun:a.example:3478"}, "", ""});
  EXPECT_FALSE(ice_agent_config(c, {}, "u", "p", false));
}

RtpCodecParameters opus(std::uint8_t pt = 111) {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, pt};
}
RtpCodecParameters h264(std::uint8_t pt = 102) {
  return {{"video/H264",
           90000,
           0,
           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
           {}},
          pt};
}

TEST(PcMediaEngine, RegistrationRefusals) {
  struct Case {
    const char* name;
    RtpCodecParameters codec;
    bool ok;
  };
  const Case cases[] = {
      {"opus", opus(), true},
      {"same payload type again", {{"audio/red", 48000, 2, "111/111", {}}, 111}, false},
      {"red", {{"audio/red", 48000, 2, "111/111", {}}, 63}, true},
      {"payload type 128", opus(128), false},
      {"no kind", {{"text/plain", 1000, 0, "", {}}, 90}, false},
      {"no slash", {{"opus", 48000, 2, "", {}}, 91}, false},
      {"video", h264(), true},
  };
  MediaEngine engine;
  for (const auto& c : cases) EXPECT_EQ(engine.register_codec(c.codec).has_value(), c.ok) << c.name;
  EXPECT_EQ(engine.codecs(CodecKind::Audio).size(), 2u);
  EXPECT_EQ(engine.codecs(CodecKind::Video).size(), 1u);
}

TEST(PcMediaEngine, DefaultStagesRegisterFeedbackAndExtensionsPerKind) {
  MediaEngine engine;
  ASSERT_TRUE(engine.register_codec(opus()));
  ASSERT_TRUE(engine.register_codec(h264()));
  auto registry = interceptor::add_default_stages({}, engine);
  ASSERT_TRUE(registry) << registry.error().message();

  const auto video = engine.codecs(CodecKind::Video).at(0).capability.rtcp_feedback;
  const auto audio = engine.codecs(CodecKind::Audio).at(0).capability.rtcp_feedback;
  EXPECT_NE(std::ranges::find(video, RtcpFeedback{"nack", "pli"}), video.end());
  EXPECT_NE(std::ranges::find(video, RtcpFeedback{"transport-cc", ""}), video.end());
  EXPECT_EQ(std::ranges::find(audio, RtcpFeedback{"nack", ""}), audio.end());
  // Audio packets carry no transport-wide numbers: audio negotiates none.
  EXPECT_EQ(std::ranges::find(audio, RtcpFeedback{"transport-cc", ""}), audio.end());
  EXPECT_TRUE(engine.header_extensions(CodecKind::Audio).empty());

  // One id per URI across kinds; a repeat keeps it.
  const auto va = engine.header_extensions(CodecKind::Video);
  ASSERT_FALSE(va.empty());
  ASSERT_TRUE(engine.register_header_extension(va[0].uri, CodecKind::Audio));
  const auto aa = engine.header_extensions(CodecKind::Audio);
  ASSERT_EQ(aa.size(), 1u);
  EXPECT_EQ(aa[0].id, va[0].id);
  ASSERT_TRUE(engine.register_header_extension(aa[0].uri, CodecKind::Audio));
  EXPECT_EQ(engine.header_extensions(CodecKind::Audio), aa);
}

TEST(PcMediaEngine, ExtensionIdsAreBoundedAndFeedbackNeedsAType) {
  MediaEngine engine;
  for (int i = 0; i < 14; ++i)
    ASSERT_TRUE(engine.register_header_extension("urn:x:" + std::to_string(i), CodecKind::Audio));
  EXPECT_FALSE(engine.register_header_extension("urn:x:15", CodecKind::Video));
  EXPECT_TRUE(engine.register_header_extension("urn:x:3", CodecKind::Video));
  EXPECT_FALSE(engine.register_header_extension("", CodecKind::Video));
  EXPECT_FALSE(engine.register_feedback({"", "pli"}, CodecKind::Video));
}

TEST(PcMediaEngine, SameCodecRules) {
  struct Case {
    const char* name;
    RtpCodecCapability a, b;
    bool same;
  };
  const auto o = opus().capability;
  const auto h = h264().capability;
  auto o_mono = o;
  o_mono.channels = 1;
  auto o_case = o;
  o_case.mime_type = "audio/OPUS";
  auto h_mode0 = h;
  h_mode0.sdp_fmtp_line = "profile-level-id=42e01f";
  auto h_high = h;
  h_high.sdp_fmtp_line = "packetization-mode=1;profile-level-id=640c1f";
  auto h_level = h;
  h_level.sdp_fmtp_line = "packetization-mode=1;profile-level-id=42e034";
  const Case cases[] = {
      {"identical", o, o, true},      {"mime case", o, o_case, true},
      {"channels", o, o_mono, false}, {"packetization mode", h, h_mode0, false},
      {"profile", h, h_high, false},  {"level only", h, h_level, true},
      {"kinds", o, h, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_codec(c.a, c.b), c.same) << c.name;
}

}  // namespace
}  // namespace peerlink::peer_connection
