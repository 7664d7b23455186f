/*
 * Checks the typed readers and writers for STUN attribute values: addresses, text, integers, error
 * codes and lists of unknown attributes. Round trips write into a message, decode its bytes and
 * read the value back, often comparing the raw bytes as well. Malformed values are placed in a
 * message as raw bytes, since the typed writers would refuse many of them, and the reader must
 * then name the kind of error. All messages share one transaction id, which takes part in the XOR
 * of IPv6 addresses.
 */
#include <peerlink/proto/stun_attributes.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace peerlink::proto::stun {
namespace {

using test::hex;

// The expected bytes of the XORed IPv6 case are computed from this id, so changing it means
// working them out again.
const TransactionId ID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

Message empty() {
  return Message({method::BINDING, MessageClass::SuccessResponse}, ID);
}

// A message holding one attribute with the given raw value.
Message with(std::uint16_t type, const std::vector<std::uint8_t>& value) {
  // Adds the bytes as they are, without the checks of the typed writers, which is how the tests
  // get malformed values to the readers.
  auto m = empty();
  EXPECT_TRUE(m.add(type, value));
  return m;
}

const TransportAddress V6 =
    TransportAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 3478);

TEST(StunAddress, AddressAttributesRoundTripBothFamilies) {
  struct Case {
    TransportAddress address;
    bool xored;
    std::string_view wire;
  };
  // Worked example: port 32853 is 0x8055, and XOR with 0x2112, the top half of the cookie, gives
  // 0xa147. The address c0 00 02 01 XOR 21 12 a4 42 gives e1 12 a6 43. An all-zero address and
  // port therefore shows the cookie itself.
  const Case cases[] = {
      {TransportAddress::v4({192, 0, 2, 1}, 32853), false, "00 01 80 55 c0 00 02 01"},
      {TransportAddress::v4({192, 0, 2, 1}, 32853), true, "00 01 a1 47 e1 12 a6 43"},
      {TransportAddress::v4({0, 0, 0, 0}, 0), true, "00 01 21 12 21 12 a4 42"},
      {V6, false, "00 02 0d 96 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"},
      // Address XOR cookie then transaction id.
      {V6, true, "00 02 2c 84 01 13 a9 fa b7 e7 a7 01 bc 34 d6 86 fa 87 df af"},
  };
  for (const auto& c : cases) {
    auto m = empty();
    const std::uint16_t type = c.xored ? attr::XOR_MAPPED_ADDRESS : attr::MAPPED_ADDRESS;
    ASSERT_TRUE(c.xored ? add_xor_address(m, type, c.address) : add_address(m, type, c.address));
    EXPECT_TRUE(std::ranges::equal(m.get(type).value(), hex(c.wire))) << c.address.to_string();
    // Reads from a decoded copy, so the transaction id needed to undo the XOR comes from the bytes
    // too.
    auto back = Message::decode(m.bytes());
    ASSERT_TRUE(back);
    auto read = c.xored ? get_xor_address(*back, type) : get_address(*back, type);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.address);
  }
}

TEST(StunAddress, RefusesMalformedAddressValues) {
  struct Case {
    std::string_view name;
    std::string_view value;
    ErrorKind kind;
  };
  // The second byte is the family and decides the length: 4 address bytes for family 1 and 16 for
  // family 2, with no other length accepted.
  const Case cases[] = {
      {"too short for a header", "00 01 21", ErrorKind::ErrAttributeSizeInvalid},
      {"IPv4 with 3 address bytes", "00 01 21 12 e1 12 a6", ErrorKind::ErrAttributeSizeInvalid},
      {"IPv4 with 16 address bytes", "00 01 21 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       ErrorKind::ErrAttributeSizeInvalid},
      {"IPv6 with 4 address bytes", "00 02 21 12 e1 12 a6 43", ErrorKind::ErrAttributeSizeInvalid},
      {"family 3", "00 03 21 12 e1 12 a6 43", ErrorKind::ErrBadAddressFamily},
      {"family 0", "00 00 21 12 e1 12 a6 43", ErrorKind::ErrBadAddressFamily},
  };
  for (const auto& c : cases) {
    const auto m = with(attr::XOR_MAPPED_ADDRESS, hex(c.value));
    auto xored = get_xor_address(m, attr::XOR_MAPPED_ADDRESS);
    ASSERT_FALSE(xored) << c.name;
    EXPECT_EQ(xored.error().kind, c.kind) << c.name;
    // The same bytes must fail in the same way without XOR, since neither the length nor the
    // family is masked.
    const auto plain = with(attr::MAPPED_ADDRESS, hex(c.value));
    EXPECT_EQ(get_address(plain, attr::MAPPED_ADDRESS).error().kind, c.kind) << c.name;
  }
  EXPECT_EQ(get_xor_address(empty(), attr::XOR_MAPPED_ADDRESS).error().kind,
            ErrorKind::ErrAttributeNotFound);
}

TEST(StunAddress, TextForms) {
  EXPECT_EQ(TransportAddress::v4({192, 0, 2, 1}, 3478).to_string(), "192.0.2.1:3478");
  // Brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(V6.to_string(), "[2001:db8::1]:3478");
}

TEST(StunText, RoundTripsAndRefusesInvalidText) {
  auto m = empty();
  ASSERT_TRUE(add_text(m, attr::REALM, "example.org"));
  ASSERT_TRUE(add_text(m, attr::NONCE, ""));
  // 513 bytes is the longest user name accepted; 514 is refused below. The length is also no
  // multiple of four, so reading it back shows that padding is not returned as text.
  ASSERT_TRUE(add_text(m, attr::USERNAME, std::string(513, 'u')));
  auto back = Message::decode(m.bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(get_text(*back, attr::REALM).value(), "example.org");
  EXPECT_EQ(get_text(*back, attr::NONCE).value(), "");
  EXPECT_EQ(get_text(*back, attr::USERNAME).value(), std::string(513, 'u'));
  EXPECT_EQ(get_text(*back, attr::SOFTWARE).error().kind, ErrorKind::ErrAttributeNotFound);

  struct Case {
    std::uint16_t type;
    std::vector<std::uint8_t> value;
    ErrorKind kind;
  };
  const Case cases[] = {
      {attr::USERNAME, std::vector<std::uint8_t>(514, 'u'), ErrorKind::ErrAttributeSizeInvalid},
      {attr::REALM, std::vector<std::uint8_t>(764, 'r'), ErrorKind::ErrAttributeSizeInvalid},
      {attr::NONCE, std::vector<std::uint8_t>(764, 'n'), ErrorKind::ErrAttributeSizeInvalid},
      {attr::SOFTWARE, std::vector<std::uint8_t>(764, 's'), ErrorKind::ErrAttributeSizeInvalid},
      {attr::NONCE, hex("c0 80"), ErrorKind::Utf8},        // overlong NUL
      {attr::NONCE, hex("e0 80 80"), ErrorKind::Utf8},     // overlong
      {attr::NONCE, hex("ed a0 80"), ErrorKind::Utf8},     // surrogate
      {attr::NONCE, hex("f4 90 80 80"), ErrorKind::Utf8},  // above U+10FFFF
      {attr::NONCE, hex("61 e3 83"), ErrorKind::Utf8},     // cut short
      {attr::NONCE, hex("80"), ErrorKind::Utf8},           // lone continuation byte
      {attr::NONCE, hex("ff"), ErrorKind::Utf8},
  };
  for (const auto& c : cases) {
    const std::string text(c.value.begin(), c.value.end());
    // Each value is tried both ways. The writer must refuse it and leave the message at its bare
    // header size, and the reader must report the same error for the raw bytes.
    auto m2 = empty();
    EXPECT_EQ(add_text(m2, c.type, text).error().kind, c.kind) << text.size();
    EXPECT_EQ(m2.bytes().size(), HEADER_SIZE);
    EXPECT_EQ(get_text(with(c.type, c.value), c.type).error().kind, c.kind) << text.size();
  }
  // Four-byte and three-byte sequences at their limits are accepted.
  EXPECT_TRUE(get_text(with(attr::NONCE, hex("f4 8f bf bf ef bf bf")), attr::NONCE));
}

TEST(StunIntegers, FixedSizesAreEnforced) {
  auto m = empty();
  ASSERT_TRUE(add_u32(m, attr::PRIORITY, 0x6e0001ff));
  ASSERT_TRUE(add_u64(m, attr::ICE_CONTROLLING, 0x0102030405060708));
  // Integers are written with the most significant byte first.
  EXPECT_TRUE(
      std::ranges::equal(m.get(attr::ICE_CONTROLLING).value(), hex("01 02 03 04 05 06 07 08")));
  EXPECT_EQ(get_u32(m, attr::PRIORITY).value(), 0x6e0001ffu);
  EXPECT_EQ(get_u64(m, attr::ICE_CONTROLLING).value(), 0x0102030405060708u);

  // Sizes on both sides of 8 are refused, so a longer value is not cut down to its first 8 bytes.
  for (std::size_t size : {0u, 7u, 9u, 16u}) {
    const auto bad = with(attr::ICE_CONTROLLED, std::vector<std::uint8_t>(size, 1));
    const auto read = get_u64(bad, attr::ICE_CONTROLLED);
    ASSERT_FALSE(read) << size;
    EXPECT_EQ(read.error().kind, ErrorKind::ErrAttributeSizeInvalid);
    EXPECT_EQ(read.error().message(), "attribute size is invalid");
  }
  EXPECT_EQ(get_u32(with(attr::PRIORITY, {1, 2, 3}), attr::PRIORITY).error().kind,
            ErrorKind::ErrAttributeSizeInvalid);
  EXPECT_EQ(get_u64(empty(), attr::ICE_CONTROLLED).error().message(), "attribute not found");
}

TEST(StunErrorCode, EncodesClassAndNumber) {
  auto m = Message({method::BINDING, MessageClass::ErrorResponse}, ID);
  ASSERT_TRUE(add_error_code(m, ErrorCode::standard(487)));
  // The class is 4 and the number is 0x57, or 87, which makes 4 * 100 + 87 = 487. The remaining
  // bytes are the reason in ASCII.
  EXPECT_TRUE(std::ranges::equal(m.get(attr::ERROR_CODE).value(),
                                 hex("00 00 04 57 52 6f 6c 65 20 43 6f 6e 66 6c 69 63 74")));
  auto back = Message::decode(m.bytes());
  ASSERT_TRUE(back);
  const auto read = get_error_code(*back);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (ErrorCode{487, "Role Conflict"}));
  EXPECT_EQ(read->to_string(), "487: Role Conflict");
  EXPECT_EQ(ErrorCode::standard(438).reason, "Stale Nonce");
  EXPECT_EQ(ErrorCode::standard(401).reason, "Unauthenticated");
  // A code without a known phrase gets an empty reason and is not an error.
  EXPECT_EQ(ErrorCode::standard(499).reason, "");

  // Reserved bits above the class are ignored on reading.
  EXPECT_EQ(get_error_code(with(attr::ERROR_CODE, hex("ff ff fc 26"))).value(),
            (ErrorCode{438, ""}));
}

TEST(StunErrorCode, RefusesInvalidCodes) {
  // 299 and 700 lie just outside the accepted classes 3 to 6.
  for (std::uint16_t code : {0, 299, 700, 1000}) {
    auto m = empty();
    EXPECT_EQ(add_error_code(m, {code, "x"}).error().kind, ErrorKind::ErrInvalidErrorCode) << code;
  }
  struct Case {
    std::string_view value;
    ErrorKind kind;
  };
  // The number byte has to stay below 100, so 0x64 is refused even with a valid class. In the last
  // case the code 400 is valid, but the byte ff in the reason is not UTF-8.
  const Case cases[] = {
      {"00 00 04", ErrorKind::ErrAttributeSizeInvalid},
      {"00 00 02 00", ErrorKind::ErrInvalidErrorCode},  // class 2
      {"00 00 07 00", ErrorKind::ErrInvalidErrorCode},  // class 7
      {"00 00 04 64", ErrorKind::ErrInvalidErrorCode},  // number 100
      {"00 00 04 00 ff", ErrorKind::Utf8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_error_code(with(attr::ERROR_CODE, hex(c.value))).error().kind, c.kind) << c.value;
  }
}

TEST(StunUnknownAttributes, ListRoundTripsAndOddLengthIsRefused) {
  auto m = Message({method::BINDING, MessageClass::ErrorResponse}, ID);
  ASSERT_TRUE(add_error_code(m, ErrorCode::standard(420)));
  ASSERT_TRUE(add_unknown_attributes(m, {0x7777, 0x0031, 0x0032}));
  // Each type takes two bytes in the order given, and the value is six bytes long without its
  // padding.
  EXPECT_TRUE(
      std::ranges::equal(m.get(attr::UNKNOWN_ATTRIBUTES).value(), hex("77 77 00 31 00 32")));
  auto back = Message::decode(m.bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(get_unknown_attributes(*back).value(),
            (std::vector<std::uint16_t>{0x7777, 0x0031, 0x0032}));
  // Three bytes can't be divided into 16-bit types, so the whole list is refused instead of
  // dropping the last byte.
  EXPECT_EQ(get_unknown_attributes(with(attr::UNKNOWN_ATTRIBUTES, {0x77, 0x77, 0x00})).error().kind,
            ErrorKind::ErrAttributeSizeInvalid);
}

}  // namespace
}  // namespace peerlink::proto::stun
