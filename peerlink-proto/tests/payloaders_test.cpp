/*
 * Checks the H.264 and AV1 payloaders by undoing their work: a unit is assembled from known
 * pieces, split with payload(), put together again by a small receiver written here, and compared
 * with the pieces that should survive. The receivers also check the packet headers as they go, so
 * a wrong start, end or continuation flag fails even when the bytes happen to add up. Delimiters
 * are put into the input but left out of the expected result, since the payloaders drop them.
 * Errors are compared by their exact text, so rewording a message means changing the tables here.
 */
#include <peerlink/proto/payloaders.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace peerlink::proto::payloaders {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The step of 7 makes the bytes run through all 256 values before repeating, so a lost, doubled or
// shifted byte shows up in a comparison, which a constant fill would hide.
Bytes filled(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// ---- H.264 -----------------------------------------------------------------------------

Bytes nal(std::uint8_t header, std::size_t size) {
  // The size must be at least 1, for the header byte. Raising the body bytes 0 and 1 to 2 also
  // keeps zeros off the end of the unit, where they could be taken for part of the next start
  // code.
  Bytes out = filled(size, header);
  out[0] = header;
  // No start code inside the body.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] < 2) out[i] = 2;
  return out;
}

// Puts 00 00 01 before each unit, or 00 00 00 01 with long_codes. Both forms must give the same
// packets.
Bytes annexb(const std::vector<Bytes>& nals, bool long_codes) {
  Bytes out;
  for (const Bytes& n : nals) {
    if (long_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The NAL units back from single NAL unit packets and FU-A fragments; fails the test on a
// broken fragment sequence.
std::vector<Bytes> depacketize_h264(const Payloads& payloads) {
  std::vector<Bytes> nals;
  std::optional<Bytes> fragment;
  for (const SharedBytes& p : payloads) {
    EXPECT_GE(p.size(), 1u);
    // The low five bits of the first byte are the NAL type. 28 marks an FU-A fragment; other types
    // are taken as a whole unit with its own header.
    const std::uint8_t type = p.data()[0] & 0x1F;
    if (type != 28) {
      EXPECT_FALSE(fragment) << "single NAL unit inside a fragmented one";
      nals.emplace_back(p.begin(), p.end());
      continue;
    }
    // A fragment needs the indicator, the FU header and at least one byte of body.
    EXPECT_GE(p.size(), 3u);
    const std::uint8_t indicator = p.data()[0];
    const std::uint8_t header = p.data()[1];
    const bool start = header & 0x80;
    const bool end = header & 0x40;
    EXPECT_FALSE(header & 0x20) << "reserved bit";
    if (start) {
      EXPECT_FALSE(fragment) << "start inside a fragmented NAL unit";
      // The original NAL header is not sent, so it is rebuilt from two places: the upper three
      // bits of the indicator and the type from the FU header. 0x7C and 0x85 give 0x60 | 0x05 =
      // 0x65.
      fragment = Bytes{static_cast<std::uint8_t>((indicator & 0xE0) | (header & 0x1F))};
    } else {
      EXPECT_TRUE(fragment) << "continuation without a start";
      // The expectation above does not end the function, and the insert below would dereference an
      // empty optional.
      if (!fragment) return nals;
    }
    // Skips the indicator and FU header; what remains is body.
    fragment->insert(fragment->end(), p.begin() + 2, p.end());
    if (end) {
      nals.push_back(std::move(*fragment));
      fragment.reset();
    }
  }
  EXPECT_FALSE(fragment) << "unfinished fragmented NAL unit";
  return nals;
}

TEST(H264Payloader, FitsWholeUnitsAndFragmentsTheRestWithinTheMtu) {
  const Bytes sps = nal(0x67, 20);
  const Bytes pps = nal(0x68, 5);
  const Bytes aud = nal(0x09, 2);
  struct Case {
    std::size_t slice;  // size of the IDR slice, NAL header included
    std::size_t mtu;
    std::size_t fragments;
  };
  // Fragments carry mtu - 2 bytes of body, and the NAL header does not count as body. At 1188 that
  // is 1186: a slice of 2373 has 2372 bytes of body and fills two fragments exactly, one byte more
  // needs a third.
  const Case cases[] = {
      {1188, 1188, 0},  // exactly fits: a single NAL unit packet
      {1189, 1188, 2},  // 1188 bytes of body: 1186 + 2
      {1187 * 2 - 1, 1188, 2}, {1187 * 2, 1188, 3},
      {60'000, 1188, 51},      {50, 10, 7},  // 49 bytes of body in pieces of 8
  };
  for (const Case& c : cases) {
    for (bool long_codes : {false, true}) {
      const Bytes idr = nal(0x65, c.slice);  // NRI 3
      const Bytes unit = annexb({aud, sps, pps, idr}, long_codes);
      auto payloads = H264Payloader{}.payload(c.mtu, unit);
      ASSERT_TRUE(payloads) << payloads.error();
      for (const SharedBytes& p : *payloads) EXPECT_LE(p.size(), c.mtu);
      // SPS and PPS single (when they fit), the slice whole or in fragments.
      const std::size_t singles = (sps.size() <= c.mtu ? 1 : 0) + (pps.size() <= c.mtu ? 1 : 0);
      // The packet count is compared just for the large MTU. With an MTU of 10 the 20-byte SPS is
      // fragmented as well, so the sum of singles and slice fragments would not match.
      if (c.mtu == 1188) {
        EXPECT_EQ(payloads->size(), singles + std::max<std::size_t>(c.fragments, 1)) << c.slice;
      }
      const auto nals = depacketize_h264(*payloads);
      const std::vector<Bytes> want{sps, pps, idr};
      EXPECT_EQ(nals, want) << c.slice << " mtu " << c.mtu;
      if (c.fragments > 0 && payloads->size() >= 2) {
        // The slice is the last unit, so its first fragment is found by counting back from the
        // end.
        const SharedBytes& first = (*payloads)[payloads->size() - c.fragments];
        EXPECT_EQ(first.data()[0], 0x60 | 28) << "NRI of the slice kept";
        // 0x80 is the start bit and 0x40 the end bit, each with the slice's type 5 beside it.
        EXPECT_EQ(first.data()[1], 0x80 | 5);
        EXPECT_EQ(payloads->back().data()[1], 0x40 | 5);
      }
    }
  }
}

// The zero before 00 00 01 belongs to the longer start code, so the first unit ends at AA. The
// zero at the very end has no start code after it and stays with the last unit.
TEST(H264Payloader, TrimsZerosBeforeAFourByteStartCode) {
  const Bytes unit{0, 0, 1, 0x41, 0xAA, 0, 0, 0, 1, 0x41, 0xBB, 0};
  auto payloads = H264Payloader{}.payload(DEFAULT_MTU, unit);
  ASSERT_TRUE(payloads) << payloads.error();
  ASSERT_EQ(payloads->size(), 2u);
  EXPECT_EQ((*payloads)[0], SharedBytes(Bytes{0x41, 0xAA}));
  EXPECT_EQ((*payloads)[1], SharedBytes(Bytes{0x41, 0xBB, 0}));
}

TEST(H264Payloader, RefusesWhatIsNoAccessUnit) {
  struct Case {
    Bytes unit;
    std::size_t mtu;
    std::string error;
  };
  // An MTU of 2 would hold the two fragment header bytes and no body, so fragmenting could never
  // advance.
  const Case cases[] = {
      {{}, DEFAULT_MTU, "empty access unit"},
      {{0x65, 1, 2, 3}, DEFAULT_MTU, "no start code in the access unit"},
      {{0, 0, 1, 0x65, 1, 2, 3}, 2, "MTU too small"},
  };
  for (const Case& c : cases) {
    auto payloads = H264Payloader{}.payload(c.mtu, c.unit);
    ASSERT_FALSE(payloads);
    EXPECT_EQ(payloads.error(), c.error);
  }
  // Only a delimiter: nothing to send, and no error.
  auto only_aud = H264Payloader{}.payload(DEFAULT_MTU, Bytes{0, 0, 0, 1, 0x09, 0x10});
  ASSERT_TRUE(only_aud);
  EXPECT_TRUE(only_aud->empty());
}

// ---- AV1 -------------------------------------------------------------------------------

struct TestObu {
  TestObu(std::uint8_t t, Bytes p, std::optional<std::uint8_t> e = std::nullopt, bool sized = true)
      : type(t), payload(std::move(p)), extension(e), has_size(sized) {}
  std::uint8_t type = 0;
  Bytes payload;
  // The OBU extension header byte, written between the OBU header and the size field.
  std::optional<std::uint8_t> extension;
  // Without a size field an OBU runs to the end of the unit, so false makes sense just for the
  // last one.
  bool has_size = true;
};

// The OBU in the low-overhead form, size field (when asked) in its shortest LEB128 form.
Bytes obu_bytes(const TestObu& o) {
  Bytes out;
  // The type sits in bits 3 to 6. Type 5 with an extension and a size gives 0x28 | 0x04 | 0x02 =
  // 0x2E. The size field counts the payload alone, not the header or the extension.
  std::uint8_t header = static_cast<std::uint8_t>(o.type << 3);
  if (o.extension) header |= 0x04;
  if (o.has_size) header |= 0x02;
  out.push_back(header);
  if (o.extension) out.push_back(*o.extension);
  if (o.has_size) av1::write_leb128(o.payload.size(), out);
  out.insert(out.end(), o.payload.begin(), o.payload.end());
  return out;
}

// Joins the OBUs in order with nothing between them; the size fields are what separates them
// again.
Bytes unit_of(const std::vector<TestObu>& obus) {
  Bytes out;
  for (const TestObu& o : obus) {
    const Bytes b = obu_bytes(o);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Reads seven bits per byte, lowest group first, and moves pos past them: 0x90 0x09 is 16 + 9 *
// 128 = 1168. Returns nothing when the bytes run out, or when the eighth still has its
// continuation bit set; pos has moved in those cases too.
std::optional<std::uint64_t> read_leb128(const Bytes& b, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8 && pos < b.size(); ++i) {
    const std::uint8_t byte = b[pos++];
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) return value;
  }
  return std::nullopt;
}

// Elements are stored joined, whatever number of packets they were spread over, while aggregation
// has one entry per packet in sending order.
struct Depacketized {
  std::vector<Bytes> elements;
  std::vector<std::uint8_t> aggregation;  // each packet's header
};

// A receiver of the payload format with W = 0: every element behind its length; Z joins
// the first element to the last one of the packet before, Y holds the last one open.
Depacketized depacketize_av1(const Payloads& payloads) {
  Depacketized out;
  // Holds the unfinished element between packets; it has a value exactly when the previous packet
  // ended with Y set.
  std::optional<Bytes> open;
  for (const SharedBytes& p : payloads) {
    const Bytes packet(p.begin(), p.end());
    EXPECT_GE(packet.size(), 2u);
    const std::uint8_t aggregation = packet[0];
    out.aggregation.push_back(aggregation);
    EXPECT_EQ(aggregation & 0x30, 0) << "W";
    const bool z = aggregation & av1::AGGREGATION_Z;
    const bool y = aggregation & av1::AGGREGATION_Y;
    EXPECT_EQ(z, open.has_value()) << "Z must match the open element";
    std::vector<Bytes> elements;
    std::size_t pos = 1;
    while (pos < packet.size()) {
      auto size = read_leb128(packet, pos);
      EXPECT_TRUE(size);
      // Comparing with the bytes left, rather than adding the length to pos, keeps a huge length
      // from wrapping around. pos cannot exceed the packet size here.
      if (!size || *size > packet.size() - pos) {
        ADD_FAILURE() << "element length past the packet";
        return out;
      }
      EXPECT_GT(*size, 0u) << "empty element";
      elements.emplace_back(packet.begin() + pos, packet.begin() + pos + *size);
      pos += *size;
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
      Bytes element = std::move(elements[i]);
      if (i == 0 && open) {
        open->insert(open->end(), element.begin(), element.end());
        element = std::move(*open);
        // A moved-from optional still counts as holding a value, so it has to be cleared for the Z
        // check on the next packet.
        open.reset();
      }
      // A middle piece is the sole element of a packet with both Z and Y: it was joined to the
      // open element just above and now becomes the open element again.
      if (i + 1 == elements.size() && y)
        open = std::move(element);
      else
        out.elements.push_back(std::move(element));
    }
  }
  EXPECT_FALSE(open) << "unit ends inside an element";
  return out;
}

// An element back to a sized OBU.
Bytes obu_from_element(const Bytes& element) {
  // Sets the size flag and writes a size behind the header and optional extension, so the result
  // can be compared with obu_bytes. A 41-byte element starting with 0x30 becomes 0x32, 0x28 and
  // its 40 bytes of payload.
  Bytes out;
  if (element.empty()) return out;
  EXPECT_FALSE(element[0] & 0x02) << "element keeps its size flag";
  out.push_back(element[0] | 0x02);
  std::size_t pos = 1;
  if (element[0] & 0x04) {
    if (element.size() < 2) return out;
    out.push_back(element[1]);
    pos = 2;
  }
  av1::write_leb128(element.size() - pos, out);
  out.insert(out.end(), element.begin() + pos, element.end());
  return out;
}

TEST(Av1Payloader, RoundTripsTheUnitWithoutDelimitersWithinTheMtu) {
  const TestObu delimiter(2, {});
  const TestObu sequence(1, filled(12, 1));
  const TestObu metadata(5, filled(3, 9), std::uint8_t{0x28});
  const TestObu tile_list(8, filled(4, 3));
  // Frame sizes around the packet boundaries and the two-byte length forms.
  const std::size_t frames[] = {1,    100,  127,  128,  1150, 1168, 1169, 1170,
                                1171, 1184, 1185, 1186, 1187, 2372, 2373, 20'000};
  // An MTU of 3 leaves room for the aggregation header, one length byte and one byte of element.
  // At 130 a single element cannot fill the packet: 127 bytes make 1 + 1 + 127 = 129, and 128 need
  // a second length byte, making 131.
  for (std::size_t mtu : {DEFAULT_MTU, std::size_t{3}, std::size_t{130}}) {
    for (std::size_t frame_size : frames) {
      for (bool with_sequence : {true, false}) {
        std::vector<TestObu> obus{delimiter};
        if (with_sequence) obus.push_back(sequence);
        obus.push_back(metadata);
        obus.push_back(tile_list);
        obus.emplace_back(6, filled(frame_size, 5));
        const Bytes unit = unit_of(obus);

        auto payloads = Av1Payloader{}.payload(mtu, unit);
        ASSERT_TRUE(payloads) << payloads.error();
        ASSERT_FALSE(payloads->empty());
        for (const SharedBytes& p : *payloads) ASSERT_LE(p.size(), mtu) << frame_size;

        const Depacketized back = depacketize_av1(*payloads);
        std::vector<Bytes> got;
        for (const Bytes& e : back.elements) got.push_back(obu_from_element(e));
        // The delimiter (type 2) and the tile list (type 8) are missing here on purpose, as they
        // must not be sent.
        std::vector<Bytes> want;
        if (with_sequence) want.push_back(obu_bytes(sequence));
        want.push_back(obu_bytes(metadata));
        want.push_back(obu_bytes(TestObu(6, filled(frame_size, 5))));
        EXPECT_EQ(got, want) << "frame " << frame_size << " mtu " << mtu;

        for (std::size_t i = 0; i < back.aggregation.size(); ++i) {
          const bool n = back.aggregation[i] & av1::AGGREGATION_N;
          // N marks the first packet of a unit that brings a sequence header, and no packet after
          // it.
          EXPECT_EQ(n, with_sequence && i == 0) << "packet " << i;
        }
        // A unit starts with a fresh element and ends with a finished one, so nothing carries over
        // to the unit before or after it.
        EXPECT_FALSE(back.aggregation.front() & av1::AGGREGATION_Z);
        EXPECT_FALSE(back.aggregation.back() & av1::AGGREGATION_Y);
      }
    }
  }
}

TEST(Av1Payloader, PacksSmallObusIntoOnePacket) {
  const Bytes unit =
      unit_of({TestObu(2, {}), TestObu(1, filled(10, 1)), TestObu(6, filled(50, 2))});
  auto payloads = Av1Payloader{}.payload(DEFAULT_MTU, unit);
  ASSERT_TRUE(payloads) << payloads.error();
  ASSERT_EQ(payloads->size(), 1u);
  // N, then 11 bytes of sequence header and 51 of frame, each behind its length.
  const Bytes first((*payloads)[0].begin(), (*payloads)[0].end());
  ASSERT_EQ(first.size(), 1u + 1 + 11 + 1 + 51);
  EXPECT_EQ(first[0], av1::AGGREGATION_N);
  EXPECT_EQ(first[1], 11);
  // The header comes without the size flag: 0x0A in the unit, 0x08 in the packet, since the length
  // in front already says where the element ends.
  EXPECT_EQ(first[2], 1 << 3);
  // Index 13 follows the aggregation header, the first length byte and its 11 bytes of element.
  EXPECT_EQ(first[13], 51);
  EXPECT_EQ(first[14], 6 << 3);
}

// The frame reaches to the end of the unit instead of stating its size. The element must look the
// same as one from a sized OBU, hence the comparison with the sized form.
TEST(Av1Payloader, TakesALastObuWithoutSizeField) {
  const TestObu frame(6, filled(40, 4), std::nullopt, false);
  const Bytes unit = unit_of({TestObu(2, {}), frame});
  auto payloads = Av1Payloader{}.payload(DEFAULT_MTU, unit);
  ASSERT_TRUE(payloads) << payloads.error();
  const Depacketized back = depacketize_av1(*payloads);
  ASSERT_EQ(back.elements.size(), 1u);
  EXPECT_EQ(obu_from_element(back.elements[0]), obu_bytes(TestObu(6, filled(40, 4))));
}

TEST(Av1Payloader, RefusesMalformedUnits) {
  struct Case {
    Bytes unit;
    std::size_t mtu;
    std::string error;
  };
  // The size field is bad in two ways: its continuation bit is set on the last byte of the unit,
  // or it runs to a ninth byte where eight are allowed. In the extension case the unit ends right
  // after the header byte.
  const Case cases[] = {
      {{}, DEFAULT_MTU, "empty temporal unit"},
      {{0x80 | (6 << 3) | 0x02, 0}, DEFAULT_MTU, "malformed OBU: forbidden bit set"},
      {{(6 << 3) | 0x02, 5, 1, 2}, DEFAULT_MTU, "malformed OBU: size beyond the unit"},
      {{(6 << 3) | 0x02, 0x80}, DEFAULT_MTU, "malformed OBU: bad size field"},
      {{(6 << 3) | 0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       DEFAULT_MTU,
       "malformed OBU: bad size field"},
      {{(6 << 3) | 0x04 | 0x02}, DEFAULT_MTU, "malformed OBU: extension header missing"},
      {{(6 << 3) | 0x02, 1, 7}, 2, "MTU too small"},
  };
  for (const Case& c : cases) {
    auto payloads = Av1Payloader{}.payload(c.mtu, c.unit);
    ASSERT_FALSE(payloads) << c.error;
    EXPECT_EQ(payloads.error(), c.error);
  }
  // Only a temporal delimiter: nothing to send.
  auto only_delimiter = Av1Payloader{}.payload(DEFAULT_MTU, Bytes{0x12, 0x00});
  ASSERT_TRUE(only_delimiter);
  EXPECT_TRUE(only_delimiter->empty());
}

}  // namespace
}  // namespace peerlink::proto::payloaders
