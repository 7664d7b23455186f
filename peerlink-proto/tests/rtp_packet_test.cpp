/*
 * Checks the RTP packet codec and its header extensions against hand-written bytes. The parsing
 * tests compare fields and then write the packet back, expecting the same bytes; further tests
 * feed malformed or cut input and expect a given error. The building tests start from fields,
 * check the exact output, and push single fields past what the wire format can hold. The extension
 * tests follow set_extension as it picks the one-byte or two-byte form and as it refuses an
 * element.
 */
#include <peerlink/proto/rtp.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/proto/rtp_extensions.hpp>

#include "test_bytes.hpp"

namespace peerlink::proto::rtp {
namespace {

using test::hex;

// Gives a braced list a vector type, and its parentheses keep the commas from splitting the
// arguments of the test macros.
std::vector<std::uint8_t> v(std::initializer_list<std::uint8_t> bytes) {
  return bytes;
}

// Checks on each call that marshal_size agrees with the bytes written. It uses EXPECT rather than
// ASSERT because ASSERT returns without a value, which a function with a result cannot do; a
// failure gives an empty vector instead.
std::vector<std::uint8_t> marshal(const Packet& p) {
  auto bytes = p.marshal();
  EXPECT_TRUE(bytes) << bytes.error().message();
  if (!bytes) return {};
  EXPECT_EQ(bytes->size(), p.marshal_size());
  return *bytes;
}

TEST(RtpPacket, ParsesEveryHeaderFieldAndWritesTheSameBytes) {
  const auto bytes =
      hex("90 e0 12 34 00 00 01 00 de ad be ef"
          "be de 00 01 11 aa bb 00"
          "01 02 03");
  auto p = Packet::parse(bytes);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->header.version, 2);
  EXPECT_FALSE(p->header.padding);
  EXPECT_TRUE(p->header.extension);
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.payload_type, 96);
  EXPECT_EQ(p->header.sequence_number, 0x1234);
  EXPECT_EQ(p->header.timestamp, 0x100u);
  EXPECT_EQ(p->header.ssrc, 0xdeadbeefu);
  EXPECT_TRUE(p->header.csrc.empty());
  EXPECT_EQ(p->header.extension_profile, ONE_BYTE_PROFILE);
  ASSERT_EQ(p->header.extensions.size(), 1u);
  EXPECT_EQ(p->header.extensions[0], (Extension{1, v({0xaa, 0xbb})}));
  // The element 11 aa bb has id 1 and a length nibble of 1, meaning two bytes of data. That fills
  // three of the block's four bytes and leaves one of padding, which must be remembered to write
  // the same bytes again.
  EXPECT_EQ(p->header.extensions_padding, 1u);
  EXPECT_EQ(p->payload, SharedBytes(v({1, 2, 3})));
  EXPECT_EQ(p->padding_size, 0);
  EXPECT_EQ(get_transport_cc(p->header, 1), 0xaabb);
  EXPECT_EQ(marshal(*p), bytes);
}

TEST(RtpPacket, CsrcListAndPaddingRoundTrip) {
  const auto bytes =
      hex("a2 60 00 01 00 00 00 02 00 00 00 03"
          "00 00 00 0a 00 00 00 0b"
          "ff ff 00 00 03");
  auto p = Packet::parse(bytes);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->header.padding);
  EXPECT_FALSE(p->header.marker);
  EXPECT_EQ(p->header.csrc, (std::vector<std::uint32_t>{10, 11}));
  EXPECT_EQ(p->payload, SharedBytes(v({0xff, 0xff})));
  // The last byte of the packet gives the count and includes itself, so 00 00 03 is removed as a
  // whole.
  EXPECT_EQ(p->padding_size, 3);
  EXPECT_EQ(marshal(*p), bytes);

  // Padding that takes everything after the header leaves an empty payload.
  auto only_padding = Packet::parse(hex("a0 60 00 01 00 00 00 02 00 00 00 03 00 02"));
  ASSERT_TRUE(only_padding);
  EXPECT_TRUE(only_padding->payload.empty());
  EXPECT_EQ(only_padding->padding_size, 2);
}

TEST(RtpPacket, TwoByteAndUnknownProfiles) {
  const auto two =
      hex("90 00 00 01 00 00 00 00 00 00 00 01"
          "10 00 00 02 01 00 02 01 aa 00 00 00");
  auto p = Packet::parse(two);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(is_two_byte_profile(p->header.extension_profile));
  EXPECT_EQ(p->header.extensions, (std::vector<Extension>{{1, {}}, {2, v({0xaa})}}));
  // An element with no data is still present; the next line shows that a missing id gives no value
  // at all.
  EXPECT_EQ(p->header.get_extension(1)->size(), 0u);
  EXPECT_FALSE(p->header.get_extension(3));
  EXPECT_EQ(marshal(*p), two);

  const auto other =
      hex("90 00 00 01 00 00 00 00 00 00 00 01"
          "ab cd 00 01 01 02 03 04 99");
  p = Packet::parse(other);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->header.extension_profile, 0xabcd);
  // With an unknown profile the block cannot be split into elements, so it is kept whole as one
  // extension with id 0.
  EXPECT_EQ(p->header.extensions, (std::vector<Extension>{{0, v({1, 2, 3, 4})}}));
  EXPECT_EQ(p->payload, SharedBytes(v({0x99})));
  EXPECT_EQ(marshal(*p), other);
}

TEST(RtpPacket, ReservedOneByteIdEndsTheElements) {
  auto h =
      Header::parse(hex("90 00 00 01 00 00 00 00 00 00 00 01"
                        "be de 00 02 11 aa bb f0 21 cc 00 00"));
  ASSERT_TRUE(h) << h.error().message();
  // The byte f0 has id 15, which stops the reading, so the well-formed element 21 cc after it does
  // not appear.
  EXPECT_EQ(h->extensions, (std::vector<Extension>{{1, v({0xaa, 0xbb})}}));
  // Zero bytes between elements are padding, not elements.
  h =
      Header::parse(hex("90 00 00 01 00 00 00 00 00 00 00 01"
                        "be de 00 02 00 10 aa 00 00 20 bb 00"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->extensions, (std::vector<Extension>{{1, v({0xaa})}, {2, v({0xbb})}}));
  // The two elements need only 4 bytes, but the size still counts the full 8-byte block with its
  // padding.
  EXPECT_EQ(h->marshal_size(), 12u + 4 + 8);
  // So is a byte with id 0 and length bits set.
  h =
      Header::parse(hex("90 00 00 01 00 00 00 00 00 00 00 01"
                        "be de 00 01 02 10 aa 00"));
  ASSERT_TRUE(h);
  // The length bits of 02 are ignored: only that one byte is skipped, otherwise 10 aa would be
  // swallowed as its data.
  EXPECT_EQ(h->extensions, (std::vector<Extension>{{1, v({0xaa})}}));
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(h->marshal_to(out));
}

TEST(RtpPacket, MalformedInputIsRefused) {
  struct Case {
    std::string name;
    std::string bytes;
    ErrorKind kind;
  };
  // In the one-byte case, 3f asks for 15 + 1 = 16 bytes where 3 remain. In 00 00 00 07 the zeros
  // are padding and id 7 stands on the block's last byte, with no room for a length. A padding
  // count of 3 fails because only two bytes follow the header.
  const std::vector<Case> cases = {
      {"shorter than the fixed header", "80 00 00 01 00 00 00 00 00 00 00",
       ErrorKind::ErrUnexpectedEof},
      {"version 1", "40 00 00 01 00 00 00 00 00 00 00 01", ErrorKind::ErrRtpBadVersion},
      {"version 0", "00 00 00 01 00 00 00 00 00 00 00 01", ErrorKind::ErrRtpBadVersion},
      {"CSRC list cut", "82 00 00 01 00 00 00 00 00 00 00 01 00 00 00 01",
       ErrorKind::ErrUnexpectedEof},
      {"extension header missing", "90 00 00 01 00 00 00 00 00 00 00 01 be de",
       ErrorKind::ErrUnexpectedEof},
      {"extension block cut", "90 00 00 01 00 00 00 00 00 00 00 01 be de 00 02 10 aa 00 00",
       ErrorKind::ErrUnexpectedEof},
      {"one-byte element past the block",
       "90 00 00 01 00 00 00 00 00 00 00 01 be de 00 01 3f aa bb cc",
       ErrorKind::ErrRtpExtensionInvalid},
      {"two-byte element past the block",
       "90 00 00 01 00 00 00 00 00 00 00 01 10 00 00 01 01 05 aa bb",
       ErrorKind::ErrRtpExtensionInvalid},
      {"two-byte element without its length",
       "90 00 00 01 00 00 00 00 00 00 00 01 10 00 00 01 00 00 00 07",
       ErrorKind::ErrRtpExtensionInvalid},
      {"padding count 0", "a0 00 00 01 00 00 00 00 00 00 00 01 aa 00", ErrorKind::ErrRtpBadPadding},
      {"padding longer than the payload", "a0 00 00 01 00 00 00 00 00 00 00 01 aa 03",
       ErrorKind::ErrRtpBadPadding},
      {"padding bit without bytes", "a0 00 00 01 00 00 00 00 00 00 00 01",
       ErrorKind::ErrRtpBadPadding},
  };
  for (const auto& c : cases) {
    auto p = Packet::parse(hex(c.bytes));
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().kind, c.kind) << c.name << ": " << p.error().message();
  }
}

// Each text ends exactly where its header ends, so every shorter length cuts the header. With a
// payload in the text, some cuts would be valid packets.
TEST(RtpPacket, EveryCutInsideTheHeaderIsRefused) {
  for (const auto* text :
       {"90 e0 12 34 00 00 01 00 de ad be ef be de 00 01 11 aa bb 00",
        "82 60 00 01 00 00 00 02 00 00 00 03 00 00 00 0a 00 00 00 0b",
        "90 00 00 01 00 00 00 00 00 00 00 01 10 00 00 02 01 00 02 01 aa 00 00 00"}) {
    const auto bytes = hex(text);
    ASSERT_TRUE(Packet::parse(bytes)) << text;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_FALSE(Packet::parse(std::span(bytes).first(n))) << text << " cut at " << n;
    }
  }
}

TEST(RtpPacket, SharedParseKeepsThePayloadInTheBuffer) {
  const SharedBytes bytes(hex("80 60 00 01 00 00 00 02 00 00 00 03 05 06 07"));
  auto p = Packet::parse(bytes);
  ASSERT_TRUE(p);
  // Comparing addresses, not contents, proves that the payload refers to the caller's buffer and
  // was not copied.
  EXPECT_EQ(p->payload.data(), bytes.data() + HEADER_SIZE);
  EXPECT_EQ(p->payload.size(), 3u);
}

TEST(RtpPacket, BuildsFromFields) {
  Packet p;
  p.header.marker = true;
  p.header.payload_type = 111;
  p.header.sequence_number = 65535;
  p.header.timestamp = 0xfffffff0;
  p.header.ssrc = 0x01020304;
  p.header.csrc = {7};
  p.payload = SharedBytes(v({9, 8}));
  p.padding_size = 2;
  // The first byte a1 is version 2, the padding bit and one CSRC. The padding bit comes from
  // padding_size, since header.padding is never set here. The second byte is the marker plus 111,
  // 0x80 | 0x6f = 0xef.
  EXPECT_EQ(marshal(p), hex("a1 ef ff ff ff ff ff f0 01 02 03 04 00 00 00 07 09 08 00 02"));

  // The CSRC count has four bits, so 15 is the limit. Each fault is undone before the next, so
  // that it cannot hide the one being tested.
  p.header.csrc.assign(16, 1);
  EXPECT_EQ(p.marshal().error().kind, ErrorKind::ErrRtpHeaderInvalid);
  p.header.csrc.clear();
  p.header.payload_type = 128;
  EXPECT_EQ(p.marshal().error().kind, ErrorKind::ErrRtpHeaderInvalid);
  p.header.payload_type = 1;
  p.header.extension_profile = ONE_BYTE_PROFILE;
  // The one-byte form stores the length minus one in four bits, so 16 bytes is the limit.
  p.header.extensions = {{1, std::vector<std::uint8_t>(17, 0)}};
  EXPECT_EQ(p.marshal().error().kind, ErrorKind::ErrRtpExtensionInvalid);
  // Id 0 means padding, so such an element would vanish when read back.
  p.header.extensions = {{0, v({1})}};
  EXPECT_EQ(p.marshal().error().kind, ErrorKind::ErrRtpExtensionInvalid);
}

TEST(RtpHeaderExtension, SetChoosesTheFormAndReplacesById) {
  Header h;
  h.ssrc = 1;
  ASSERT_TRUE(set_transport_cc(h, 3, 0xabcd));
  EXPECT_EQ(h.extension_profile, ONE_BYTE_PROFILE);
  EXPECT_TRUE(h.extension);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(h.marshal_to(out));
  EXPECT_EQ(out, hex("90 00 00 00 00 00 00 00 00 00 00 01 be de 00 01 31 ab cd 00"));
  EXPECT_EQ(out.size(), h.marshal_size());

  // Setting an id again replaces its value instead of adding a second element.
  ASSERT_TRUE(set_transport_cc(h, 3, 7));
  EXPECT_EQ(h.extensions.size(), 1u);
  EXPECT_EQ(get_transport_cc(h, 3), 7);

  // An element the one-byte form cannot carry turns the block into the two-byte form.
  ASSERT_TRUE(h.set_extension(20, v({1, 2, 3})));
  EXPECT_EQ(h.extension_profile, TWO_BYTE_PROFILE);
  out.clear();
  ASSERT_TRUE(h.marshal_to(out));
  // The elements take 4 + 5 = 9 bytes, padded to 12, which is the length of 3 words. Id 20 appears
  // as 0x14, and the older element has been rewritten with its own length byte.
  EXPECT_EQ(out, hex("90 00 00 00 00 00 00 00 00 00 00 01 10 00 00 03"
                     "03 02 00 07 14 03 01 02 03 00 00 00"));
  auto back = Header::parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->extensions, h.extensions);
  EXPECT_EQ(get_transport_cc(*back, 3), 7);

  Header empty;
  // Id 15 would fit in four bits but ends the list in the one-byte form, so the two-byte form is
  // chosen.
  ASSERT_TRUE(empty.set_extension(15, v({1})));
  EXPECT_EQ(empty.extension_profile, TWO_BYTE_PROFILE);
  Header long_value;
  ASSERT_TRUE(long_value.set_extension(1, std::vector<std::uint8_t>(17, 5)));
  EXPECT_EQ(long_value.extension_profile, TWO_BYTE_PROFILE);
}

TEST(RtpHeaderExtension, SetRefusesWhatNoFormCarries) {
  Header h;
  EXPECT_EQ(h.set_extension(0, v({1})).error().kind, ErrorKind::ErrRtpExtensionInvalid);
  // Even the two-byte form has a single length byte, so 255 bytes is the limit.
  EXPECT_EQ(h.set_extension(1, std::vector<std::uint8_t>(256, 0)).error().kind,
            ErrorKind::ErrRtpExtensionInvalid);
  // A refused call leaves the header as it was, with neither the extension flag nor the profile
  // set.
  EXPECT_TRUE(h.extensions.empty());
  EXPECT_FALSE(h.extension);
  EXPECT_EQ(h.extension_profile, 0);
  h.extension = true;
  h.extension_profile = 0xabcd;
  // A block with a foreign profile has no element layout to add to, so the call fails rather than
  // replace the profile.
  EXPECT_EQ(h.set_extension(1, v({1})).error().kind, ErrorKind::ErrRtpExtensionInvalid);
}

TEST(RtpHeaderExtension, TransportWideNumber) {
  EXPECT_EQ(encode_transport_cc(0x0102), (std::array<std::uint8_t, 2>{1, 2}));
  // The number is read from the first two bytes, high byte first, and further bytes are ignored.
  EXPECT_EQ(decode_transport_cc(v({0xff, 0xfe, 0x00})), 0xfffe);
  EXPECT_EQ(decode_transport_cc(v({0xff})).error().kind, ErrorKind::ErrUnexpectedEof);
  Header h;
  ASSERT_TRUE(h.set_extension(4, v({0x12})));
  EXPECT_FALSE(get_transport_cc(h, 4));  // one byte: no number
  EXPECT_FALSE(get_transport_cc(h, 0));
  EXPECT_FALSE(get_transport_cc(h, 5));
  EXPECT_EQ(TRANSPORT_CC_URI.size(), 73u);
}

}  // namespace
}  // namespace peerlink::proto::rtp
