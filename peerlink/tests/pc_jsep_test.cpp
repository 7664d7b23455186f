#include <gtest/gtest.h>

#include <peerlink/peer_connection/jsep.hpp>

namespace peerlink::peer_connection {
namespace {

namespace sdp = proto::sdp;
constexpr std::string_view TWCC_URI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

LocalTransport transport(std::string ufrag, std::uint8_t fp) {
  LocalTransport t;
  t.ice_ufrag = std::move(ufrag);
  t.ice_pwd = proto::IcePassword("abcdefghijklmnopqrstuv");
  t.fingerprint = sdp::Fingerprint{"sha-256", std::vector<std::uint8_t>(32, fp)};
  return t;
}

RtpCodecParameters jsep_opus(std::uint8_t pt) {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, pt};
}

// An engine with Opus (at `pt`), RED and the default stages' registrations.
MediaEngine engine(std::uint8_t pt = 111) {
  MediaEngine e;
  EXPECT_TRUE(e.register_codec(jsep_opus(pt)));
  EXPECT_TRUE(e.register_codec({{"audio/red", 48000, 2, "111/111", {}}, 63}));
  EXPECT_TRUE(e.register_codec({{"video/H264",
                                 90000,
                                 0,
                                 "level-asymmetry-allowed=1;packetization-mode=1;"
                                 "profile-level-id=42e01f",
                                 {}},
                                102}));
  EXPECT_TRUE(interceptor::add_default_stages({}, e));
  return e;
}

LocalSection sending_audio(std::string mid, std::uint32_t ssrc) {
  return {std::move(mid),
          CodecKind::Audio,
          Direction::SendRecv,
          {},
          LocalStream{"voice", "mic", ssrc, "cname-a"},
          false};
}

// The description as a peer receives it: written and read back.
SessionDescription wire(const SessionDescription& d) {
  auto parsed = SessionDescription::parse(d.to_string());
  EXPECT_TRUE(parsed) << d.to_string();
  return parsed ? *parsed : SessionDescription{};
}

TEST(PcJsep, OfferCarriesBundleTransportStreamAndEngineRegistrations) {
  const auto e = engine();
  const auto offer = wire(create_offer({"42", 1}, transport("ufragA", 0xAB),
                                       {sending_audio("0", 1234)}, e, std::string("1")));
  EXPECT_EQ(offer.bundle_mids(), (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(offer.media.size(), 2u);
  const auto& audio = offer.media[0];
  EXPECT_EQ(audio.formats, (std::vector<std::string>{"111", "63"}));
  EXPECT_TRUE(audio.has_attribute("rtcp-mux"));
  EXPECT_EQ(audio.ice_options(), std::vector<std::string>{"trickle"});
  EXPECT_EQ(audio.first<sdp::Setup>()->role, SetupRole::ActPass);
  EXPECT_EQ(audio.first<sdp::Msid>()->track_id, "mic");
  const auto ssrcs = audio.all<sdp::Ssrc>();
  ASSERT_FALSE(ssrcs.empty());
  EXPECT_EQ(ssrcs[0].ssrc, 1234u);
  EXPECT_EQ(ssrcs[0].attribute, "cname");
  // Audio packets are not stamped: no transport-wide numbers for audio.
  const auto ext = audio.all<sdp::Extmap>();
  EXPECT_EQ(std::ranges::find(ext, TWCC_URI, &sdp::Extmap::uri), ext.end());
  const auto codecs = audio.codecs();
  ASSERT_EQ(codecs[0].encoding, "opus");
  EXPECT_EQ(codecs[0].channels, 2);
  EXPECT_TRUE(codecs[0].feedback.empty());
  EXPECT_EQ(offer.media[1].sctp_port(), SCTP_PORT);
  EXPECT_EQ(sdp::ice_credentials_of(offer.to_string())->ufrag, "ufragA");
}

TEST(PcJsep, AnswerKeepsOfferedPayloadTypesAndExtensionIds) {
  // The answerer registered Opus under 96: the answer still says 111. Both take the
  // transport-wide extension for audio too, to see its offered id kept.
  auto offerer = engine(111);
  auto answerer = engine(96);
  for (auto* e : {&offerer, &answerer})
    ASSERT_TRUE(e->register_header_extension(std::string(TWCC_URI), CodecKind::Audio));
  auto offer = create_offer({"1", 1}, transport("ufragA", 1), {sending_audio("0", 1)}, offerer,
                            std::nullopt);
  // Move the offered transport-wide extension to id 9.
  for (auto& a : offer.media[0].attributes)
    if (a.name == "extmap" && a.value->find(TWCC_URI) != std::string::npos)
      a.value = "9 " + std::string(TWCC_URI);
  const auto answer =
      create_answer({"2", 1}, transport("ufragB", 2), wire(offer), {}, answerer, false);
  ASSERT_TRUE(answer) << answer.error().message();
  const auto parsed = wire(*answer);
  const auto& m = parsed.media.at(0);
  EXPECT_EQ(m.formats, (std::vector<std::string>{"111", "63"}));
  const auto ext = m.all<sdp::Extmap>();
  const auto twcc = std::ranges::find(ext, TWCC_URI, &sdp::Extmap::uri);
  ASSERT_NE(twcc, ext.end());
  EXPECT_EQ(twcc->id, 9);
  EXPECT_EQ(m.first<sdp::Setup>()->role, SetupRole::Active);
  // No local section for mid 0: the answerer only receives.
  EXPECT_EQ(m.direction(), Direction::RecvOnly);
}

TEST(PcJsep, AnswerDirectionTable) {
  using D = Direction;
  struct Case {
    D offered, wanted, answered;
  };
  const Case cases[] = {
      {D::SendRecv, D::SendRecv, D::SendRecv}, {D::SendRecv, D::SendOnly, D::SendOnly},
      {D::SendRecv, D::RecvOnly, D::RecvOnly}, {D::SendRecv, D::Inactive, D::Inactive},
      {D::SendOnly, D::SendRecv, D::RecvOnly}, {D::SendOnly, D::SendOnly, D::Inactive},
      {D::SendOnly, D::RecvOnly, D::RecvOnly}, {D::RecvOnly, D::SendRecv, D::SendOnly},
      {D::RecvOnly, D::RecvOnly, D::Inactive}, {D::RecvOnly, D::SendOnly, D::SendOnly},
      {D::Inactive, D::SendRecv, D::Inactive},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_direction(c.offered, c.wanted), c.answered)
        << sdp::direction_name(c.offered) << " / " << sdp::direction_name(c.wanted);
}

TEST(PcJsep, SectionsWithoutCommonCodecOrOfUnknownMediaAreRefusedWithPortZero) {
  MediaEngine video_only;
  ASSERT_TRUE(video_only.register_codec({{"video/AV1", 90000, 0, "", {}}, 45}));
  const auto offer = create_offer({"1", 1}, transport("ufragA", 1), {sending_audio("0", 1)},
                                  engine(), std::string("1"));
  const auto answer =
      create_answer({"2", 1}, transport("ufragB", 2), wire(offer), {}, video_only, false);
  ASSERT_TRUE(answer);
  const auto parsed = wire(*answer);
  ASSERT_EQ(parsed.media.size(), 2u);
  for (const auto& m : parsed.media) {
    EXPECT_EQ(m.port, 0) << m.media;
    EXPECT_TRUE(m.mid().has_value());
  }
  EXPECT_TRUE(parsed.bundle_mids().empty());
}

TEST(PcJsep, RemoteDescriptionRefusals) {
  const auto offer = wire(create_offer({"1", 1}, transport("ufragA", 1), {sending_audio("0", 77)},
                                       engine(), std::nullopt));
  struct Case {
    const char* name;
    void (*edit)(SessionDescription&);
    bool is_answer;
    std::optional<ErrorKind> error;
  };
  const Case cases[] = {
      {"as offered", [](SessionDescription&) {}, false, std::nullopt},
      {"no bundle", [](SessionDescription& d) { d.remove_attributes("group"); }, false,
       ErrorKind::ErrBundleMissing},
      {"no rtcp-mux", [](SessionDescription& d) { d.media[0].remove_attributes("rtcp-mux"); },
       false, ErrorKind::ErrRtcpMuxRequired},
      {"no fingerprint", [](SessionDescription& d) { d.media[0].remove_attributes("fingerprint"); },
       false, ErrorKind::ErrFingerprintMissing},
      {"no ice-pwd", [](SessionDescription& d) { d.media[0].remove_attributes("ice-pwd"); }, false,
       ErrorKind::ErrIceCredentialsMissing},
      {"actpass in an answer", [](SessionDescription&) {}, true, ErrorKind::ErrSetupInvalid},
  };
  for (const auto& c : cases) {
    auto d = offer;
    c.edit(d);
    const auto got = read_remote_description(d, c.is_answer);
    if (!c.error) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      ASSERT_EQ(got->sections.size(), 1u);
      ASSERT_EQ(got->sections[0].streams.size(), 1u);
      EXPECT_EQ(got->sections[0].streams[0].ssrc, 77u);
      EXPECT_EQ(got->sections[0].streams[0].cname, "cname-a");
      EXPECT_EQ(got->sections[0].streams[0].track_id, "mic");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, *c.error) << c.name;
    }
  }
}

TEST(PcJsep, AnnouncedSsrcsPerSectionAreBounded) {
  auto offer = create_offer({"1", 1}, transport("ufragA", 1), {sending_audio("0", 1)}, engine(),
                            std::nullopt);
  for (std::uint32_t i = 0; i < 100; ++i)
    offer.media[0].add(sdp::Ssrc{1000 + i, "cname", std::string("x")});
  const auto got = read_remote_description(wire(offer), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sections[0].streams.size(), MAX_SECTION_SSRCS);
}

TEST(PcJsep, DtlsRoleFromRemoteSetup) {
  EXPECT_TRUE(local_is_dtls_client(SetupRole::ActPass, true));
  EXPECT_FALSE(local_is_dtls_client(SetupRole::Active, true));
  EXPECT_TRUE(local_is_dtls_client(SetupRole::Passive, false));
  EXPECT_FALSE(local_is_dtls_client(SetupRole::Active, false));
}

}  // namespace
}  // namespace peerlink::peer_connection
