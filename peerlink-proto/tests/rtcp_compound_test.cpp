/*
 * Checks the RTCP codec in both directions: hex text is parsed into typed packets and compared
 * with hand-written values, and the same values are marshalled and compared with the bytes. Seven
 * packet constants are shared through all_hex, which joins their text, and expected_set, which
 * holds their decoded form. Both keep one order, and several tests reach packets by index, so a
 * new packet has to go into both at the same place. The other tests cover refused input, field
 * limits when building, NACK bitmasks, telling RTCP from RTP, and destination SSRCs.
 */
#include <peerlink/proto/rtcp.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace peerlink::proto::rtcp {
namespace {

using test::hex;

// The length field counts 32-bit words minus one: 0x000c is 12, so the packet has (12 + 1) * 4 =
// 52 bytes, made of 4 header, 4 SSRC, 20 sender info and one 24-byte block.
constexpr const char* SENDER_REPORT_HEX =
    "81 c8 00 0c 90 2f 9e 2e da 8b d1 fc dd dd a0 5a aa f4 ed d5 00 00 00 01 00 00 00 02"
    "bc 5e 9a 40 10 00 00 05 00 01 00 05 00 00 00 0a d1 fc dd dd 00 00 10 00";
constexpr const char* RECEIVER_REPORT_HEX =
    "81 c9 00 07 90 2f 9e 2e bc 5e 9a 40 33 ff ff fe 00 02 ff ff 00 00 01 00 00 00 00 00"
    "00 00 00 00";
// The item 01 02 61 62 ends on a word boundary, yet the chunk still needs a null to end its item
// list, so a full word of zeros follows.
constexpr const char* SDES_HEX = "81 ca 00 03 90 2f 9e 2e 01 02 61 62 00 00 00 00";
constexpr const char* NACK_HEX = "81 cd 00 04 90 2f 9e 2e bc 5e 9a 40 00 64 00 01 ff ff 80 00";
constexpr const char* PLI_HEX = "81 ce 00 02 90 2f 9e 2e bc 5e 9a 40";
// The 4 in 0x84 is the feedback format, not a count of entries; the number of entries follows from
// the packet length.
constexpr const char* FIR_HEX = "84 ce 00 04 90 2f 9e 2e 00 00 00 00 bc 5e 9a 40 07 00 00 00";
// The reason takes 1 length byte and 4 characters, so three zeros fill it up to 8 bytes and the
// packet to 16.
constexpr const char* BYE_HEX = "81 cb 00 03 90 2f 9e 2e 04 64 6f 6e 65 00 00 00";

// The loss fields share one word on the wire: 10 00 00 05 splits into an 8-bit fraction 0x10 and a
// 24-bit total of 5.
SenderReport expected_sender_report() {
  return {.ssrc = 0x902f9e2e,
          .ntp_time = 0xda8bd1fcdddda05a,
          .rtp_time = 0xaaf4edd5,
          .packet_count = 1,
          .octet_count = 2,
          .reports = {{.ssrc = 0xbc5e9a40,
                       .fraction_lost = 0x10,
                       .total_lost = 5,
                       .last_sequence_number = 0x10005,
                       .jitter = 10,
                       .last_sender_report = 0xd1fcdddd,
                       .delay = 0x1000}},
          .profile_extensions = {}};
}

// The total 0xfffffe stays a plain 24-bit value here; it is not sign-extended to -2.
ReceiverReport expected_receiver_report() {
  return {.ssrc = 0x902f9e2e,
          .reports = {{.ssrc = 0xbc5e9a40,
                       .fraction_lost = 0x33,
                       .total_lost = 0xfffffe,
                       .last_sequence_number = 0x2ffff,
                       .jitter = 0x100,
                       .last_sender_report = 0,
                       .delay = 0}},
          .profile_extensions = {}};
}

// The positions matter: EachPacketParsesAlone pairs them with its texts, and DestinationSsrcs
// picks packets by number.
std::vector<Packet> expected_set() {
  return {expected_sender_report(),
          expected_receiver_report(),
          SourceDescription::cname(0x902f9e2e, "ab"),
          TransportLayerNack{0x902f9e2e, 0xbc5e9a40, {{100, 0x0001}, {0xffff, 0x8000}}},
          PictureLossIndication{0x902f9e2e, 0xbc5e9a40},
          FullIntraRequest{0x902f9e2e, 0, {{0xbc5e9a40, 7}}},
          Goodbye{{0x902f9e2e}, "done"}};
}

std::string all_hex() {
  return std::string(SENDER_REPORT_HEX) + RECEIVER_REPORT_HEX + SDES_HEX + NACK_HEX + PLI_HEX +
         FIR_HEX + BYE_HEX;
}

// Parsing and marshalling are checked against independent expectations, so an error that cancels
// itself out in a round trip would still show.
TEST(RtcpCompound, ReportsAndFeedbackRoundTripByteForByte) {
  const auto bytes = hex(all_hex());
  auto packets = parse_compound(bytes);
  ASSERT_TRUE(packets) << packets.error().message();
  EXPECT_EQ(*packets, expected_set());
  auto again = marshal_compound(expected_set());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, bytes);
}

TEST(RtcpCompound, EachPacketParsesAlone) {
  const std::vector<std::string> texts = {
      SENDER_REPORT_HEX, RECEIVER_REPORT_HEX, SDES_HEX, NACK_HEX, PLI_HEX, FIR_HEX, BYE_HEX};
  const auto expected = expected_set();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto p = parse_packet(hex(texts[i]));
    ASSERT_TRUE(p) << texts[i] << ": " << p.error().message();
    EXPECT_EQ(*p, expected[i]) << texts[i];
  }
}

// Kinds without a typed form must survive parsing and be written back unchanged, without
// disturbing their neighbours.
TEST(RtcpCompound, UnknownKindsAreKeptRaw) {
  // APP, a REMB-style PSFB format 15 and XR between two known packets.
  const std::string app = "80 cc 00 02 90 2f 9e 2e 6e 61 6d 65";
  // The packet type 0xce is the same as in PLI_HEX; only the format in the low five bits differs,
  // 0x8f & 0x1f = 15 against 1. The parser must therefore look at both before choosing a type.
  const std::string remb = "8f ce 00 03 90 2f 9e 2e 00 00 00 00 52 45 4d 42";
  const std::string xr = "80 cf 00 01 90 2f 9e 2e";
  const auto bytes = hex(std::string(PLI_HEX) + app + remb + xr + BYE_HEX);
  auto packets = parse_compound(bytes);
  ASSERT_TRUE(packets) << packets.error().message();
  ASSERT_EQ(packets->size(), 5u);
  EXPECT_TRUE(std::holds_alternative<PictureLossIndication>((*packets)[0]));
  for (std::size_t i : {1u, 2u, 3u}) {
    ASSERT_TRUE(std::holds_alternative<RawPacket>((*packets)[i])) << i;
  }
  EXPECT_EQ(std::get<RawPacket>((*packets)[1]).header().packet_type,
            packet_type::APPLICATION_DEFINED);
  EXPECT_EQ(std::get<RawPacket>((*packets)[2]).header().count, 15);
  // The raw bytes include the 4-byte header, which is why they equal the whole hex text.
  EXPECT_EQ(std::get<RawPacket>((*packets)[3]).bytes, hex(xr));
  EXPECT_TRUE(std::holds_alternative<Goodbye>((*packets)[4]));
  EXPECT_EQ(*marshal_compound(*packets), bytes);
}

TEST(RtcpCompound, MalformedInputFailsTheCompound) {
  struct Case {
    std::string name;
    std::string bytes;
    ErrorKind kind;
  };
  // Each entry aims at one check. With a report count of 2, the blocks need 48 bytes but 24
  // follow. In the cut NACK pair, a1 sets the padding bit and the last byte 02 removes two bytes,
  // so the 12-byte body shrinks to 10: two SSRCs and half a pair. A padding count includes its own
  // byte, so 0 is invalid, and 4 in a 4-byte body leaves no room for the SSRC.
  const std::vector<Case> cases = {
      {"empty", "", ErrorKind::ErrUnexpectedEof},
      {"header cut", "81 c9 00", ErrorKind::ErrUnexpectedEof},
      {"version 1", "41 c9 00 01 00 00 00 01", ErrorKind::ErrRtcpBadVersion},
      {"length past the end", "81 c9 00 07 90 2f 9e 2e", ErrorKind::ErrRtcpBadLength},
      {"second packet cut", std::string(PLI_HEX) + "81 ce 00 02 90 2f",
       ErrorKind::ErrRtcpBadLength},
      {"report count above the blocks", "82 c9 00 07 90 2f 9e 2e" + std::string(48, '0'),
       ErrorKind::ErrRtcpInvalidPacket},
      {"sender report without sender info", "80 c8 00 01 90 2f 9e 2e",
       ErrorKind::ErrRtcpInvalidPacket},
      {"receiver report without SSRC", "80 c9 00 00", ErrorKind::ErrRtcpInvalidPacket},
      {"padding count 0", "a0 c9 00 01 90 2f 9e 00", ErrorKind::ErrRtcpBadPadding},
      {"padding past the body", "a0 c9 00 01 90 2f 9e 09", ErrorKind::ErrRtcpBadPadding},
      {"padding eats the SSRC", "a0 c9 00 01 90 2f 9e 04", ErrorKind::ErrRtcpInvalidPacket},
      {"SDES chunk without end", "81 ca 00 02 90 2f 9e 2e 01 02 61 62",
       ErrorKind::ErrRtcpInvalidPacket},
      {"SDES item past the packet", "81 ca 00 02 90 2f 9e 2e 01 07 61 62",
       ErrorKind::ErrRtcpInvalidPacket},
      {"SDES count above the chunks", "82 ca 00 02 90 2f 9e 2e 01 01 61 00",
       ErrorKind::ErrRtcpInvalidPacket},
      {"BYE count above the sources", "82 cb 00 01 90 2f 9e 2e", ErrorKind::ErrRtcpInvalidPacket},
      {"BYE reason past the packet", "81 cb 00 02 90 2f 9e 2e 09 61 62 63",
       ErrorKind::ErrRtcpInvalidPacket},
      {"NACK without media SSRC", "81 cd 00 01 90 2f 9e 2e", ErrorKind::ErrRtcpInvalidPacket},
      {"NACK with a cut pair", "a1 cd 00 03 90 2f 9e 2e bc 5e 9a 40 00 64 00 02",
       ErrorKind::ErrRtcpInvalidPacket},
      {"PLI without media SSRC", "81 ce 00 01 90 2f 9e 2e", ErrorKind::ErrRtcpInvalidPacket},
      {"FIR with a cut entry", "84 ce 00 03 90 2f 9e 2e 00 00 00 00 bc 5e 9a 40",
       ErrorKind::ErrRtcpInvalidPacket},
  };
  for (const auto& c : cases) {
    auto p = parse_compound(hex(c.bytes));
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().kind, c.kind) << c.name << ": " << p.error().message();
  }
}

// Cutting at each length from 0 to one byte short of the whole shows that a truncated packet fails
// the compound even when complete packets precede it.
TEST(RtcpCompound, EveryCutOfTheSetIsRefused) {
  const auto bytes = hex(all_hex());
  // Cuts at a packet boundary leave a shorter valid compound; every other cut fails.
  std::vector<std::size_t> boundaries;
  // Steps by the length field read from bytes 2 and 3 of each header: 12 * 4 + 4 = 52 for the
  // sender report, then 7 * 4 + 4 = 32, giving starts at 0, 52, 84 and so on. It relies on the set
  // being well formed.
  for (std::size_t at = 0; at < bytes.size();
       at += (std::size_t{bytes[at + 2]} << 8 | bytes[at + 3]) * 4 + 4) {
    boundaries.push_back(at);
  }
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Offset 0 is in the list as the first packet's start, but an empty compound is refused, hence
    // the n > 0.
    const bool boundary =
        n > 0 && std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    EXPECT_EQ(parse_compound(std::span(bytes).first(n)).has_value(), boundary) << n;
  }
}

TEST(RtcpCompound, PaddedLastPacket) {
  // A receiver report without blocks, padded by 4 bytes.
  auto p = parse_compound(hex("a0 c9 00 02 90 2f 9e 2e 00 00 00 04"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(std::get<ReceiverReport>((*p)[0]).ssrc, 0x902f9e2eu);
  // If the padding were not removed, its four bytes would turn up here as profile extensions.
  EXPECT_TRUE(std::get<ReceiverReport>((*p)[0]).profile_extensions.empty());
}

TEST(RtcpCompound, BuildRefusesFieldsOutOfRange) {
  // The report count has five bits, so 31 blocks is the limit and 32 must be refused. Each later
  // step first repairs the previous fault, so that one bad field is tested at a time.
  ReceiverReport rr{1, std::vector<ReceptionReport>(32), {}};
  EXPECT_EQ(marshal_compound(std::vector<Packet>{rr}).error().kind,
            ErrorKind::ErrRtcpFieldOutOfRange);
  rr.reports.resize(1);
  // One more than the largest 24-bit value, 0xffffff.
  rr.reports[0].total_lost = 0x1000000;
  EXPECT_EQ(marshal_compound(std::vector<Packet>{rr}).error().kind,
            ErrorKind::ErrRtcpFieldOutOfRange);
  rr.reports[0].total_lost = 0;
  // Profile extensions must fill whole 32-bit words, because the packet length cannot express two
  // extra bytes.
  rr.profile_extensions = {1, 2};
  EXPECT_EQ(marshal_compound(std::vector<Packet>{rr}).error().kind,
            ErrorKind::ErrRtcpFieldOutOfRange);

  // An item's length is a single byte, so 255 characters is the limit; the BYE reason below has
  // the same one.
  auto sdes = SourceDescription::cname(1, std::string(256, 'x'));
  EXPECT_EQ(marshal_compound(std::vector<Packet>{sdes}).error().kind,
            ErrorKind::ErrRtcpFieldOutOfRange);
  // Type 0 marks the end of a chunk's items, so an item of that type would cut the list short when
  // read back.
  sdes.chunks[0].items[0] = {0, "x"};
  EXPECT_EQ(marshal_compound(std::vector<Packet>{sdes}).error().kind,
            ErrorKind::ErrRtcpFieldOutOfRange);
  EXPECT_EQ(marshal_compound(std::vector<Packet>{Goodbye{{1}, std::string(256, 'x')}}).error().kind,
            ErrorKind::ErrRtcpFieldOutOfRange);
  // The raw header announces (5 + 1) * 4 = 24 bytes, but only 4 are present.
  EXPECT_FALSE(marshal_compound(std::vector<Packet>{RawPacket{hex("80 cc 00 05")}}));

  // A NACK too long for the 16-bit length.
  TransportLayerNack nack{1, 2, std::vector<NackPair>(70000)};
  // The buffer starts with content so that the last check can show a refused packet leaves it
  // untouched.
  std::vector<std::uint8_t> out = {1, 2, 3};
  // 70000 pairs and two SSRCs make 70002 words after the header, above the field's limit of 65535.
  EXPECT_EQ(marshal_to(nack, out).error().kind, ErrorKind::ErrRtcpFieldOutOfRange);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(RtcpCompound, SdesAndByeForms) {
  SourceDescription sd{{{1, {{sdes::CNAME, "abc"}, {sdes::TOOL, "zarnu"}}}, {2, {}}}};
  auto bytes = marshal_compound(std::vector<Packet>{sd});
  ASSERT_TRUE(bytes);
  // Chunk 1: 4 + 5 + 7 + 1 null -> 20 bytes; chunk 2: 4 + 1 null -> 8 bytes.
  EXPECT_EQ(bytes->size(), 4u + 20 + 8);
  auto back = parse_compound(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<SourceDescription>((*back)[0]), sd);

  // An empty reason is left out altogether, without even a zero length byte: 4 header bytes and
  // three SSRCs give 16.
  Goodbye bye{{1, 2, 3}, ""};
  bytes = marshal_compound(std::vector<Packet>{bye});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, hex("83 cb 00 03 00 00 00 01 00 00 00 02 00 00 00 03"));
  EXPECT_EQ(std::get<Goodbye>((*parse_compound(*bytes))[0]), bye);
}

TEST(RtcpNack, PairsFromSequenceNumbersAndBack) {
  struct Case {
    std::vector<std::uint16_t> numbers;
    std::vector<NackPair> pairs;
  };
  // Bit i of the mask stands for the pair's first number plus i + 1. From 100, number 116 is 16
  // away and sets bit 15, 0x8000, while 117 is out of reach and opens a new pair. Distances wrap
  // at 16 bits: from 65534, the numbers 65535, 0 and 1 are 1, 2 and 3 away and give 0x0007.
  const std::vector<Case> cases = {
      {{}, {}},
      {{100, 101}, {{100, 0x0001}}},
      {{100, 116}, {{100, 0x8000}}},
      {{100, 117}, {{100, 0}, {117, 0}}},
      {{65535, 0}, {{65535, 0x0001}}},
      {{65534, 65535, 0, 1, 20}, {{65534, 0x0007}, {20, 0}}},
      {{5, 5, 6}, {{5, 0x0001}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nack_pairs_from_sequence_numbers(c.numbers), c.pairs);
    std::vector<std::uint16_t> unique;
    for (auto n : c.numbers) {
      // Pairs cannot record a repeated number, so repeats are dropped before the comparison.
      // Looking at the last entry is enough because the repeats in the cases are adjacent.
      if (unique.empty() || unique.back() != n) unique.push_back(n);
    }
    EXPECT_EQ(sequence_numbers_from_nack_pairs(c.pairs), unique);
  }
  // Every bitmask expands to exactly its bits.
  TransportLayerNack nack{0, 0, {{65535, 0x0001}, {10, 0xffff}}};
  const auto numbers = nack.sequence_numbers();
  // The first pair names its own number and one bit, the second its own number and all sixteen
  // bits.
  ASSERT_EQ(numbers.size(), 2u + 17);
  // 65535 + 1 wraps to 0.
  EXPECT_EQ(numbers[1], 0);
  EXPECT_EQ(numbers.back(), 26);
}

TEST(RtcpHeader, DemultiplexesRtcpFromRtp) {
  EXPECT_TRUE(is_rtcp(hex(PLI_HEX)));
  EXPECT_TRUE(is_rtcp(hex("80 c8 00 00")));
  EXPECT_FALSE(is_rtcp(hex("80 60 00 01 00 00 00 00 00 00 00 01")));  // RTP, PT 96
  EXPECT_FALSE(is_rtcp(hex("80 e0 00 01")));                          // RTP, PT 96 with marker
  // Two bytes are too short even though the version and packet type match the accepted sample
  // above.
  EXPECT_FALSE(is_rtcp(hex("80 c8")));
  EXPECT_FALSE(is_rtcp(hex("00 01 00 00")));  // STUN
}

TEST(RtcpHeader, DestinationSsrcs) {
  const auto set = expected_set();
  // A sender report yields the SSRCs of its blocks first and then the sender's own.
  EXPECT_EQ(destination_ssrcs(set[0]), (std::vector<std::uint32_t>{0xbc5e9a40, 0x902f9e2e}));
  EXPECT_EQ(destination_ssrcs(set[1]), (std::vector<std::uint32_t>{0xbc5e9a40}));
  EXPECT_EQ(destination_ssrcs(set[3]), (std::vector<std::uint32_t>{0xbc5e9a40}));
  // The FIR target comes from its entry; the media SSRC in the packet is 0 and is not reported.
  EXPECT_EQ(destination_ssrcs(set[5]), (std::vector<std::uint32_t>{0xbc5e9a40}));
  EXPECT_EQ(destination_ssrcs(set[6]), (std::vector<std::uint32_t>{0x902f9e2e}));
  EXPECT_TRUE(destination_ssrcs(RawPacket{hex("80 cc 00 00")}).empty());
}

}  // namespace
}  // namespace peerlink::proto::rtcp
