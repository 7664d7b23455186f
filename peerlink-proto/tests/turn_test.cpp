/*
 * Checks the TURN attribute helpers, which work on a stun::Message, and the separate ChannelData
 * framing, which works on plain bytes. The attribute tests write values with the typed setters,
 * compare the raw bytes or decode the message again, and read the values back. Wrongly sized
 * values are planted through the untyped add, because the setters fix the size themselves. The
 * ChannelData tests cover both what the encoder produces and the looser input that the decoder
 * accepts.
 */
#include <peerlink/proto/turn.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/proto/channel_data.hpp>
#include <peerlink/proto/stun_attributes.hpp>

#include "test_bytes.hpp"

namespace peerlink::proto::turn {
namespace {

using stun::Message;
using stun::MessageClass;
using test::hex;

const stun::TransactionId ID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Message request(std::uint16_t method) {
  return Message({method, MessageClass::Request}, ID);
}

// Stores the value as given, without the typed setters, so a test can plant a size that the
// getters must refuse.
Message with(std::uint16_t type, const std::vector<std::uint8_t>& value) {
  auto m = request(stun::method::REFRESH);
  EXPECT_TRUE(m.add(type, value));
  return m;
}

TEST(TurnAttributes, WireForms) {
  auto m = request(stun::method::CHANNEL_BIND);
  ASSERT_TRUE(add_channel_number(m, 0x4000));
  ASSERT_TRUE(add_requested_transport(m, PROTOCOL_UDP));
  ASSERT_TRUE(add_lifetime(m, std::chrono::seconds(600)));
  // The channel number fills the first two bytes and the protocol number (17, 0x11) the first one;
  // the rest of each 4-byte value is reserved and written as zero. LIFETIME uses all 32 bits: 600
  // is 0x0258.
  EXPECT_TRUE(std::ranges::equal(m.get(attr::CHANNEL_NUMBER).value(), hex("40 00 00 00")));
  EXPECT_TRUE(std::ranges::equal(m.get(attr::REQUESTED_TRANSPORT).value(), hex("11 00 00 00")));
  EXPECT_TRUE(std::ranges::equal(m.get(attr::LIFETIME).value(), hex("00 00 02 58")));

  auto back = Message::decode(m.bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(get_channel_number(*back).value(), 0x4000);
  EXPECT_EQ(get_requested_transport(*back).value(), PROTOCOL_UDP);
  EXPECT_EQ(get_lifetime(*back).value(), std::chrono::seconds(600));
}

TEST(TurnAttributes, LifetimeKeepsTheLow32BitsOfTheSeconds) {
  auto m = request(stun::method::REFRESH);
  // 2^32 + 5 seconds does not fit the 32-bit field, and dropping the high bits leaves 5. The
  // setter reports success, so a caller with larger values has to limit them first.
  ASSERT_TRUE(add_lifetime(m, std::chrono::seconds((std::int64_t{1} << 32) + 5)));
  EXPECT_EQ(get_lifetime(m).value(), std::chrono::seconds(5));
  // Zero is a real value and must come back as such, distinct from a missing attribute.
  auto zero = request(stun::method::REFRESH);
  ASSERT_TRUE(add_lifetime(zero, std::chrono::seconds(0)));
  EXPECT_EQ(get_lifetime(zero).value(), std::chrono::seconds(0));
}

TEST(TurnAttributes, RefusesMissingAndMissizedValues) {
  const auto none = request(stun::method::REFRESH);
  EXPECT_EQ(get_lifetime(none).error().kind, ErrorKind::ErrAttributeNotFound);
  EXPECT_EQ(get_data(none).error().kind, ErrorKind::ErrAttributeNotFound);
  EXPECT_EQ(get_channel_number(none).error().kind, ErrorKind::ErrAttributeNotFound);
  EXPECT_EQ(get_requested_transport(none).error().kind, ErrorKind::ErrAttributeNotFound);
  EXPECT_EQ(stun::get_xor_address(none, attr::XOR_RELAYED_ADDRESS).error().kind,
            ErrorKind::ErrAttributeNotFound);

  struct Case {
    std::uint16_t type;
    std::vector<std::uint8_t> value;
  };
  // Sizes must match exactly, both shorter and longer values being refused. The size is that of
  // the unpadded value: a 2-byte LIFETIME is padded to 4 bytes in the message and must still fail.
  const Case cases[] = {
      {attr::LIFETIME, {0x02, 0x58}},
      {attr::LIFETIME, {0, 0, 0x02, 0x58, 0}},
      {attr::CHANNEL_NUMBER, {0x40, 0x00}},
      {attr::REQUESTED_TRANSPORT, {17}},
  };
  for (const auto& c : cases) {
    const auto m = with(c.type, c.value);
    const ErrorKind kind = c.type == attr::LIFETIME ? get_lifetime(m).error().kind
                           : c.type == attr::CHANNEL_NUMBER
                               ? get_channel_number(m).error().kind
                               : get_requested_transport(m).error().kind;
    EXPECT_EQ(kind, ErrorKind::ErrAttributeSizeInvalid) << c.type << " " << c.value.size();
  }
}

TEST(TurnAttributes, SendIndicationCarriesDataAndPeer) {
  const auto peer4 = TransportAddress::v4({198, 51, 100, 7}, 40000);
  const auto peer6 =
      TransportAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}, 9);
  for (const auto& peer : {peer4, peer6}) {
    // The sizes cover an empty value, padding of 3 bytes (for 1 and 5) and none (for 8). The peer
    // address comes after the data, so a wrong padding step would make it unreadable.
    for (std::size_t size : {0u, 1u, 5u, 8u}) {
      const std::vector<std::uint8_t> data(size, 0x5A);
      Message m({stun::method::SEND, MessageClass::Indication}, ID);
      ASSERT_TRUE(add_data(m, data));
      ASSERT_TRUE(stun::add_xor_address(m, attr::XOR_PEER_ADDRESS, peer));
      ASSERT_TRUE(m.add_fingerprint());
      auto back = Message::decode(m.bytes());
      ASSERT_TRUE(back) << back.error().message();
      // Fatal on failure, because the next lines index three attributes.
      ASSERT_EQ(back->attributes().size(), 3u);
      EXPECT_EQ(back->attributes()[0].type, attr::DATA);
      EXPECT_EQ(back->attributes()[1].type, attr::XOR_PEER_ADDRESS);
      EXPECT_EQ(back->attributes()[2].type, stun::attr::FINGERPRINT);
      EXPECT_EQ(get_data(*back).value(), data);
      EXPECT_EQ(stun::get_xor_address(*back, attr::XOR_PEER_ADDRESS).value(), peer);
      EXPECT_TRUE(back->check_fingerprint());
      // XOR-PEER-ADDRESS is not readable as XOR-RELAYED-ADDRESS.
      EXPECT_FALSE(stun::get_xor_address(*back, attr::XOR_RELAYED_ADDRESS));
    }
  }
}

TEST(ChannelData, FramesWithPaddingToFourBytes) {
  struct Case {
    std::uint16_t number;
    std::vector<std::uint8_t> data;
    std::string_view wire;
  };
  // The length field counts the data without padding: 5 bytes give length 5, then 3 zero bytes, 12
  // in all. An empty payload is a bare 4-byte header. 0x4000 and 0x7FFF are the lowest and highest
  // channel numbers accepted.
  const Case cases[] = {
      {0x4001, {1, 2, 3, 4, 5}, "40 01 00 05 01 02 03 04 05 00 00 00"},
      {0x4000, {1, 2, 3, 4}, "40 00 00 04 01 02 03 04"},
      {0x7FFF, {}, "7f ff 00 00"},
      {0x4abc, {9}, "4a bc 00 01 09 00 00 00"},
  };
  for (const auto& c : cases) {
    auto framed = encode_channel_data(c.number, c.data);
    ASSERT_TRUE(framed);
    EXPECT_EQ(*framed, hex(c.wire)) << c.wire;
    EXPECT_TRUE(is_channel_data(*framed));
    EXPECT_EQ(decode_channel_data(*framed).value(), (ChannelData{c.number, c.data}));
  }
  // The largest length the 16-bit field can hold. Padding takes 0xFFFF up to 0x10000, so the frame
  // size has to be computed in a type wider than 16 bits.
  const std::vector<std::uint8_t> largest(0xFFFF, 7);
  auto framed = encode_channel_data(0x4000, largest);
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->size(), 4u + 0x10000u);
  EXPECT_EQ(decode_channel_data(*framed).value().data, largest);
}

TEST(ChannelData, RefusesWhatCannotBeFramed) {
  // 0x3FFF and 0x8000 lie just outside the accepted range on either side.
  EXPECT_EQ(encode_channel_data(0x3FFF, {}).error().kind, ErrorKind::ErrInvalidChannelNumber);
  EXPECT_EQ(encode_channel_data(0x8000, {}).error().kind, ErrorKind::ErrInvalidChannelNumber);
  const std::vector<std::uint8_t> too_big(0x10000, 0);
  EXPECT_EQ(encode_channel_data(0x4000, too_big).error().kind, ErrorKind::ErrBadChannelDataLength);
}

// Received frames need no padding, and bytes beyond the declared length are ignored: the first row
// declares 8 bytes, has 12, and yields 8. A declared length larger than what follows the header is
// refused.
TEST(ChannelData, ReadsAndRecognisesReceivedFrames) {
  struct Case {
    std::string_view name;
    std::string_view wire;
    bool recognised;
    // Empty means that the frame must decode; then data holds the expected payload.
    std::optional<ErrorKind> refusal;
    std::string_view data;
  };
  const Case cases[] = {
      {"padding ignored",
       "40 00 00 08 01 02 03 04 05 06 07 08 09 0a 0b 0c",
       true,
       {},
       "01 02 03 04 05 06 07 08"},
      {"unpadded", "40 00 00 03 01 02 03", true, {}, "01 02 03"},
      {"length equals the rest", "7f ff 00 02 aa bb", true, {}, "aa bb"},
      {"header only", "40 00 00 00", true, {}, ""},
      {"3 bytes", "40 00 00", false, ErrorKind::ErrUnexpectedEof, ""},
      {"empty", "", false, ErrorKind::ErrUnexpectedEof, ""},
      {"number 0x8000", "80 00 00 00", false, ErrorKind::ErrInvalidChannelNumber, ""},
      {"number 0xffff", "ff ff 00 00", false, ErrorKind::ErrInvalidChannelNumber, ""},
      {"number 0x3fff", "3f ff 00 00", false, ErrorKind::ErrInvalidChannelNumber, ""},
      {"length one past the rest", "40 00 00 03 01 02", false, ErrorKind::ErrBadChannelDataLength,
       ""},
      {"maximal length, no data", "40 00 ff ff", false, ErrorKind::ErrBadChannelDataLength, ""},
  };
  for (const auto& c : cases) {
    const auto wire = hex(c.wire);
    // Recognition and decoding agree in each row. A valid number alone is not enough: 40 00 00 03
    // with only 2 data bytes is not recognised either.
    EXPECT_EQ(is_channel_data(wire), c.recognised) << c.name;
    auto read = decode_channel_data(wire);
    if (c.refusal) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().kind, *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      // The number is big-endian and is returned with its range bits intact, so 7f ff reads as
      // 0x7FFF.
      EXPECT_EQ(read->number, (wire[0] << 8) | wire[1]) << c.name;
      EXPECT_EQ(read->data, hex(c.data)) << c.name;
    }
  }
}

}  // namespace
}  // namespace peerlink::proto::turn
