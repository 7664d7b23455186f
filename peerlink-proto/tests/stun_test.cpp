/*
 * Checks the STUN message codec against the RFC 5769 vectors, hand-written bytes and messages
 * built on the spot. Most tests obtain a Message by decoding or building, read it through the
 * typed getters and then run the integrity and fingerprint checks. Built messages are often
 * decoded again, so that writer and reader are tested against each other. The build order matters:
 * MESSAGE-INTEGRITY covers what was added before it, and FINGERPRINT follows it. Refusals are
 * mostly compared by error kind, so that input refused for the wrong reason still fails the test.
 */
#include <peerlink/proto/stun.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/proto/stun_attributes.hpp>

#include "rfc5769_vectors.hpp"
#include "test_bytes.hpp"

namespace peerlink::proto::stun {
namespace {

using test::bytes;
using test::hex;

// The transaction ID of the sample request and both sample responses. The hand-written headers
// below spell out the same 12 bytes, so a message built with it can be compared with them
// directly.
const TransactionId TXN_ID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                              0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// For input that is expected to decode. The function returns a value, so gtest's ASSERT macros,
// which return void, cannot be used here.
Message decoded(std::string_view vector) {
  auto m = Message::decode(hex(vector));
  EXPECT_TRUE(m) << m.error().message();
  return *m;
}

// Lists the types in message order with duplicates kept, so one comparison covers presence, order
// and count.
std::vector<std::uint16_t> types_of(const Message& m) {
  std::vector<std::uint16_t> types;
  for (const auto& a : m.attributes()) types.push_back(a.type);
  return types;
}

TEST(StunRfc5769, SampleRequest) {
  const auto m = decoded(test::rfc5769::REQUEST);
  EXPECT_EQ(m.type(), (MessageType{method::BINDING, MessageClass::Request}));
  EXPECT_EQ(m.transaction_id(), TXN_ID);
  EXPECT_EQ(types_of(m), (std::vector<std::uint16_t>{attr::SOFTWARE, attr::PRIORITY,
                                                     attr::ICE_CONTROLLED, attr::USERNAME,
                                                     attr::MESSAGE_INTEGRITY, attr::FINGERPRINT}));
  EXPECT_EQ(get_text(m, attr::SOFTWARE).value(), "STUN test client");
  EXPECT_EQ(get_u32(m, attr::PRIORITY).value(), 0x6e0001ffu);
  EXPECT_EQ(get_u64(m, attr::ICE_CONTROLLED).value(), 0x932ff9b151263b36u);
  // The USERNAME padding holds 0x20 bytes; padding is ignored but covered by the checks.
  EXPECT_EQ(get_text(m, attr::USERNAME).value(), "evtj:h6vY");
  EXPECT_TRUE(m.check_message_integrity(short_term_key(test::rfc5769::SHORT_TERM_PASSWORD)));
  EXPECT_TRUE(m.check_fingerprint());
}

TEST(StunRfc5769, SampleResponses) {
  struct Case {
    std::string_view vector;
    TransportAddress mapped;
  };
  const Case cases[] = {
      {test::rfc5769::IPV4_RESPONSE, TransportAddress::v4({192, 0, 2, 1}, 32853)},
      {test::rfc5769::IPV6_RESPONSE,
       TransportAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33,
                             0x44, 0x55, 0x66, 0x77},
                            32853)},
  };
  for (const auto& c : cases) {
    const auto m = decoded(c.vector);
    EXPECT_EQ(m.type(), (MessageType{method::BINDING, MessageClass::SuccessResponse}));
    EXPECT_EQ(m.transaction_id(), TXN_ID);
    EXPECT_EQ(get_text(m, attr::SOFTWARE).value(), "test vector");
    EXPECT_EQ(get_xor_address(m, attr::XOR_MAPPED_ADDRESS).value(), c.mapped);
    EXPECT_TRUE(m.check_message_integrity(short_term_key(test::rfc5769::SHORT_TERM_PASSWORD)));
    EXPECT_TRUE(m.check_fingerprint());

    // Built again with zero padding: same values, its own integrity and fingerprint.
    Message built(m.type(), m.transaction_id());
    ASSERT_TRUE(add_text(built, attr::SOFTWARE, "test vector"));
    ASSERT_TRUE(add_xor_address(built, attr::XOR_MAPPED_ADDRESS, c.mapped));
    // Integrity goes in before the fingerprint, because the fingerprint is a checksum over
    // everything in front of it, MESSAGE-INTEGRITY included.
    ASSERT_TRUE(built.add_message_integrity(short_term_key(test::rfc5769::SHORT_TERM_PASSWORD)));
    ASSERT_TRUE(built.add_fingerprint());
    // Sizes agree even where padding bytes differ: "test vector" has 11 bytes and takes 12 on the
    // wire either way. The HMAC covers padding, so the complete messages are not compared, only
    // their size and the address value.
    EXPECT_EQ(built.bytes().size(), m.bytes().size());
    // The XOR-MAPPED-ADDRESS bytes equal the vector's.
    EXPECT_EQ(built.get(attr::XOR_MAPPED_ADDRESS).value().size(),
              m.get(attr::XOR_MAPPED_ADDRESS).value().size());
    EXPECT_TRUE(std::ranges::equal(built.get(attr::XOR_MAPPED_ADDRESS).value(),
                                   m.get(attr::XOR_MAPPED_ADDRESS).value()));
    // Runs the checks on the wire form as a receiver would see it, not just on the object that
    // computed them.
    auto again = Message::decode(built.bytes());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->check_message_integrity(short_term_key(test::rfc5769::SHORT_TERM_PASSWORD)));
    EXPECT_TRUE(again->check_fingerprint());
  }
}

// Here the key comes from username, realm and password together. The rebuild must reproduce the
// vector's type, transaction ID, attribute order and padding, since a change in one of them would
// also change the HMAC.
TEST(StunRfc5769, LongTermRequestIsRebuiltByteForByte) {
  const auto m = decoded(test::rfc5769::LONG_TERM_REQUEST);
  EXPECT_EQ(get_text(m, attr::USERNAME).value(), test::rfc5769::LONG_TERM_USERNAME);
  EXPECT_EQ(get_text(m, attr::NONCE).value(), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(get_text(m, attr::REALM).value(), test::rfc5769::LONG_TERM_REALM);
  const auto key = long_term_key(test::rfc5769::LONG_TERM_USERNAME, test::rfc5769::LONG_TERM_REALM,
                                 test::rfc5769::LONG_TERM_PASSWORD);
  ASSERT_TRUE(key);
  EXPECT_TRUE(m.check_message_integrity(*key));
  // This vector ends with MESSAGE-INTEGRITY, and an absent fingerprint must be reported as not
  // found, which callers can tell apart from a mismatch.
  EXPECT_EQ(m.check_fingerprint().error().kind, ErrorKind::ErrAttributeNotFound);

  Message built(m.type(), m.transaction_id());
  ASSERT_TRUE(add_text(built, attr::USERNAME, test::rfc5769::LONG_TERM_USERNAME));
  ASSERT_TRUE(add_text(built, attr::NONCE, "f//499k954d6OL34oL9FSTvy64sA"));
  ASSERT_TRUE(add_text(built, attr::REALM, test::rfc5769::LONG_TERM_REALM));
  ASSERT_TRUE(built.add_message_integrity(*key));
  EXPECT_TRUE(std::ranges::equal(built.bytes(), m.bytes()));
}

TEST(StunKeys, LongTermKeyIsMd5OfUserRealmPassword) {
  // MD5("user:realm:pass"), computed independently.
  EXPECT_EQ(long_term_key("user", "realm", "pass").value(),
            hex("8493fbc53ba582fb4c044c456bdc40eb"));
  // A short-term key is the password's own bytes, with no hashing.
  EXPECT_EQ(short_term_key("pw"), bytes("pw"));
}

TEST(StunMessageType, WireValuesAndTexts) {
  struct Case {
    MessageType type;
    std::uint16_t value;
    std::string_view text;
  };
  // The two class bits sit at 0x010 and 0x100, in between the method bits, so methods above 0xF
  // are split. For 0x0B0 as an indication, method bits 4 and 5 move up one place (0x060), bit 7
  // moves up two (0x200), and the class adds 0x010, giving 0x0270. Method 0xFFF with both class
  // bits set fills all 14 bits, 0x3FFF.
  const Case cases[] = {
      {{method::BINDING, MessageClass::Request}, 0x0001, "Binding request"},
      {{method::BINDING, MessageClass::Indication}, 0x0011, "Binding indication"},
      {{method::BINDING, MessageClass::SuccessResponse}, 0x0101, "Binding success response"},
      {{method::BINDING, MessageClass::ErrorResponse}, 0x0111, "Binding error response"},
      {{method::ALLOCATE, MessageClass::Request}, 0x0003, "Allocate request"},
      {{method::ALLOCATE, MessageClass::ErrorResponse}, 0x0113, "Allocate error response"},
      {{method::REFRESH, MessageClass::SuccessResponse}, 0x0104, "Refresh success response"},
      {{method::SEND, MessageClass::Indication}, 0x0016, "Send indication"},
      {{method::DATA, MessageClass::Indication}, 0x0017, "Data indication"},
      {{method::CREATE_PERMISSION, MessageClass::ErrorResponse},
       0x0118,
       "CreatePermission error response"},
      {{method::CHANNEL_BIND, MessageClass::SuccessResponse},
       0x0109,
       "ChannelBind success response"},
      {{0xFFF, MessageClass::ErrorResponse}, 0x3FFF, "0xfff error response"},
      {{0x0B0, MessageClass::Indication}, 0x0270, "0x0b0 indication"},
  };
  // Each row is checked in both directions, so encoding and decoding cannot share a misplaced bit
  // unnoticed. Methods without a name print as three hex digits.
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.value(), c.value) << c.text;
    EXPECT_EQ(MessageType::from_value(c.value), c.type) << c.text;
    EXPECT_EQ(c.type.to_string(), c.text);
  }
}

// Each row breaks one rule and names the error expected for it. In "length not padded" the 7
// declared bytes are all there, so only the multiple-of-4 rule can refuse it. In "length past the
// data" 8 bytes are declared and 7 follow. In "second attribute past the end" the first two
// attributes fit the 16-byte body, and the last header then claims 4 bytes with none left. In
// "maximal attribute length" rounding 0xFFFF up to a multiple of 4 gives 0x10000, which would wrap
// to 0 in 16 bits.
TEST(StunMessage, RefusesMalformedHeadersAndAttributes) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    ErrorKind kind;
  };
  const std::string_view COOKIE_ID = "21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae";
  const std::string header_only = std::string("00 01 00 00 ") + std::string(COOKIE_ID);
  const Case cases[] = {
      {"empty", "", ErrorKind::ErrUnexpectedEof},
      {"19-byte header", "00 01 00 00 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df",
       ErrorKind::ErrUnexpectedEof},
      {"top bits set", "c0 01 00 00 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae",
       ErrorKind::ErrStunHeaderBits},
      {"bad cookie", "00 01 00 00 21 12 a4 43 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae",
       ErrorKind::ErrBadMagicCookie},
      {"length not padded",
       "00 01 00 07 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 03 61 62 63",
       ErrorKind::ErrBadPadding},
      {"length past the data",
       "00 01 00 08 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae "
       "80 22 00 03 61 62 63",
       ErrorKind::ErrUnexpectedEof},
      {"bytes after the message",
       "00 01 00 00 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae "
       "00 00 00 00",
       ErrorKind::ErrBadMessageLength},
      {"attribute length past the end",
       "00 01 00 08 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 "
       "df ae 80 22 00 05 61 62 63 64",
       ErrorKind::ErrAttributeOverflow},
      {"second attribute past the end",
       "00 01 00 10 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae "
       "00 25 00 00 80 22 00 04 61 62 63 64 00 24 00 04",
       ErrorKind::ErrAttributeOverflow},
      {"maximal attribute length",
       "00 01 00 04 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae "
       "80 22 ff ff",
       ErrorKind::ErrAttributeOverflow},
  };
  for (const auto& c : cases) {
    auto m = Message::decode(hex(c.bytes));
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind, c.kind) << c.name << ": " << m.error().message();
  }
  // The control case: a bare header with length 0 is a complete message, so the rows above fail
  // because of their damage and not because of the shared header.
  EXPECT_TRUE(Message::decode(hex(header_only)));
}

TEST(StunMessage, KeepsUnknownAttributesAndAcceptsAnyPadding) {
  // An unknown comprehension-required attribute (0x7777, 3 bytes, padding 0xEE) and an
  // unknown optional one (0xC001, empty), then USERNAME.
  const auto m = decoded(
      "00 01 00 14 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae "
      "77 77 00 03 01 02 03 ee c0 01 00 00 00 06 00 04 61 3a 62 63");
  // The body is 20 bytes: 4 + 3 + 1 padding, then 4 for the empty attribute, then 4 + 4 for
  // USERNAME. Unknown types must not stop the walk; the caller decides what to do with them.
  ASSERT_EQ(m.attributes().size(), 3u);
  EXPECT_EQ(m.attributes()[0].type, 0x7777);
  EXPECT_TRUE(std::ranges::equal(m.value(m.attributes()[0]), hex("01 02 03")));
  // Types below 0x8000 must be understood by the receiver; those from 0x8000 up may be ignored. So
  // 0x7777 is required and 0xC001 is not.
  EXPECT_TRUE(is_comprehension_required(m.attributes()[0].type));
  EXPECT_EQ(m.attributes()[1].type, 0xC001);
  EXPECT_TRUE(m.value(m.attributes()[1]).empty());
  EXPECT_FALSE(is_comprehension_required(m.attributes()[1].type));
  // Reading USERNAME correctly shows that the walk stepped over the padding byte: value() gave 3
  // bytes, but the attribute occupies 4.
  EXPECT_EQ(get_text(m, attr::USERNAME).value(), "a:bc");
}

// Adding a type twice is not an error. Lookup returns the earliest one, and must do so both on the
// message being built and after decoding.
TEST(StunMessage, FirstAttributeOfATypeWins) {
  Message m({method::BINDING, MessageClass::Request}, TXN_ID);
  ASSERT_TRUE(add_text(m, attr::SOFTWARE, "first"));
  ASSERT_TRUE(add_text(m, attr::SOFTWARE, "second"));
  EXPECT_EQ(get_text(m, attr::SOFTWARE).value(), "first");
  EXPECT_EQ(get_text(*Message::decode(m.bytes()), attr::SOFTWARE).value(), "first");
}

TEST(StunMessage, BuildsHeaderLengthAndZeroPadding) {
  Message m({method::BINDING, MessageClass::Request}, TXN_ID);
  EXPECT_EQ(m.bytes().size(), HEADER_SIZE);
  ASSERT_TRUE(add_text(m, attr::USERNAME, "abcde"));
  ASSERT_TRUE(add_flag(m, attr::USE_CANDIDATE));
  // "abcde" keeps its length field at 5 but is padded to 8. The body is therefore 4 + 8 for
  // USERNAME plus 4 for the valueless USE-CANDIDATE, 16 bytes or 0x10 in the header. Padding is
  // written as zeros.
  EXPECT_TRUE(std::ranges::equal(m.bytes(),
                                 hex("00 01 00 10 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae "
                                     "00 06 00 05 61 62 63 64 65 00 00 00 00 25 00 00")));
  EXPECT_TRUE(m.contains(attr::USE_CANDIDATE));
  EXPECT_FALSE(m.contains(attr::ICE_CONTROLLING));
  EXPECT_EQ(m.get(attr::ICE_CONTROLLING).error().message(), "attribute not found");
  EXPECT_EQ(m.to_string(), "Binding request l=16 attrs=2 id=b7e7a701bc34d686fa87dfae");
}

TEST(StunMessage, RefusesAttributesBeyondTheLengthField) {
  Message m({method::BINDING, MessageClass::Indication}, TXN_ID);
  // Sized so that attribute header and value together fill the body exactly; the limit itself must
  // still be accepted.
  const std::vector<std::uint8_t> big(MAX_BODY_SIZE - ATTRIBUTE_HEADER_SIZE, 0xAB);
  ASSERT_TRUE(m.add(0x8123, big));
  EXPECT_EQ(m.bytes().size(), HEADER_SIZE + MAX_BODY_SIZE);
  // Even an empty attribute needs its 4-byte header, so nothing more fits. The integrity and
  // fingerprint writers must report the same error instead of letting the length overflow.
  EXPECT_EQ(m.add(0x8124, {}).error().kind, ErrorKind::ErrMessageTooLong);
  EXPECT_EQ(m.add_fingerprint().error().kind, ErrorKind::ErrMessageTooLong);
  EXPECT_EQ(m.add_message_integrity(short_term_key("k")).error().kind,
            ErrorKind::ErrMessageTooLong);
  auto back = Message::decode(m.bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get(0x8123).value().size(), big.size());

  Message one({method::BINDING, MessageClass::Indication}, TXN_ID);
  // 65536 bytes is one more than a 16-bit attribute length can hold; truncated it would read as 0.
  // The refused add must leave the message as it was, a bare header.
  const std::vector<std::uint8_t> too_big(0x10000, 0);
  EXPECT_EQ(one.add(0x8123, too_big).error().kind, ErrorKind::ErrMessageTooLong);
  EXPECT_EQ(one.bytes().size(), HEADER_SIZE);
}

// Builds a message that ends in MESSAGE-INTEGRITY and then FINGERPRINT. The tests below compute
// byte positions from the end, so FINGERPRINT has to stay the last attribute.
Message signed_request(std::string_view password) {
  Message m({method::BINDING, MessageClass::Request}, TXN_ID);
  EXPECT_TRUE(add_text(m, attr::USERNAME, "remote:local"));
  EXPECT_TRUE(add_u64(m, attr::ICE_CONTROLLING, 42));
  EXPECT_TRUE(add_u32(m, attr::PRIORITY, 7));
  EXPECT_TRUE(m.add_message_integrity(short_term_key(password)));
  EXPECT_TRUE(m.add_fingerprint());
  return m;
}

TEST(StunIntegrity, RefusesWrongKeyAndAlteredMessages) {
  const auto m = signed_request("secret");
  const auto key = short_term_key("secret");
  ASSERT_TRUE(Message::decode(m.bytes())->check_message_integrity(key));
  EXPECT_EQ(m.check_message_integrity(short_term_key("Secret")).error().kind,
            ErrorKind::ErrIntegrityMismatch);
  EXPECT_EQ(m.check_message_integrity(short_term_key("Secret")).error().message(),
            "integrity check failed");

  // FINGERPRINT takes 8 bytes, a 4-byte header and a 4-byte CRC, so this is where
  // MESSAGE-INTEGRITY ends. The loop thus also alters the stored HMAC and its attribute header.
  const std::size_t integrity_end = m.bytes().size() - 8;
  // Every byte the HMAC covers, header included, except the length field (which the check
  // rewrites).
  for (std::size_t i = 0; i < integrity_end; ++i) {
    if (i == 2 || i == 3) continue;
    std::vector<std::uint8_t> altered(m.bytes().begin(), m.bytes().end());
    altered[i] ^= 0x01;
    auto d = Message::decode(altered);
    if (!d) continue;  // e.g. a flipped attribute length
    auto checked = d->check_message_integrity(key);
    // The error kind is left open, since it depends on the byte. Flipping the low bit of the
    // MESSAGE-INTEGRITY type turns 0x0008 into 0x0009, for instance, and the attribute is then not
    // found at all.
    ASSERT_FALSE(checked) << "byte " << i;
  }
}

// Two different refusals: no attribute at all, and a 4-byte value where an HMAC-SHA1 has 20 bytes.
// The size has to be checked before the value is compared.
TEST(StunIntegrity, MissingOrMalformedIntegrity) {
  Message plain({method::BINDING, MessageClass::Request}, TXN_ID);
  EXPECT_EQ(plain.check_message_integrity(short_term_key("k")).error().kind,
            ErrorKind::ErrAttributeNotFound);
  Message short_mac({method::BINDING, MessageClass::Request}, TXN_ID);
  ASSERT_TRUE(short_mac.add(attr::MESSAGE_INTEGRITY, hex("01 02 03 04")));
  EXPECT_EQ(short_mac.check_message_integrity(short_term_key("k")).error().kind,
            ErrorKind::ErrAttributeSizeInvalid);
}

TEST(StunIntegrity, AttributesAfterIntegrityAreSkipped) {
  Message m({method::BINDING, MessageClass::Request}, TXN_ID);
  ASSERT_TRUE(add_text(m, attr::USERNAME, "a:b"));
  ASSERT_TRUE(m.add_message_integrity(short_term_key("pw")));
  ASSERT_TRUE(add_u32(m, attr::PRIORITY, 1));  // after MESSAGE-INTEGRITY: not covered
  ASSERT_TRUE(m.add_fingerprint());
  ASSERT_TRUE(add_text(m, attr::SOFTWARE, "late"));  // after FINGERPRINT
  auto d = Message::decode(m.bytes());
  ASSERT_TRUE(d);
  // Decoding lists nothing after MESSAGE-INTEGRITY except FINGERPRINT, and nothing after
  // FINGERPRINT. PRIORITY is unauthenticated there, so a reader must not see it as part of the
  // message.
  EXPECT_EQ(types_of(*d), (std::vector<std::uint16_t>{attr::USERNAME, attr::MESSAGE_INTEGRITY,
                                                      attr::FINGERPRINT}));
  EXPECT_FALSE(d->contains(attr::PRIORITY));
  // Both checks still pass, although the header length now counts the later attributes: each is
  // computed with the length that ends at its own attribute. The fingerprint covers the raw bytes
  // in front of it, including the unlisted PRIORITY.
  EXPECT_TRUE(d->check_message_integrity(short_term_key("pw")));
  EXPECT_TRUE(d->check_fingerprint());
}

TEST(StunFingerprint, RefusesWrongOrMissingFingerprint) {
  const auto m = signed_request("pw");
  std::vector<std::uint8_t> wire(m.bytes().begin(), m.bytes().end());
  ASSERT_TRUE(Message::decode(wire)->check_fingerprint());
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (i == 2 || i == 3) continue;
    auto altered = wire;
    altered[i] ^= 0x80;
    auto d = Message::decode(altered);
    if (!d) continue;
    auto checked = d->check_fingerprint();
    // A CRC-32 detects every single-bit change, so no altered message that decodes can pass.
    ASSERT_FALSE(checked) << "byte " << i;
    // The last 4 bytes are the stored CRC, and damage there leaves the attribute readable, so the
    // error must be a mismatch. Elsewhere it may differ: type 0x8028 with its top bit flipped
    // becomes 0x0028, and no fingerprint is found.
    if (i >= wire.size() - 4) {
      EXPECT_EQ(checked.error().kind, ErrorKind::ErrFingerprintMismatch);
    }
  }
  Message plain({method::BINDING, MessageClass::Request}, TXN_ID);
  EXPECT_EQ(plain.check_fingerprint().error().kind, ErrorKind::ErrAttributeNotFound);
  Message wrong_size({method::BINDING, MessageClass::Request}, TXN_ID);
  ASSERT_TRUE(wrong_size.add(attr::FINGERPRINT, hex("01 02")));
  EXPECT_EQ(wrong_size.check_fingerprint().error().kind, ErrorKind::ErrAttributeSizeInvalid);
}

TEST(StunTransactionId, FreshIdsDiffer) {
  auto a = new_transaction_id();
  auto b = new_transaction_id();
  // Generation can fail, so both results are checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(StunRecognition, NeedsAHeaderAndTheCookie) {
  const auto header = hex("00 01 00 00 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae");
  EXPECT_TRUE(is_stun_message(header));
  EXPECT_FALSE(is_stun_message(std::span(header).first(19)));
  auto other = header;
  // Byte 7 is the last byte of the magic cookie, changed from 0x42 to 0x43; one wrong cookie byte
  // is enough for a refusal.
  other[7] = 0x43;
  EXPECT_FALSE(is_stun_message(other));
}

}  // namespace
}  // namespace peerlink::proto::stun
