/*
 * Checks the typed SDP attribute values in both directions, from text to struct and from struct
 * back to text. The first test sends accepted values through one shared helper, which parses,
 * compares and writes back, while the second lists values just outside each format. The remaining
 * tests cover the free functions around those types: splitting fmtp parameters, naming directions,
 * and checking a name and value pair without building a whole description.
 */
#include <peerlink/proto/sdp_attributes.hpp>

#include <string>

#include <gtest/gtest.h>

namespace peerlink::proto::sdp {
namespace {

// Each value reads as `expected` and is written back as `written` (itself when empty).
template <class T>
void expect_reads(std::string_view value, const T& expected, std::string_view written = {}) {
  // A failed ASSERT_TRUE returns from this helper alone, so a refused value is never dereferenced
  // below and the caller goes on with its next value.
  auto read = T::parse(value);
  ASSERT_TRUE(read) << value << ": " << read.error().reason;
  EXPECT_EQ(*read, expected) << value;
  // A value whose spelling changes on writing has to pass the third argument. An empty `written`
  // stands for "same as the input", so an expected empty output can't be expressed here.
  EXPECT_EQ(read->to_value(), written.empty() ? value : written);
}

TEST(SdpAttributes, ValuesReadAndWriteBack) {
  expect_reads<Rtpmap>("111 opus/48000/2", {111, "opus", 48000, 2});
  // A missing channel count stays nullopt and is not written back as "/1".
  expect_reads<Rtpmap>("102 H264/90000", {102, "H264", 90000, std::nullopt});
  expect_reads<Rtpmap>("0 PCMU/8000", {0, "PCMU", 8000, std::nullopt});
  expect_reads<Fmtp>("111 minptime=10;useinbandfec=1", {"111", "minptime=10;useinbandfec=1"});
  expect_reads<Fmtp>("63 111/111", {"63", "111/111"});
  expect_reads<Fmtp>("111", {"111", ""});
  expect_reads<RtcpFb>("102 nack pli", {102, "nack", "pli"});
  // The "*" wildcard reads as an empty payload type, which is written as "*" again.
  expect_reads<RtcpFb>("* transport-cc", {std::nullopt, "transport-cc", ""});
  expect_reads<RtcpFb>("96 ccm tmmbr smaxpr=120", {96, "ccm", "tmmbr smaxpr=120"});
  expect_reads<Extmap>("1 urn:ietf:params:rtp-hdrext:ssrc-audio-level",
                       {1, std::nullopt, "urn:ietf:params:rtp-hdrext:ssrc-audio-level", ""});
  // Extension ids have a gap: 255 and 4096 read, while 256 and 4352 are refused in the BadValues
  // test.
  expect_reads<Extmap>("4096/recvonly urn:x vad=on",
                       {4096, Direction::RecvOnly, "urn:x", "vad=on"});
  expect_reads<Extmap>("255 urn:x", {255, std::nullopt, "urn:x", ""});
  // Writing normalises the case in both parts: the hash name becomes lower case and the digest
  // upper case.
  expect_reads<Fingerprint>("SHA-1 0a:FF", {"sha-1", {0x0A, 0xFF}}, "sha-1 0A:FF");
  expect_reads<sdp::Setup>("active", {SetupRole::Active});
  expect_reads<sdp::Setup>("passive", {SetupRole::Passive});
  expect_reads<sdp::Setup>("holdconn", {SetupRole::HoldConn});
  expect_reads<sdp::Setup>("ACTIVE", {SetupRole::Active}, "active");
  expect_reads<Rtpmap>("111 opus/48000/2 ", {111, "opus", 48000, 2}, "111 opus/48000/2");
  expect_reads<Group>("BUNDLE 0 1 2", {"BUNDLE", {"0", "1", "2"}});
  expect_reads<Group>("BUNDLE", {"BUNDLE", {}});
  expect_reads<Msid>("- track", {"-", "track"});
  expect_reads<Msid>("stream", {"stream", ""});
  expect_reads<Ssrc>("4294967295 cname:a b", {4294967295u, "cname", "a b"});
  // An attribute without a colon has no value at all, which differs from an empty one.
  expect_reads<Ssrc>("1 x-flag", {1, "x-flag", std::nullopt});
  expect_reads<SsrcGroup>("SIM 1 2 3", {"SIM", {1, 2, 3}});
}

TEST(SdpAttributes, BadValues) {
  // Payload types have seven bits, so 128 is the first number out of range.
  EXPECT_FALSE(Rtpmap::parse("128 opus/48000"));
  EXPECT_FALSE(Rtpmap::parse("111  opus/48000"));
  EXPECT_FALSE(Rtpmap::parse("111 opus/48000/"));
  EXPECT_FALSE(Rtpmap::parse("111 /48000"));
  // 4294967296 is 2^32, one more than a 32-bit clock rate can hold.
  EXPECT_FALSE(Rtpmap::parse("111 opus/4294967296"));
  EXPECT_FALSE(RtcpFb::parse("x nack"));
  EXPECT_FALSE(Extmap::parse("4352 urn:x"));
  EXPECT_FALSE(Extmap::parse("256 urn:x"));
  EXPECT_FALSE(Extmap::parse("1/ urn:x"));
  // 65 bytes is more than any hash gives.
  std::string long_digest = "AB";
  // The string starts with one byte and the loop adds 64 more, giving 65. Dropping the first three
  // characters, "AB:", leaves the 64 bytes that are accepted below.
  for (int i = 1; i < 65; ++i) long_digest += ":AB";
  EXPECT_FALSE(Fingerprint::parse("sha-512 " + long_digest));
  EXPECT_TRUE(Fingerprint::parse("sha-512 " + long_digest.substr(3)));
  EXPECT_FALSE(Fingerprint::parse("sha-256"));
  EXPECT_FALSE(Fingerprint::parse("sha-256 AB-CD"));
  EXPECT_FALSE(Fingerprint::parse("sha-256 ABC:D"));
  EXPECT_FALSE(sdp::Setup::parse("act"));
  EXPECT_FALSE(Ssrc::parse("4294967296 cname:x"));
  EXPECT_FALSE(Ssrc::parse("1"));
  EXPECT_FALSE(SsrcGroup::parse("FID 1 x"));
  EXPECT_FALSE(Msid::parse(""));
}

TEST(SdpAttributes, FmtpParameters) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      fmtp_parameters("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
      (Params{{"level-asymmetry-allowed", "1"},
              {"packetization-mode", "1"},
              {"profile-level-id", "42e01f"}}));
  // Blanks around names and values are trimmed, empty pieces between semicolons are dropped, and
  // only the first "=" splits, so "c=x=y" gives "c" and "x=y".
  EXPECT_EQ(fmtp_parameters(" a = 1 ;; b ;c=x=y"), (Params{{"a", "1"}, {"b", ""}, {"c", "x=y"}}));
  EXPECT_EQ(fmtp_parameters("111/111"), (Params{{"111/111", ""}}));
  EXPECT_TRUE(fmtp_parameters("").empty());
}

TEST(SdpAttributes, Directions) {
  for (auto d :
       {Direction::SendRecv, Direction::SendOnly, Direction::RecvOnly, Direction::Inactive}) {
    EXPECT_EQ(direction_from_name(direction_name(d)), d);
  }
  // Direction names are case-sensitive, unlike the setup roles, where "ACTIVE" reads.
  EXPECT_EQ(direction_from_name("SendRecv"), std::nullopt);
}

TEST(SdpAttributes, CheckKnownAttributesOnly) {
  // A name the checker doesn't know passes with whatever value it has, even one with a control
  // byte.
  EXPECT_TRUE(check_attribute("x-anything", std::string("\x01 whatever")));
  EXPECT_TRUE(check_attribute("ice-ufrag", std::nullopt));
  EXPECT_TRUE(check_attribute("ice-pwd", std::string("")));
  EXPECT_TRUE(check_attribute("inactive", std::nullopt));
  EXPECT_EQ(check_attribute("inactive", std::string("1")).error().reason,
            "inactive takes no value");
  EXPECT_EQ(check_attribute("fmtp", std::nullopt).error().reason, "fmtp needs a value");
  EXPECT_EQ(check_attribute("ice-options", std::string("trickle \"x\"")).error().reason,
            "invalid ice option");
}

}  // namespace
}  // namespace peerlink::proto::sdp
