/*
 * Tests the H.264 and AV1 depacketizers, which turn RTP payloads back into a byte stream. Round
 * trips send built units through the matching payloader and compare the joined output; hand-built
 * packets cover aggregation, framing errors and the size limit for fragments. A depacketizer keeps
 * an open fragment between calls, so payloads must be fed in order. The error tests therefore also
 * check that a failure clears that state and leaves the object usable.
 */
#include <peerlink/proto/depacketizers.hpp>
#include <peerlink/proto/payloaders.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace peerlink::proto::depacketizers {
namespace {

using payloaders::DEFAULT_MTU;
using payloaders::Payloads;

// A byte pattern that makes lost, repeated or swapped pieces show up: seed 5 gives 5, 12, 19 and
// so on, wrapping at 256.
Bytes filled(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- H.264 -----------------------------------------------------------------------------

Bytes nal(std::uint8_t header, std::size_t size) {
  // size must be at least 1, because the header replaces the first byte. The body avoids 0 and 1
  // since the payloader finds units by their start codes, and a chance 0 0 1 would split this one.
  Bytes out = filled(size, header);
  out[0] = header;
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] < 2) out[i] = 2;  // no start code inside
  return out;
}

Bytes annexb(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    // The depacketizer writes the four-byte start code, so expected streams use it too.
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Every payload through one depacketizer; the outputs joined. Fails on an error.
Bytes run_h264(H264Depacketizer& d, const Payloads& payloads) {
  Bytes out;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto bytes = d.depacketize(payloads[i]);
    EXPECT_TRUE(bytes) << "packet " << i << ": " << bytes.error();
    if (!bytes) return out;
    // A fragmented unit comes out only with its last fragment.
    if (i + 1 < payloads.size() && (payloads[i].data()[0] & 0x1F) == 28 &&
        !(payloads[i].data()[1] & 0x40)) {
      // Type 28 is a FU-A fragment and 0x40 in its second byte is the end bit. Until that bit
      // arrives the depacketizer has to hold the data back and return an empty success.
      EXPECT_TRUE(bytes->empty()) << "packet " << i;
    }
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return out;
}

TEST(H264Depacketizer, RoundTripsAccessUnitsThroughThePayloader) {
  const Bytes sps = nal(0x67, 20);
  const Bytes pps = nal(0x68, 5);
  // An MTU of 3 is the extreme case: a FU-A fragment spends two bytes on headers, leaving one byte
  // of the unit per packet.
  for (std::size_t mtu : {DEFAULT_MTU, std::size_t{3}, std::size_t{100}}) {
    for (std::size_t slice : {1u, 2u, 100u, 1188u, 1189u, 2374u, 60'000u}) {
      const Bytes unit = annexb({sps, pps, nal(0x65, slice), nal(0x41, slice / 2 + 1)});
      auto payloads = payloaders::H264Payloader{}.payload(mtu, unit);
      ASSERT_TRUE(payloads) << payloads.error();
      H264Depacketizer d;
      EXPECT_EQ(run_h264(d, *payloads), unit) << "slice " << slice << " mtu " << mtu;
      // The same depacketizer takes the next unit after a finished one.
      EXPECT_EQ(run_h264(d, *payloads), unit) << "slice " << slice << " mtu " << mtu;
    }
  }
}

TEST(H264Depacketizer, SplitsAStapA) {
  const Bytes sps = nal(0x67, 9);
  const Bytes pps = nal(0x68, 4);
  // 0x78 has type 24 in its low five bits, STAP-A. Each unit follows a 16-bit size: 9 for the
  // first, 4 for the second.
  Bytes stap{0x78, 0, 9};
  stap.insert(stap.end(), sps.begin(), sps.end());
  stap.insert(stap.end(), {0, 4});
  stap.insert(stap.end(), pps.begin(), pps.end());
  H264Depacketizer d;
  auto out = d.depacketize(stap);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, annexb({sps, pps}));
}

TEST(H264Depacketizer, RefusesBrokenPacketsAndDropsTheOpenUnit) {
  // The low bits of 0x7C give type 28; its upper bits are those of the original header. The second
  // byte holds start (0x80), end (0x40) and the real type 5, so the rebuilt header is 0x60 | 5 =
  // 0x65.
  const Bytes fu_start{0x7C, 0x85, 1, 2, 3};
  const Bytes fu_middle{0x7C, 0x05, 4, 5};
  const Bytes fu_end{0x7C, 0x45, 6};
  const Bytes single{0x41, 9, 9};
  struct Case {
    std::vector<Bytes> before;  // accepted first
    Bytes packet;
    std::string error;
  };
  // A packet that interrupts an open unit is refused itself, even if it would be valid alone. That
  // includes a second start, which does not open a new unit: the check after each case expects the
  // end fragment to be refused.
  const Case cases[] = {
      {{}, {}, "empty payload"},
      {{}, {0xC1, 1}, "NAL unit forbidden bit set"},
      {{}, {0x78}, "STAP-A without units"},
      {{}, {0x78, 0}, "STAP-A unit size cut off"},
      {{}, {0x78, 0, 0}, "STAP-A unit of 0 bytes"},
      {{}, {0x78, 0, 5, 0x67, 1}, "STAP-A unit past the packet"},
      {{}, {0x7C}, "FU-A without FU header"},
      {{}, {0x7C, 0xC5, 1}, "FU-A with both start and end"},
      {{}, fu_middle, "FU-A fragment without a start"},
      {{}, fu_end, "FU-A fragment without a start"},
      {{fu_start}, single, "fragmented NAL unit unfinished"},
      {{fu_start, fu_middle}, fu_start, "fragmented NAL unit unfinished"},
      {{}, {0x79, 0, 1, 0x41}, "unsupported NAL unit type 25"},
      {{}, {0x7D, 0x85, 1}, "unsupported NAL unit type 29"},
      {{}, {0x60}, "unsupported NAL unit type 0"},
  };
  for (const Case& c : cases) {
    H264Depacketizer d;
    for (const Bytes& b : c.before) ASSERT_TRUE(d.depacketize(b)) << c.error;
    auto out = d.depacketize(c.packet);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error(), c.error);
    // Nothing stays open: the rest of a dropped unit is refused, a fresh one passes.
    EXPECT_FALSE(d.depacketize(fu_end)) << c.error;
    // The refused end fragment above must not disturb the state either. Start plus end then gives
    // start code, 0x65, and the bytes 1, 2, 3 and 6.
    ASSERT_TRUE(d.depacketize(fu_start)) << c.error;
    auto whole = d.depacketize(fu_end);
    ASSERT_TRUE(whole) << c.error;
    EXPECT_EQ(*whole, (Bytes{0, 0, 0, 1, 0x65, 1, 2, 3, 6})) << c.error;
  }
}

// A fragmented NAL unit may grow to 8 MiB; one byte more drops it.
TEST(H264Depacketizer, DropsAFragmentedUnitOver8MiB) {
  for (std::size_t size : {MAX_FRAGMENTED_UNIT, MAX_FRAGMENTED_UNIT + 1}) {
    const Bytes unit = annexb({nal(0x65, size)});
    auto payloads = payloaders::H264Payloader{}.payload(DEFAULT_MTU, unit);
    ASSERT_TRUE(payloads);
    H264Depacketizer d;
    std::optional<std::string> failure;
    std::size_t produced = 0;
    for (const auto& p : *payloads) {
      auto out = d.depacketize(p);
      if (!out) {
        // The first error is the one of interest; fragments after a drop would fail for lack of a
        // start.
        if (!failure) failure = out.error();
        continue;
      }
      produced += out->size();
    }
    if (size == MAX_FRAGMENTED_UNIT) {
      EXPECT_FALSE(failure) << *failure;
      // The unit here includes its start code, so the limit applies to the NAL unit with its
      // header byte but without the four bytes in front.
      EXPECT_EQ(produced, unit.size());
    } else {
      EXPECT_EQ(failure, "fragmented NAL unit over 8 MiB");
      // Nothing of the oversized unit may leak out before the limit is hit.
      EXPECT_EQ(produced, 0u);
    }
  }
}

// ---- AV1 -------------------------------------------------------------------------------

Bytes leb128(std::uint64_t value) {
  Bytes out;
  payloaders::av1::write_leb128(value, out);
  return out;
}

Bytes obu(std::uint8_t type, const Bytes& payload, std::optional<std::uint8_t> extension = {},
          bool sized = true) {
  // Type in bits 3 to 6, 0x04 for an extension byte, 0x02 for a size field. A sized frame OBU
  // (type 6) starts with 0x32. The size counts the payload alone, without header or extension.
  Bytes out{static_cast<std::uint8_t>(type << 3 | (extension ? 0x04 : 0) | (sized ? 0x02 : 0))};
  if (extension) out.push_back(*extension);
  if (sized) {
    const Bytes size = leb128(payload.size());
    out.insert(out.end(), size.begin(), size.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Type 2 with a size field of 0. The depacketizer produces these two bytes itself at the start of
// a temporal unit, so they appear in expected output even where no packet carries them.
const Bytes TEMPORAL_DELIMITER{0x12, 0x00};

// All payloads share one timestamp because they form one temporal unit; a change of timestamp
// starts a new one.
Bytes run_av1(Av1Depacketizer& d, const Payloads& payloads, std::uint32_t timestamp) {
  Bytes out;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto bytes = d.depacketize(payloads[i], timestamp);
    EXPECT_TRUE(bytes) << "packet " << i << ": " << bytes.error();
    if (!bytes) return out;
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return out;
}

TEST(Av1Depacketizer, RoundTripsTemporalUnitsThroughThePayloader) {
  const Bytes sequence = obu(1, filled(12, 1));
  const Bytes metadata = obu(5, filled(3, 9), std::uint8_t{0x28});
  // Sent in, but absent from the expected output below: tile lists do not survive the trip.
  const Bytes tile_list = obu(8, filled(4, 3));
  for (std::size_t mtu : {DEFAULT_MTU, std::size_t{3}, std::size_t{130}}) {
    // 127 and 128 lie on both sides of the step from a one-byte to a two-byte LEB128 size.
    for (std::size_t frame : {1u, 127u, 128u, 1185u, 1186u, 2373u, 20'000u}) {
      const Bytes frame_obu = obu(6, filled(frame, 5));
      const Bytes unit = cat({TEMPORAL_DELIMITER, sequence, metadata, tile_list, frame_obu});
      auto payloads = payloaders::Av1Payloader{}.payload(mtu, unit);
      ASSERT_TRUE(payloads) << payloads.error();
      // An OBU without its size field in the source comes out with one.
      const Bytes unsized = cat({TEMPORAL_DELIMITER, obu(6, filled(frame, 6), {}, false)});
      auto unsized_payloads = payloaders::Av1Payloader{}.payload(mtu, unsized);
      ASSERT_TRUE(unsized_payloads) << unsized_payloads.error();

      // One depacketizer takes both units. The second timestamp differs, so a second delimiter is
      // expected at its front.
      Av1Depacketizer d;
      EXPECT_EQ(run_av1(d, *payloads, 3000),
                cat({TEMPORAL_DELIMITER, sequence, metadata, frame_obu}))
          << "frame " << frame << " mtu " << mtu;
      EXPECT_EQ(run_av1(d, *unsized_payloads, 6000),
                cat({TEMPORAL_DELIMITER, obu(6, filled(frame, 6))}))
          << "frame " << frame << " mtu " << mtu;
    }
  }
}

TEST(Av1Depacketizer, ReadsElementCountsAndKeptSizeFields) {
  const Bytes sequence = obu(1, filled(5, 1));
  const Bytes frame = obu(6, filled(9, 2));
  // W = 2: the sequence header behind its length, the frame to the end; both keep their
  // size fields, the delimiter sent along is left out.
  const Bytes packet = cat({{0x20 | 0x08},
                            leb128(TEMPORAL_DELIMITER.size() + sequence.size()),
                            TEMPORAL_DELIMITER,
                            sequence,
                            frame});
  // 0x30 is W = 3: the first two elements have a length in front, the last runs to the end of the
  // packet.
  Bytes w3 = cat({{0x30}, leb128(2), TEMPORAL_DELIMITER, leb128(sequence.size()), sequence, frame});
  Av1Depacketizer d;
  // The delimiter and sequence header share one element here: two OBUs in it are refused.
  EXPECT_EQ(d.depacketize(packet, 1).error(), "OBU size differs from its element");
  auto out = d.depacketize(w3, 2);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, cat({TEMPORAL_DELIMITER, sequence, frame}));
  // The same timestamp again: no second delimiter.
  const Bytes w1 = cat({{0x10}, frame});
  out = d.depacketize(w1, 2);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, frame);
}

TEST(Av1Depacketizer, RefusesBrokenPacketsAndDropsTheOpenElement) {
  // The first byte holds Z (0x80, continues an element) and Y (0x40, its last element goes on in
  // the next packet). Start has Y, middle both, end Z. With W at 0, each element has a length in
  // front.
  const Bytes start = cat({{0x40}, leb128(3), {6 << 3, 1, 2}});  // Y: a frame OBU begins
  const Bytes middle = cat({{0xC0}, leb128(2), {3, 4}});
  const Bytes end = cat({{0x80}, leb128(1), {5}});
  const Bytes whole = cat({{0x00}, leb128(3), {6 << 3, 7, 7}});
  struct Case {
    std::vector<Bytes> before;  // accepted first, same timestamp
    Bytes packet;
    std::uint32_t timestamp;
    std::string error;
  };
  // Examples of the arithmetic: W = 3 with a single element present, an element length of 5 with
  // one byte left, a lone 0x80 that promises another LEB128 byte, and an OBU size of 5 where one
  // payload byte remains. In the last case the end fragment would fit, but its timestamp has moved
  // from 0 to 1.
  const Case cases[] = {
      {{}, {}, 0, "empty payload"},
      {{}, {0x00}, 0, "packet without OBU elements"},
      {{}, {0x10}, 0, "fewer OBU elements than W says"},
      {{}, {0x30, 1, 0x30}, 0, "fewer OBU elements than W says"},
      {{}, {0x00, 0x80}, 0, "OBU element length malformed"},
      {{}, {0x00, 5, 0x30}, 0, "OBU element past the packet"},
      {{}, {0x00, 2, 0x80 | 6 << 3, 0}, 0, "OBU forbidden bit set"},
      {{}, {0x00, 1, 6 << 3 | 0x04}, 0, "OBU extension header missing"},
      {{}, {0x00, 2, 6 << 3 | 0x02, 0x80}, 0, "OBU size field malformed"},
      {{}, {0x00, 3, 6 << 3 | 0x02, 5, 0}, 0, "OBU size differs from its element"},
      {{}, middle, 0, "OBU fragment without its start"},
      {{start}, whole, 0, "OBU fragment unfinished"},
      {{start, middle}, end, 1, "OBU fragment unfinished"},  // a new unit began
  };
  for (const Case& c : cases) {
    Av1Depacketizer d;
    for (const Bytes& b : c.before) ASSERT_TRUE(d.depacketize(b, 0)) << c.error;
    auto out = d.depacketize(c.packet, c.timestamp);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error(), c.error);
    // The open element is gone, so its end is refused and a fresh start, middle, end sequence must
    // work.
    EXPECT_FALSE(d.depacketize(end, 9)) << c.error;
    ASSERT_TRUE(d.depacketize(start, 9)) << c.error;
    ASSERT_TRUE(d.depacketize(middle, 9)) << c.error;
    auto joined = d.depacketize(end, 9);
    ASSERT_TRUE(joined) << c.error;
    // The fragments carried no size field. The joined OBU gets the 0x02 flag and a size of 5, the
    // payload gathered from three packets; the delimiter is not in this last output.
    EXPECT_EQ(*joined, (Bytes{6 << 3 | 0x02, 5, 1, 2, 3, 4, 5})) << c.error;
  }
}

// An OBU put together from fragments may grow to 8 MiB; one byte more drops it.
TEST(Av1Depacketizer, DropsAFragmentedObuOver8MiB) {
  for (std::size_t element : {MAX_FRAGMENTED_UNIT, MAX_FRAGMENTED_UNIT + 1}) {
    // Header byte and payload: the element the payloader sends.
    const Bytes unit = cat({TEMPORAL_DELIMITER, obu(6, filled(element - 1, 3))});
    auto payloads = payloaders::Av1Payloader{}.payload(DEFAULT_MTU, unit);
    ASSERT_TRUE(payloads);
    Av1Depacketizer d;
    std::optional<std::string> failure;
    std::size_t produced = 0;
    for (const auto& p : *payloads) {
      auto out = d.depacketize(p, 90);
      if (!out) {
        // As in the H.264 test, later fragments fail for another reason and must not replace the
        // first error.
        if (!failure) failure = out.error();
        continue;
      }
      produced += out->size();
    }
    if (element == MAX_FRAGMENTED_UNIT) {
      EXPECT_FALSE(failure) << *failure;
      // The source has the delimiter and a size field, and the depacketizer adds both back, so the
      // lengths agree although the limit itself counts just header byte and payload.
      EXPECT_EQ(produced, unit.size());
    } else {
      EXPECT_EQ(failure, "fragmented OBU over 8 MiB");
      // The delimiter is handed out before the OBU is complete, so it remains the sole output when
      // the OBU is dropped.
      EXPECT_EQ(produced, TEMPORAL_DELIMITER.size());
    }
  }
}

}  // namespace
}  // namespace peerlink::proto::depacketizers
