/*
 * Checks the AV1 header parser and its bit reader against temporal units built bit by bit, plus
 * one taken from an encoder. sequence_header and frame_header lay down their fields with
 * BitWriter, obu puts a type and size in front of each payload, and unit joins temporal delimiter,
 * sequence header and frame. The layout of a frame header depends on flags in the sequence header,
 * so both must be built from the same Seq. The tests compare the two sizes found in a whole unit,
 * or what read_sequence_header makes of a bare payload.
 */
#include "viewer/media/av1_header.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarnu::viewer::media::av1_header_tests {

using Bytes = std::vector<std::uint8_t>;

// Appends values most significant bit first. bits_ counts the bits written so far and gives the
// place of the next one in the last byte; the unused bits there stay zero.
class BitWriter {
 public:
  // Takes the low n bits of value, so n must be wide enough for it. A new byte starts whenever
  // bits_ is a multiple of 8: put(5, 3) on an empty writer leaves 0xA0.
  void put(std::uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
      ++bits_;
    }
  }
  // trailing_bits(): a one, then zeros to the byte.
  Bytes finish() {
    put(1, 1);
    return bytes_;
  }
  // Leaves out the closing one bit, so that a header can stop in the middle of its syntax.
  Bytes cut() const { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t bits_ = 0;
};

// 0x02 in the header byte says that a size follows. The size is LEB128: seven bits a byte, low
// group first, 0x80 on each byte but the last, so 200 becomes 0xC8 0x01. The loop tests at its end
// because an empty payload still needs its one size byte.
Bytes obu(std::uint8_t type, const Bytes& payload) {
  Bytes out{static_cast<std::uint8_t>(type << 3 | 0x02)};
  std::uint64_t size = payload.size();
  do {
    std::uint8_t byte = size & 0x7F;
    size >>= 7;
    if (size) byte |= 0x80;
    out.push_back(byte);
  } while (size);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes TD{0x12, 0x00};

// Choices for one sequence header. decoder_model needs timing too: its flag is written inside the
// timing block, while the operating point fields further down depend on decoder_model alone. Each
// maximum side must fit its bit width once reduced by one.
struct Seq {
  bool reduced = false;
  bool timing = false;
  bool equal_interval = false;
  bool decoder_model = false;
  bool initial_display = false;
  unsigned level = 8;  // seq_level_idx of the one operating point
  unsigned width_bits = 11;
  unsigned height_bits = 11;
  std::uint32_t max_width = 1920;
  std::uint32_t max_height = 1080;
  bool frame_ids = false;
  bool order_hint = true;
  unsigned order_hint_bits = 7;
  bool choose_screen = true;
  bool cut_after_sizes = false;
};

Bytes sequence_header(const Seq& s) {
  BitWriter w;
  w.put(0, 3);  // seq_profile
  w.put(0, 1);  // still_picture
  w.put(s.reduced, 1);
  if (s.reduced) {
    w.put(s.level, 5);
  } else {
    w.put(s.timing, 1);
    if (s.timing) {
      w.put(1001, 32);
      w.put(60000, 32);
      w.put(s.equal_interval, 1);
      // Two zeros, a one, then the two value bits 01: 3 + 1 = 4.
      if (s.equal_interval) w.put(0b00101, 5);  // uvlc 4
      w.put(s.decoder_model, 1);
      if (s.decoder_model) {
        // Makes the delays 10 bits long, the width of the two values written for the operating
        // point below.
        w.put(9, 5);  // buffer_delay_length_minus_1
        w.put(90000, 32);
        w.put(4, 5);
        w.put(4, 5);  // frame_presentation_time_length_minus_1
      }
    }
    w.put(s.initial_display, 1);
    w.put(0, 5);  // operating_points_cnt_minus_1
    w.put(0, 12);
    w.put(s.level, 5);
    // The tier bit exists for levels above 7. Writing it for level 5 would shift the fields after
    // it by one bit.
    if (s.level > 7) w.put(1, 1);  // seq_tier
    if (s.decoder_model) {
      w.put(1, 1);
      w.put(123, 10);
      w.put(456, 10);
      w.put(0, 1);
    }
    if (s.initial_display) {
      w.put(1, 1);
      w.put(3, 4);
    }
  }
  // Bit widths and sides are both stored minus one: 11 bits as 10, 1920 as 1919.
  w.put(s.width_bits - 1, 4);
  w.put(s.height_bits - 1, 4);
  w.put(s.max_width - 1, s.width_bits);
  w.put(s.max_height - 1, s.height_bits);
  // With the default fields 60 bits are written by now, so the eighth byte ends in four zero bits
  // of padding and little can be read past the sizes.
  if (s.cut_after_sizes) return w.cut();
  if (!s.reduced) {
    w.put(s.frame_ids, 1);
    if (s.frame_ids) {
      w.put(5, 4);  // delta_frame_id_length_minus_2
      // 5 + 2 for the delta and 2 + 1 on top of it make 10, the width frame_header uses for its
      // frame id.
      w.put(2, 3);  // additional_frame_id_length_minus_1: frame ids of 10 bits
    }
  }
  w.put(0, 3);
  if (!s.reduced) {
    w.put(0, 4);
    w.put(s.order_hint, 1);
    if (s.order_hint) w.put(0, 2);
    w.put(s.choose_screen, 1);
    if (!s.choose_screen) w.put(1, 1);  // forced on
    // Present on both paths, since the screen content tools are either chosen per frame or forced
    // on.
    w.put(1, 1);                        // seq_choose_integer_mv
    if (s.order_hint) w.put(s.order_hint_bits - 1, 3);
  }
  w.put(0, 8);  // the rest of the header, not read
  return w.finish();
}

constexpr unsigned KEY = 0, INTER = 1, INTRA_ONLY = 2;

// Choices for one frame header. width and height count when override_size is set; they must then
// be at least 1 and fit the bit widths of the sequence.
struct Frame {
  bool show_existing = false;
  unsigned type = KEY;
  bool show = true;
  bool error_resilient = false;  // read unless a shown key frame
  bool override_size = false;
  std::uint32_t width = 0, height = 0;
  bool cut_before_override = false;
};

// Writes the fields up to the frame size, then filler. s.reduced is not consulted: a reduced still
// picture takes its size from the sequence header, so these bits do not change the result expected
// for it.
Bytes frame_header(const Seq& s, const Frame& f) {
  BitWriter w;
  w.put(f.show_existing, 1);
  if (f.show_existing) {
    w.put(2, 3);
    return w.finish();
  }
  w.put(f.type, 2);
  w.put(f.show, 1);
  if (!f.show) w.put(1, 1);  // showable_frame
  // A shown key frame is error resilient by definition, so the flag is absent from its header.
  if (!(f.type == KEY && f.show)) w.put(f.error_resilient, 1);
  w.put(0, 1);                       // disable_cdf_update
  if (s.choose_screen) w.put(1, 1);  // allow_screen_content_tools
  // Needed whether or not the bit above was written, because the screen content tools are on
  // either way and the sequence leaves integer motion vectors to the frame.
  w.put(0, 1);                       // force_integer_mv (choose)
  if (s.frame_ids) w.put(0x155, 10);
  // With the default sequence seven bits are written here, so one zero of padding stands in the
  // flag's place. The table expects no size for this, not the sequence's.
  if (f.cut_before_override) return w.cut();
  w.put(f.override_size, 1);
  if (s.order_hint) w.put(3, s.order_hint_bits);
  const bool intra = f.type == KEY || f.type == INTRA_ONLY;
  // primary_ref_frame, which intra and error resilient frames leave out.
  if (!intra && !f.error_resilient) w.put(0, 3);
  if (!(f.type == KEY && f.show)) {
    w.put(0x0F, 8);  // refresh_frame_flags
    // The eight reference order hints lie between the refresh mask and the size. An intra-only
    // frame carries them because its mask is not 0xFF.
    if (f.error_resilient && s.order_hint)
      for (int i = 0; i < 8; ++i) w.put(i, s.order_hint_bits);
  }
  if (f.override_size) {
    w.put(f.width - 1, s.width_bits);
    w.put(f.height - 1, s.height_bits);
  }
  w.put(0xAA, 8);
  return w.finish();
}

// The same header bits can go out as a whole frame OBU, type 6, or as a frame header OBU, type 3.
Bytes unit(const Seq& s, const Frame& f, std::uint8_t frame_type = 6) {
  return cat({TD, obu(1, sequence_header(s)), obu(frame_type, frame_header(s, f))});
}

using Size = std::optional<PictureSize>;
const Size HD = PictureSize{1920, 1080};

TEST(Av1Header, ReadsARealKeyFrameTemporalUnit) {
  // libaom's first temporal unit of a 1921 × 1081 stream, its frame OBU cut to 24 bytes.
  const Bytes sequence{0x00, 0x00, 0x00, 0x42, 0xAB, 0xC0, 0x43, 0x87, 0x2B, 0xE4, 0x01};
  const Bytes frame{0x14, 0x00, 0xA0, 0xF8, 0x10, 0x0B, 0xD4, 0xE6, 0x73, 0xCD, 0xC9, 0xD9,
                    0xE2, 0xA5, 0xDE, 0x8C, 0xB3, 0x52, 0x2D, 0xC2, 0x97, 0x75, 0x32, 0x11};
  const Bytes tu = cat({TD, obu(1, sequence), obu(6, frame)});
  const SequenceHeader h = read_sequence_header(sequence);
  EXPECT_EQ(h.read, SequenceHeaderRead::Complete);
  EXPECT_EQ(h.max_frame_width, 1921u);
  EXPECT_EQ(h.max_frame_height, 1081u);
  EXPECT_EQ(h.frame_width_bits, 11u);
  EXPECT_TRUE(h.enable_order_hint);
  EXPECT_EQ(h.order_hint_bits, 7u);
  EXPECT_EQ(h.force_screen_content_tools, SELECT_SCREEN_CONTENT_TOOLS);
  EXPECT_EQ(av1_sequence_size(tu), (PictureSize{1921, 1081}));
  EXPECT_EQ(av1_frame_size(tu), (PictureSize{1921, 1081}));
  // Its second unit is an inter frame: no size.
  const Bytes inter{0x32, 0x01, 0xE0, 0x40, 0x00, 0x00, 0x00, 0x03, 0x48, 0x00};
  EXPECT_EQ(av1_frame_size(cat({TD, obu(1, sequence), obu(6, inter)})), std::nullopt);
}

TEST(Av1Header, SizesOfTheSequenceAndTheFrame) {
  const Seq plain;
  Seq reduced;
  reduced.reduced = true;
  reduced.max_width = 640;
  reduced.max_height = 360;
  Seq timing;
  timing.timing = true;
  timing.equal_interval = true;
  timing.initial_display = true;
  Seq model = timing;
  model.decoder_model = true;
  // With a decoder model and uneven intervals, AV1 puts a presentation time into the header of a
  // shown frame, ahead of the override flag. The table expects the sequence size alone here.
  model.equal_interval = false;
  Seq cut;
  cut.cut_after_sizes = true;
  Seq ids;
  ids.frame_ids = true;
  ids.choose_screen = false;
  Seq low_level;
  low_level.level = 5;
  Seq no_hint;
  no_hint.order_hint = false;

  const Frame key;
  const Frame key_720{.override_size = true, .width = 1280, .height = 720};
  const Frame intra_only{.type = INTRA_ONLY,
                         .show = false,
                         .error_resilient = true,
                         .override_size = true,
                         .width = 800,
                         .height = 600};
  const Frame inter{.type = INTER};
  const Frame existing{.show_existing = true};
  const Frame cut_frame{.cut_before_override = true};

  struct Case {
    const char* name;
    Bytes tu;
    Size sequence;
    Size frame;
  };
  // Each unit has two expected sizes, since the sequence's can be known while the frame's is not.
  // In two cases a good unit follows a bad OBU and still yields nothing: with no size, or one
  // running past eight bytes, the start of the next OBU is unknown. The OBU past the end declares
  // 9 bytes and has one.
  const Case cases[] = {
      {"shown key frame", unit(plain, key), HD, HD},
      {"in a frame header OBU", unit(plain, key, 3), HD, HD},
      {"frame size override", unit(plain, key_720), HD, PictureSize{1280, 720}},
      {"intra-only frame with ref order hints", unit(plain, intra_only), HD, PictureSize{800, 600}},
      {"intra-only without order hints", unit(no_hint, intra_only), HD, PictureSize{800, 600}},
      {"inter frame", unit(plain, inter), HD, std::nullopt},
      {"show_existing_frame", unit(plain, existing), HD, std::nullopt},
      {"reduced still picture header", unit(reduced, key), PictureSize{640, 360},
       PictureSize{640, 360}},
      {"timing info and initial display delay", unit(timing, key_720), HD, PictureSize{1280, 720}},
      {"decoder model info", unit(model, key), HD, std::nullopt},
      {"header cut after the sizes", unit(cut, key), HD, std::nullopt},
      {"frame ids, screen content forced", unit(ids, key_720), HD, PictureSize{1280, 720}},
      {"level 5: no tier bit", unit(low_level, key_720), HD, PictureSize{1280, 720}},
      {"frame header cut before the override flag", unit(plain, cut_frame), HD, std::nullopt},
      {"no frame header", cat({TD, obu(1, sequence_header(plain))}), HD, std::nullopt},
      {"no sequence header", cat({TD, obu(6, frame_header(plain, key))}), std::nullopt,
       std::nullopt},
      {"an OBU without size field first", cat({Bytes{0x10}, unit(plain, key)}), std::nullopt,
       std::nullopt},
      {"a size needing a ninth byte",
       cat({Bytes{0x2A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, unit(plain, key)}),
       std::nullopt, std::nullopt},
      {"an OBU past the end", Bytes{0x0A, 0x09, 0x00}, std::nullopt, std::nullopt},
      {"an empty sequence header", cat({TD, obu(1, {}), obu(6, frame_header(plain, key))}),
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(av1_sequence_size(c.tu), c.sequence) << c.name;
    EXPECT_EQ(av1_frame_size(c.tu), c.frame) << c.name;
  }
}

TEST(Av1Header, SequenceHeaderReadsAsFarAsItCan) {
  Seq cut;
  cut.cut_after_sizes = true;
  EXPECT_EQ(read_sequence_header(sequence_header(cut)).read, SequenceHeaderRead::SizesOnly);
  Seq ids;
  ids.frame_ids = true;
  const SequenceHeader h = read_sequence_header(sequence_header(ids));
  EXPECT_EQ(h.read, SequenceHeaderRead::Complete);
  EXPECT_EQ(h.frame_id_length, 10u);
  // Sixteen bits end among the operating point fields, ahead of the sizes, so this is Failed and
  // not SizesOnly.
  EXPECT_EQ(read_sequence_header(Bytes{0x00, 0x00}).read, SequenceHeaderRead::Failed);
  // Timing info needs 9 bytes.
  EXPECT_EQ(read_sequence_header(Bytes{0x04, 0, 0, 0, 0, 0, 0, 0}).read,
            SequenceHeaderRead::Failed);
}

TEST(BitReader, ReadsMostSignificantBitFirst) {
  // These 56 bits are used up by reads of 3, 13, 8 and 32. The read after them must fail and leave
  // the position where it was.
  const Bytes data{0b1010'0000, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x08};
  BitReader r(data);
  EXPECT_EQ(r.read_bits(0), 0u);
  EXPECT_EQ(r.read_bits(3), 0b101u);
  EXPECT_EQ(r.read_bits(13), 0b0'0000'1111'1111u);
  EXPECT_EQ(r.read_bits(8), 1u);
  EXPECT_EQ(r.read_bits(32), 8u);
  EXPECT_EQ(r.read_bits(1), std::nullopt);
  EXPECT_EQ(r.position(), 56u) << "stopped where the data ended";
  // uvlc: 31 zeros and a one are fine; 32 zeros are not.
  Bytes zeros31(4, 0);
  zeros31[3] = 0x01;
  zeros31.insert(zeros31.end(), {0xFF, 0xFF, 0xFF, 0xFE});
  // 31 zeros, the one and 31 value bits make 63, so one bit of the 64 stays unread.
  BitReader u(zeros31);
  EXPECT_TRUE(u.skip_uvlc());
  EXPECT_EQ(u.position(), 63u);
  const Bytes zeros32{0, 0, 0, 0, 0xFF};
  BitReader v(zeros32);
  EXPECT_FALSE(v.skip_uvlc());
}

}  // namespace zarnu::viewer::media::av1_header_tests
