/*
 * Checks whole session descriptions: parsing text, writing it back, reading typed views from it,
 * building one in code, and reporting errors. Most tests start from the shared OFFER and ANSWER
 * samples or from a short header to which they append the lines under test. A parsed description
 * keeps its lines and attributes in order as text, and the typed views are worked out from them,
 * which is why unknown or oddly spelled input can be written back unchanged. The last tests cover
 * picking ICE credentials from a text and keeping passwords out of printed forms.
 */
#include <peerlink/proto/sdp.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdp_samples.hpp"

namespace peerlink::proto::sdp {
namespace {

using test::sdp_samples::ANSWER;
using test::sdp_samples::crlf;
using test::sdp_samples::OFFER;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Uses EXPECT_TRUE because the ASSERT macros can't be used in a function that returns a value. On
// failure the caller gets an empty description and carries on, so a test that indexes into `media`
// should check its size first.
SessionDescription parsed(std::string_view text) {
  auto d = SessionDescription::parse(text);
  EXPECT_TRUE(d) << d.error().message();
  return d ? *d : SessionDescription{};
}

TEST(SdpDescription, OfferAndAnswerRoundTripTextForText) {
  for (auto sample : {OFFER, ANSWER}) {
    const std::string text = crlf(sample);
    EXPECT_EQ(parsed(text).to_string(), text);
    // LF line ends read the same and are written with CRLF.
    EXPECT_EQ(parsed(sample), parsed(text));
    // Line ends are not remembered by the parsed form, so the LF sample is also written with CRLF.
    EXPECT_EQ(parsed(sample).to_string(), text);
  }
}

// Every cut of the offer either reads and writes back to what it read, or fails naming
// a line within the text.
TEST(SdpDescription, TruncatedOffersGiveValues) {
  const std::string text = crlf(OFFER);
  std::size_t parsed_cuts = 0;
  // Starts with the empty text and stops one byte short of the full offer, which the round-trip
  // test covers.
  for (std::size_t n = 0; n < text.size(); ++n) {
    const std::string cut = text.substr(0, n);
    auto d = SessionDescription::parse(cut);
    if (d) {
      ++parsed_cuts;
      // Compares a second parse with the first one, not with the cut itself, since a cut without a
      // final line end need not be written back byte for byte.
      EXPECT_EQ(SessionDescription::parse(d->to_string()), d) << n;
    } else {
      // The line ends in the cut plus one give the number of its last, possibly partial, line. An
      // error can't point beyond that.
      EXPECT_LE(d.error().line, static_cast<std::size_t>(std::ranges::count(cut, '\n')) + 1) << n;
      EXPECT_FALSE(d.error().reason.empty()) << n;
    }
  }
  // Cuts at line ends and inside free-form values read.
  EXPECT_GT(parsed_cuts, 60u);
}

TEST(SdpDescription, UnknownLinesAndAttributesStayInOrder) {
  // The double blank in "a b  c", the unknown type letter and the difference between "x-flag" and
  // "x-empty:" are all details that a parser could lose, and the text comparison below would show
  // it.
  const std::string text = crlf(R"(v=0
o=alice 1 1 IN IP6 ::1
s=Call
i=about the call
x=an unknown type letter
t=0 0
a=x-custom:1
a=x-flag
a=x-empty:
m=audio 49170/2 RTP/AVP 0 8
i=audio title
c=IN IP4 192.0.2.1
b=TIAS:64000
a=x-media:a b  c
a=ptime:20
)");
  const auto d = parsed(text);
  EXPECT_EQ(d.to_string(), text);
  EXPECT_EQ(d.origin, (Origin{"alice", "1", 1, "IN", "IP6", "::1"}));
  EXPECT_EQ(d.session_name, "Call");
  // The v=, o= and s= lines have no entry here. The other session lines keep their order, with the
  // type letter beside the text.
  EXPECT_THAT(d.lines, ElementsAre(Line{'i', "about the call"}, Line{'x', "an unknown type letter"},
                                   Line{'t', "0 0"}));
  EXPECT_THAT(d.attributes,
              ElementsAre(Attribute{"x-custom", "1"}, Attribute{"x-flag", std::nullopt},
                          Attribute{"x-empty", ""}));
  ASSERT_EQ(d.media.size(), 1u);
  // "49170/2" is split into the port and the port count.
  EXPECT_EQ(d.media[0].port, 49170);
  EXPECT_EQ(d.media[0].port_count, 2);
  EXPECT_THAT(d.media[0].formats, ElementsAre("0", "8"));
  EXPECT_EQ(d.media[0].connection(), (Connection{"IN", "IP4", "192.0.2.1"}));
  // Static payload types without rtpmap lines give no codecs.
  EXPECT_TRUE(d.media[0].codecs().empty());
}

TEST(SdpDescription, OfferViews) {
  const auto d = parsed(OFFER);
  EXPECT_EQ(d.origin.session_id, "4611731400430051336");
  EXPECT_EQ(d.origin.session_version, 2u);
  EXPECT_THAT(d.bundle_mids(), ElementsAre("0", "1", "2"));
  EXPECT_THAT(d.ice_options(), ElementsAre("trickle"));
  ASSERT_EQ(d.media.size(), 3u);
  const auto& audio = d.media[0];
  const auto& video = d.media[1];
  const auto& data = d.media[2];
  // The lookup returns a pointer to the element inside `d.media`, not to a copy, so it is valid
  // only while that vector stays in place.
  EXPECT_EQ(d.media_with_mid("1"), &video);
  EXPECT_EQ(d.media_with_mid("9"), nullptr);

  EXPECT_EQ(audio.mid(), "0");
  EXPECT_EQ(audio.direction(), Direction::SendRecv);
  EXPECT_EQ(video.direction(), Direction::SendOnly);
  // The data section has no direction attribute, and the view reports that as nullopt instead of
  // assuming sendrecv.
  EXPECT_EQ(data.direction(), std::nullopt);
  EXPECT_TRUE(audio.has_attribute("rtcp-mux"));
  EXPECT_EQ(audio.ice_ufrag(), "h6vY");
  EXPECT_EQ(audio.ice_pwd(), IcePassword("VOgYmcXo6WrTqBz/QlBxDz"));
  EXPECT_EQ(audio.first<sdp::Setup>(), sdp::Setup{SetupRole::ActPass});
  const auto fingerprint = audio.first<Fingerprint>();
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->hash_function, "sha-256");
  // SHA-256 gives 32 bytes, and the first pair of hex digits in the sample is 19.
  EXPECT_EQ(fingerprint->digest.size(), 32u);
  EXPECT_EQ(fingerprint->digest[0], 0x19);

  // A codec joins the rtpmap, fmtp and rtcp-fb lines that share a payload type. Opus collects all
  // three, while 63 has no feedback line and so an empty list.
  EXPECT_EQ(audio.codecs(),
            (std::vector<Codec>{
                {111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {{111, "transport-cc", ""}}},
                {63, "red", 48000, 2, "111/111", {}},
            }));
  const auto video_codecs = video.codecs();
  ASSERT_EQ(video_codecs.size(), 3u);
  EXPECT_EQ(video_codecs[0].encoding, "H264");
  EXPECT_EQ(video_codecs[0].channels, std::nullopt);
  // Five own feedback lines and the "*" line.
  EXPECT_EQ(video_codecs[0].feedback.size(), 6u);
  // Feedback keeps the order of the text: goog-remb, transport-cc, then "ccm fir", split into a
  // type and a parameter.
  EXPECT_EQ(video_codecs[0].feedback[2], (RtcpFb{102, "ccm", "fir"}));
  EXPECT_EQ(video_codecs[1].fmtp, "apt=102");
  EXPECT_EQ(video_codecs[2].payload_type, 45);
  // Payload type 45 has no feedback line of its own and gets just the wildcard one. That entry
  // keeps its empty payload type and is not rewritten to 45.
  EXPECT_THAT(video_codecs[2].feedback, ElementsAre(RtcpFb{std::nullopt, "nack", ""}));

  const auto extmaps = video.all<Extmap>();
  ASSERT_EQ(extmaps.size(), 3u);
  EXPECT_EQ(extmaps[2], (Extmap{5, Direction::SendOnly, "urn:3gpp:video-orientation", ""}));
  EXPECT_EQ(audio.all<Msid>(), (std::vector<Msid>{{"zarnu-voice", "voice-track"}}));
  EXPECT_EQ(video.all<SsrcGroup>(), (std::vector<SsrcGroup>{{"FID", {1001, 1002}}}));
  const auto ssrcs = video.all<Ssrc>();
  ASSERT_EQ(ssrcs.size(), 3u);
  // The name ends at the first colon, and the rest, including the blank, is the value.
  EXPECT_EQ(ssrcs[1], (Ssrc{1001, "msid", "zarnu-stream video-track"}));

  const auto candidates = audio.candidates();
  ASSERT_EQ(candidates.size(), 5u);
  // An mDNS host name is kept as text in the address field.
  EXPECT_EQ(candidates[1].address, "3f2a9c1e-7b4d-4e2f-9a6b-0c1d2e3f4a5b.local");
  EXPECT_EQ(candidates[2].tcp_type, "passive");
  // The raddr and rport pair of the server-reflexive candidate becomes one related address.
  EXPECT_EQ(candidates[3].related, (ice::CandidateRelated{"192.168.1.20", 46243}));
  EXPECT_TRUE(audio.has_attribute("end-of-candidates"));
  // Candidates are read per section. The video section shares a BUNDLE with audio but lists none
  // itself.
  EXPECT_TRUE(video.candidates().empty());

  EXPECT_EQ(data.protocol, "UDP/DTLS/SCTP");
  EXPECT_THAT(data.formats, ElementsAre("webrtc-datachannel"));
  EXPECT_EQ(data.sctp_port(), 5000);
  EXPECT_EQ(data.max_message_size(), 262144u);
  EXPECT_EQ(audio.sctp_port(), std::nullopt);
}

// The answer built through the typed writers gives the sample's text.
TEST(SdpDescription, BuiltAnswerMatchesText) {
  // Attributes are written in the order they are added, so each step here follows the line order
  // of ANSWER. Swapping two calls would change the text and fail the comparison.
  SessionDescription d;
  d.origin = Origin{"-", "7733164022918834210", 1, "IN", "IP4", "0.0.0.0"};
  d.lines.push_back({'t', "0 0"});
  d.add(Group{"BUNDLE", {"0"}});

  MediaDescription m;
  // Port and protocol are left at their defaults, which have to give "9 UDP/TLS/RTP/SAVPF" for the
  // m= line to match the sample.
  m.media = "video";
  m.formats = {"102"};
  m.lines.push_back({'c', Connection{}.to_value()});
  // Foundation and priority are separate fields that happen to have the same digits in the sample.
  // The three empty fields at the end add nothing to the line, which stops after "typ host".
  ice::CandidateText host{"2130706431", 1,      "udp", 2130706431, "10.0.0.5",
                          50002,        "host", {},    {},         {}};
  m.add_attribute("candidate", ice::format_candidate_text(host));
  // A flag has no value, so it is written without a colon.
  m.attributes.push_back(flag("end-of-candidates"));
  m.add_attribute("ice-ufrag", "Xk2p");
  m.add_attribute("ice-pwd", "kq9ZbVd2JmQeR7yTsW4nAa");
  m.add(Fingerprint{"sha-256", {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93, 0xA4,
                                0xB5, 0xC6, 0xD7, 0xE8, 0xF9, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F,
                                0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}});
  m.add(sdp::Setup{SetupRole::Active});
  m.add_attribute("mid", "0");
  m.add(Extmap{3, std::nullopt,
               "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", ""});
  m.attributes.push_back(flag(direction_name(Direction::RecvOnly)));
  m.attributes.push_back(flag("rtcp-mux"));
  m.add(Rtpmap{102, "H264", 90000, std::nullopt});
  m.add(RtcpFb{102, "nack", "pli"});
  m.add(Fmtp{"102", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"});
  // Moved only after the last attribute is added, because `m` must not be relied on afterwards.
  d.media.push_back(std::move(m));

  EXPECT_EQ(d.to_string(), crlf(ANSWER));
  // Equal text alone would not show that the built structure and the parsed one agree field by
  // field, so this compares them as well.
  EXPECT_EQ(parsed(d.to_string()), d);
}

TEST(SdpDescription, MalformedLinesNameTheLine) {
  struct Case {
    std::string text;
    std::size_t line;
    std::string reason;
  };
  const std::string o = "o=- 1 1 IN IP4 127.0.0.1\n";
  const std::string head = "v=0\n" + o + "s=-\nt=0 0\n";
  const std::string audio = head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\n";
  const Case cases[] = {
      {"v=1\n" + o + "s=-\nt=0 0\n", 1, "unsupported version"},
      {"v=0\ns=-\n" + o + "t=0 0\n", 2, "expected a o= line"},
      {"v=0\no=- x 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n", 2, "invalid session id or version in o="},
      {"v=0\no=- 1 1 IN IP4\ns=-\nt=0 0\n", 2, "o= needs 6 fields"},
      {"v=0\n" + o + "s=\nt=0 0\n", 3, "empty session name"},
      {"v=0\n" + o + "s=-\nm=audio 9 RTP/AVP 0\n", 4, "no t= line before the media sections"},
      {head + "garbage\n", 5, "not a type=value line"},
      {head + "\na=x\n", 5, "not a type=value line"},
      {head + "o=- 2 2 IN IP4 127.0.0.1\n", 5, "o= line repeated"},
      {head + "c=IN IP4\n", 5, "c= needs 3 fields"},
      {head + "b=AS\n", 5, "b= needs type:bandwidth"},
      {"v=0\n" + o + "s=-\nt=now\n", 4, "t= needs start and stop times"},
      {head + "a=x\nc=IN IP4 0.0.0.0\n", 6, "c= line after attributes"},
      {head + "a=:value\n", 5, "attribute without a name"},
      {head + "m=audio x UDP/TLS/RTP/SAVPF 111\n", 5, "invalid port in m="},
      {head + "m=audio 9/x RTP/AVP 0\n", 5, "invalid port count in m="},
      {head + "m=audio 9\n", 5, "m= needs media, port and protocol"},
      {audio + "t=0 0\n", 6, "t= line inside a media section"},
      {audio + "a=rtpmap:200 opus/48000/2\n", 6, "invalid payload type"},
      {audio + "a=rtpmap:111 opus\n", 6, "invalid clock rate"},
      {audio + "a=rtpmap:111 opus/48000/x\n", 6, "invalid channel count"},
      {audio + "a=rtpmap\n", 6, "rtpmap needs a value"},
      {audio + "a=fmtp: x\n", 6, "invalid format"},
      {audio + "a=rtcp-fb:111\n", 6, "invalid feedback type"},
      {audio + "a=extmap:0 urn:x\n", 6, "invalid extension id"},
      {audio + "a=extmap:300 urn:x\n", 6, "invalid extension id"},
      {audio + "a=extmap:1/both urn:x\n", 6, "invalid extension direction"},
      {audio + "a=extmap:1\n", 6, "missing extension URI"},
      {audio + "a=fingerprint:sha-256 ZZ:00\n", 6, "invalid fingerprint"},
      {audio + "a=fingerprint:sha-256 AB:CD:\n", 6, "invalid fingerprint"},
      {audio + "a=setup:both\n", 6, "invalid setup role"},
      {audio + "a=group:\n", 6, "invalid group semantics"},
      {audio + "a=msid:a b c\n", 6, "invalid msid track id"},
      {audio + "a=ssrc:abc cname:x\n", 6, "invalid ssrc"},
      {audio + "a=ssrc-group:FID\n", 6, "ssrc-group without ssrcs"},
      {audio + "a=mid\n", 6, "invalid mid"},
      {audio + "a=sctp-port:70000\n", 6, "invalid sctp-port"},
      {audio + "a=max-message-size:-1\n", 6, "invalid max-message-size"},
      {audio + "a=rtcp-mux:yes\n", 6, "rtcp-mux takes no value"},
      {audio + "a=candidate:1 1 udp 100 10.0.0.1 5000 typ\n", 6,
       "ErrAttributeTooShortIceCandidate (7)"},
      {audio + "a=candidate:1 1 udp 100 10.0.0.1 5000 typ foo\n", 6,
       "ErrUnknownCandidateType (foo)"},
  };
  for (const auto& c : cases) {
    auto d = SessionDescription::parse(c.text);
    // Stops the test here if the text reads, as there would be no error to look at in the next
    // checks.
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().line, c.line) << c.text;
    EXPECT_EQ(d.error().reason, c.reason) << c.text;
  }

  auto d = SessionDescription::parse(audio + "a=rtpmap:200 opus/48000/2\n");
  // The message consists of the line number, the text of the line and the reason.
  EXPECT_EQ(d.error().message(), "line 6 (a=rtpmap:200 opus/48000/2): invalid payload type");
  // When something is missing from the whole text, no single line is to blame and the message has
  // only the reason.
  EXPECT_EQ(SessionDescription::parse("v=0\n" + o + "s=-\n").error().message(), "no t= line");
  EXPECT_EQ(SessionDescription::parse("").error().message(),
            "description without v=, o= and s= lines");
}

// Lines that other stacks write and RFC 8866 allows read; malformed ones are refused.
TEST(SdpDescription, LinesOfOtherStacks) {
  struct Case {
    std::string line;
    std::string refused;  // the reason; empty: the line reads
  };
  // Session ids are checked for digits but kept as text. 99999999999999999999 is above the 64-bit
  // maximum of 18446744073709551615 and still reads, and "0042" keeps its zeros. Setup roles read
  // in either case, and a blank after an rtpmap value is accepted, but one before the "/2" is not.
  const Case cases[] = {
      {"o=- 461173140043005133612345678 2 IN IP4 127.0.0.1", ""},
      {"o=- 99999999999999999999 2 IN IP4 127.0.0.1", ""},
      {"o=- 0042 2 IN IP4 127.0.0.1", ""},
      {"o=- 12x4 2 IN IP4 127.0.0.1", "invalid session id or version in o="},
      {"o=- -1 2 IN IP4 127.0.0.1", "invalid session id or version in o="},
      {"a=setup:ACTPASS", ""},
      {"a=setup:Active", ""},
      {"a=setup:HOLDCONN", ""},
      {"a=setup:", "invalid setup role"},
      {"a=rtpmap:111 opus/48000/2 ", ""},
      {"a=rtpmap:102 H264/90000 ", ""},
      {"a=rtpmap:111 opus/48000 /2", "invalid clock rate"},
      {"a=extmap:0 urn:ietf:params:rtp-hdrext:sdes:mid", "invalid extension id"},
      {"a=mid:", "invalid mid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // An o= line is the second line; any other goes into an audio section.
    const bool origin = c.line.starts_with("o=");
    const std::string text =
        origin
            ? "v=0\n" + c.line + "\ns=-\nt=0 0\n"
            : "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\nm=audio 9 RTP/AVP 111\n" + c.line + "\n";
    auto d = SessionDescription::parse(text);
    if (c.refused.empty()) {
      EXPECT_TRUE(d) << d.error().message();
      // The description is written from the text it read, so "ACTPASS" and the trailing blank
      // survive here, although the typed values on their own would write "actpass" and no blank.
      if (d) EXPECT_EQ(d->to_string(), crlf(text));
    } else {
      EXPECT_FALSE(d);
      if (!d) {
        EXPECT_EQ(d.error().line, origin ? 2u : 6u);
        EXPECT_EQ(d.error().reason, c.refused);
      }
    }
  }

  // What the typed views make of them.
  const auto d = parsed(
      "v=0\no=- 461173140043005133612345678 2 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
      "m=audio 9 RTP/AVP 111\na=setup:ACTPASS\na=rtpmap:111 opus/48000/2 \n");
  EXPECT_EQ(d.origin.session_id, "461173140043005133612345678");
  EXPECT_EQ(d.media[0].first<sdp::Setup>(), sdp::Setup{SetupRole::ActPass});
  EXPECT_EQ(d.media[0].codecs(), (std::vector<Codec>{{111, "opus", 48000, 2, "", {}}}));
}

TEST(SdpDescription, ErrorsNeverShowThePassword) {
  // The carriage returns inside the line make it fail while it holds a password. The error quotes
  // the offending line, so the value has to be masked there.
  const std::string text =
      "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\na=ice-pwd:hunter2hunter2hunter2\r\rx\n";
  auto d = SessionDescription::parse(text);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().line, 5u);
  EXPECT_THAT(d.error().message(), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(d.error().message(), HasSubstr("a=ice-pwd:<redacted>"));
}

TEST(SdpDescription, LongLinesAreCutInErrors) {
  // The faulty line has 209 characters, 9 for "a=rtpmap:" and 200 digits, but the error keeps just
  // 83.
  const std::string text =
      "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\nm=audio 9 RTP/AVP 0\na=rtpmap:" +
      std::string(200, '9') + "\n";
  auto d = SessionDescription::parse(text);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().line_text.size(), 83u);
}

TEST(SdpDescription, Bounds) {
  const std::string head = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n";
  const std::string media = "m=audio 9 UDP/TLS/RTP/SAVPF 111\n";
  // Maps success to the word "parsed", so that accepted and refused texts can both be checked by
  // comparing strings.
  auto reason = [](const std::string& text) {
    auto d = SessionDescription::parse(text);
    return d ? std::string("parsed") : d.error().reason;
  };

  // Each filler line takes 112 bytes with its line end, so the size limit is passed after fewer
  // than 1200 lines. That stays well below the line limit, which would otherwise give a different
  // reason.
  std::string big = head;
  while (big.size() <= MAX_TEXT_SIZE) big += "a=x-filler:" + std::string(100, 'f') + "\n";
  EXPECT_EQ(reason(big), "description longer than 131072 bytes");

  std::string many = head;
  // Four bytes per line keep this text near 16 KB, so the number of lines is exceeded and not the
  // total size. The four lines of `head` count too.
  for (std::size_t i = 0; i < MAX_LINES; ++i) many += "a=x\n";
  EXPECT_EQ(reason(many), "more than 4096 lines");
  // "a=x:" takes four characters, so this line has 4100. The next check subtracts them and lands
  // exactly on 4096, which shows that the limit is inclusive and the line end is not counted.
  EXPECT_EQ(reason(head + "a=x:" + std::string(MAX_LINE_LENGTH, 'x') + "\n"),
            "line longer than 4096 bytes");
  EXPECT_EQ(reason(head + "a=x:" + std::string(MAX_LINE_LENGTH - 4, 'x') + "\n"), "parsed");

  std::string sections = head;
  // Fills up to the limit, which still reads. One more section is refused.
  for (std::size_t i = 0; i < MAX_MEDIA_SECTIONS; ++i) sections += media;
  EXPECT_EQ(reason(sections), "parsed");
  EXPECT_EQ(reason(sections + media), "more than 64 media sections");

  std::string candidates = head + media;
  for (std::size_t i = 0; i < MAX_CANDIDATES; ++i) {
    candidates += "a=candidate:1 1 udp 1 10.0.0.1 " + std::to_string(1000 + i) + " typ host\n";
  }
  EXPECT_EQ(reason(candidates), "parsed");
  EXPECT_EQ(reason(candidates + "a=candidate:1 1 udp 1 10.0.0.2 9 typ host\n"),
            "more than 64 candidates");
  // The bound is per section.
  EXPECT_EQ(reason(candidates + media + "a=candidate:1 1 udp 1 10.0.0.2 9 typ host\n"), "parsed");
}

TEST(SdpDescription, RedactedFormHidesPasswordsAndKeys) {
  auto d = parsed(OFFER);
  // The offer has no k= line, so one is added by hand. Such a line can carry a key in plain text.
  d.lines.push_back({'k', "clear:topsecret"});
  const std::string redacted = d.to_redacted_string();
  EXPECT_THAT(redacted, ::testing::Not(HasSubstr("VOkJxbRl1RmTxUk")));
  EXPECT_THAT(redacted, ::testing::Not(HasSubstr("topsecret")));
  // The value alone is replaced. The line stays, which shows that a password was present, and the
  // ufrag remains readable.
  EXPECT_THAT(redacted, HasSubstr("a=ice-pwd:<redacted>\r\n"));
  EXPECT_THAT(redacted, HasSubstr("k=<redacted>\r\n"));
  EXPECT_THAT(redacted, HasSubstr("a=ice-ufrag:h6vY\r\n"));
  // The normal form still contains the password, because the peer needs it. Only the redacted form
  // suits a log.
  EXPECT_THAT(d.to_string(), HasSubstr("a=ice-pwd:VOgYmcXo6WrTqBz/QlBxDz\r\n"));
}

TEST(SdpDescription, EditingAttributes) {
  auto d = parsed(OFFER);
  auto& audio = d.media[0];
  // Returns how many attributes were removed, so a second call for the same name gives 0.
  EXPECT_EQ(audio.remove_attributes("candidate"), 5u);
  EXPECT_TRUE(audio.candidates().empty());
  EXPECT_EQ(audio.remove_attributes("candidate"), 0u);
  audio.add_attribute("x-late", "1");
  EXPECT_EQ(audio.attributes.back(), (Attribute{"x-late", "1"}));
  EXPECT_THAT(audio.values("ssrc"),
              ElementsAre("3735928559 cname:zarnu", "3735928559 msid:zarnu-voice voice-track"));
  // `values` returns one entry per matching attribute, and a flag counts as an empty string, not
  // as absent.
  EXPECT_THAT(audio.values("rtcp-mux"), ElementsAre(""));
}

TEST(IceCredentialsOf, PicksSessionThenActiveThenInactiveSections) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  struct Case {
    std::string body;
    // Empty when either half can't be found. A ufrag without a password gives no credentials.
    std::optional<IceCredentials> expected;
  };
  auto creds = [](std::string u, std::string p) {
    return std::optional<IceCredentials>(IceCredentials{std::move(u), IcePassword(p)});
  };
  // Ufrag and password are each searched in the same order: session level, then active sections,
  // then inactive ones. With a ufrag "act" in an active section and a password only in an inactive
  // one, the result is "act" with "inpwd".
  const Case cases[] = {
      // Session-level values win over every section.
      {"a=ice-ufrag:sess\r\na=ice-pwd:sesspwd\r\n" + audio +
           "a=ice-ufrag:m1\r\na=ice-pwd:m1pwd\r\n",
       creds("sess", "sesspwd")},
      // First active section; an inactive one only as the fallback.
      {audio + "a=inactive\r\na=ice-ufrag:in1\r\na=ice-pwd:in1pwd\r\n" + audio +
           "a=ice-ufrag:act\r\na=ice-pwd:actpwd\r\n",
       creds("act", "actpwd")},
      {audio + "a=inactive\r\na=ice-ufrag:in1\r\na=ice-pwd:in1pwd\r\n" + audio +
           "a=inactive\r\na=ice-ufrag:in2\r\na=ice-pwd:in2pwd\r\n",
       creds("in1", "in1pwd")},
      // Chosen independently: the ufrag from the session, the password from a section.
      {"a=ice-ufrag:sess\r\n" + audio + "a=ice-pwd:m1pwd\r\n", creds("sess", "m1pwd")},
      {audio + "a=ice-ufrag:act\r\n" + audio + "a=inactive\r\na=ice-pwd:inpwd\r\n",
       creds("act", "inpwd")},
      // An attribute without a value counts as absent.
      {"a=ice-ufrag\r\n" + audio + "a=ice-ufrag:m1\r\na=ice-pwd:p\r\n", creds("m1", "p")},
      {audio + "a=ice-ufrag:only\r\n", std::nullopt},
      {audio, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ice_credentials_of(head + c.body), c.expected) << c.body;
  }
  // Text that doesn't parse gives an empty result, the same as a description without credentials.
  EXPECT_EQ(ice_credentials_of("not sdp"), std::nullopt);
  EXPECT_EQ(ice_credentials_of(OFFER), creds("h6vY", "VOgYmcXo6WrTqBz/QlBxDz"));
}

TEST(IceCredentialsOf, DebugFormsHideThePassword) {
  const IceCredentials c{"abcd", IcePassword("s3cr3t-password-value")};
  std::ostringstream out;
  out << c << ' ' << c.pwd;
  EXPECT_EQ(out.str(), "IceCredentials { ufrag: \"abcd\", pwd: <redacted> } <redacted>");
  // The test framework prints compared values when a check fails, so this path could also put a
  // password into a log.
  EXPECT_EQ(::testing::PrintToString(c.pwd), "<redacted>");
  // `expose` gives back the real text, so masking affects printing and not the stored value.
  EXPECT_EQ(c.pwd.expose(), "s3cr3t-password-value");
}

}  // namespace
}  // namespace peerlink::proto::sdp
