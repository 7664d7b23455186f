/*
 * Checks that picture sizes are read from H.264 and AV1 headers and that frames above the size
 * limit are refused with the right message. GolombWriter builds the header bits; for H.264 they
 * become NAL units with emulation prevention, joined by annexb, and for AV1 they are wrapped by
 * obu and joined into a temporal unit. The reading functions are tested first, then the bare
 * limit, then check_picture_size on whole frames, whose second argument is false for H.264 and
 * true for AV1.
 */
#include "viewer/media/picture_size.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarnu::viewer::media::picture_size_tests {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits at a time. A digit left over at the end is dropped, and std::stoi throws where
// a pair does not start with a hex digit.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Collects header bits most significant first. raw and nal both append the closing one bit to the
// stored bits, so a writer is finished by a single call to one of them.
class GolombWriter {
 public:
  void u(std::uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
      ++bits_;
    }
  }
  // Exp-Golomb code: value + 1 in binary, preceded by one zero fewer than it has digits. 0 becomes
  // a single 1; 119 becomes 120, seven digits, so six zeros and 1111000.
  void ue(std::uint64_t value) {
    const std::uint64_t v = value + 1;
    unsigned len = 0;
    while ((v >> len) > 1) ++len;
    u(0, len);
    u(v, len + 1);
  }
  // trailing bits, nothing more (AV1 has no emulation prevention).
  Bytes raw() {
    u(1, 1);
    return bytes_;
  }
  // trailing bits, then emulation prevention as the NAL unit carries it.
  Bytes nal(std::uint8_t header) {
    u(1, 1);
    Bytes out{header};
    int zeros = 0;
    for (std::uint8_t b : bytes_) {
      // After two zero bytes, a byte of 3 or less would look like a start code or an escape, so a
      // 3 goes in between: 00 00 01 becomes 00 00 03 01. The count restarts there because the
      // inserted byte breaks the run of zeros.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

 private:
  Bytes bytes_;
  std::size_t bits_ = 0;
};

// A baseline SPS of the given macroblocks, frames only, with a crop.
Bytes baseline_sps(std::uint64_t width_mbs, std::uint64_t height_mbs, std::uint64_t crop_right = 0,
                   std::uint64_t crop_bottom = 0) {
  // Profile 66 carries no chroma format fields, which means 4:2:0, so one crop unit is two pixels.
  // The macroblock counts must be at least 1, as they are stored minus one.
  GolombWriter w;
  w.u(66, 8);
  w.u(0xC0, 8);
  w.u(40, 8);
  w.ue(0);  // seq_parameter_set_id
  w.ue(0);  // log2_max_frame_num_minus4
  // Type 2 has no fields of its own, so the reference frame count comes next.
  w.ue(2);  // pic_order_cnt_type
  w.ue(1);  // max_num_ref_frames
  w.u(0, 1);
  w.ue(width_mbs - 1);
  w.ue(height_mbs - 1);
  w.u(1, 1);  // frame_mbs_only_flag
  w.u(1, 1);  // direct_8x8_inference_flag
  const bool crop = crop_right || crop_bottom;
  w.u(crop, 1);
  // The order is left, right, top, bottom; left and top stay zero.
  if (crop) {
    w.ue(0);
    w.ue(crop_right);
    w.ue(0);
    w.ue(crop_bottom);
  }
  w.u(0, 1);  // vui_parameters_present_flag
  return w.nal(0x67);
}

// Puts a four-byte start code in front of each NAL unit.
Bytes annexb(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

const Bytes PPS{0x68, 0xCE, 0x38, 0x80};
const Bytes IDR{0x65, 0x88, 0x84, 0x00, 0x10};

TEST(H264Sps, ReadsTheSizesOfRealSpss) {
  struct Case {
    const char* name;
    const char* hex;  // x264's SPS, emulation prevention bytes in place
    // The first size is the picture after cropping, the second the coded size in whole
    // macroblocks: 1080 lines are coded as 68 rows of 16, which is 1088.
    H264SpsSize size;
  };
  const Case cases[] = {
      {"high 1920x1080",
       "67640028acd940780227e5c044000003000400000300f03c60c65800",
       {{1920, 1080}, {1920, 1088}}},
      {"baseline 1280x720",
       "6742c01fd9005005bb0110000003001000000303c0f183248000",
       {{1280, 720}, {1280, 720}}},
      {"high 4:4:4 640x480",
       "67f4001e919b281407b60220000003002000000781e2c5b2c000",
       {{640, 480}, {640, 480}}},
  };
  for (const Case& c : cases) {
    const Bytes sps = from_hex(c.hex);
    EXPECT_EQ(read_h264_sps(sps), c.size) << c.name;
    EXPECT_EQ(h264_sps_size(annexb({sps, PPS, IDR})), c.size) << c.name;
  }
  // 68 rows give 1088 lines, and a bottom crop of 4 units takes off 8, leaving 1080.
  EXPECT_EQ(read_h264_sps(baseline_sps(120, 68, 0, 4)), (H264SpsSize{{1920, 1080}, {1920, 1088}}));
  EXPECT_EQ(h264_sps_size(annexb({PPS, IDR})), std::nullopt);
  EXPECT_EQ(read_h264_sps(PPS), std::nullopt);
  const Bytes cut = from_hex("6742c01fd90050");
  EXPECT_EQ(read_h264_sps(cut), std::nullopt);
  // A crop that takes the whole picture.
  EXPECT_EQ(read_h264_sps(baseline_sps(2, 2, 16, 0)), std::nullopt);
}

TEST(PictureSize, LimitsSidesAndArea) {
  struct Case {
    PictureSize size;
    bool allowed;
  };
  // Sides and area are limited separately. 8192x4368 has both sides within 8192 but is one
  // macroblock row above the largest area allowed here, while 8193x16 is tiny and fails on its
  // width. Swapping the sides makes no difference, and a zero side is refused.
  const Case cases[] = {
      {{1920, 1080}, true}, {{8192, 4352}, true}, {{4352, 8192}, true}, {{8192, 4368}, false},
      {{8193, 16}, false},  {{16, 8193}, false},  {{0, 1080}, false},   {{1, 1}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(picture_size_allowed(c.size), c.allowed) << c.size.width << "x" << c.size.height;
}

TEST(CheckPictureSize, RefusesAnH264FrameWhoseSpsIsTooLarge) {
  struct Case {
    const char* name;
    Bytes unit;
    std::optional<std::string> error;
  };
  // The sizes are macroblocks times 16: 512 x 272 is exactly 8192x4352, while 513 columns give
  // 8208 and 273 rows 4368. A frame without an SPS passes, since it states no size, but an SPS
  // that is there and cannot be read is refused. With two of them, a good first one does not
  // excuse the second.
  const Case cases[] = {
      {"8192 x 4352", annexb({baseline_sps(512, 272), PPS, IDR}), std::nullopt},
      {"no SPS", annexb({IDR}), std::nullopt},
      {"one macroblock too wide", annexb({baseline_sps(513, 68), PPS, IDR}),
       "picture size 8208x1088 above the limit"},
      {"too much area", annexb({baseline_sps(512, 273), PPS, IDR}),
       "picture size 8192x4368 above the limit"},
      // The decoder allocates the coded size, whatever the crop says.
      {"cropped small, coded large", annexb({baseline_sps(1024, 16, 4000, 0), PPS, IDR}),
       "picture size 16384x256 above the limit"},
      {"the second SPS", annexb({baseline_sps(120, 68), baseline_sps(600, 68), PPS, IDR}),
       "picture size 9600x1088 above the limit"},
      {"an SPS cut short", annexb({from_hex("6742c01fd90050"), PPS, IDR}), "SPS unreadable"},
  };
  for (const Case& c : cases) {
    const auto verdict = check_picture_size(c.unit, false);
    if (!c.error) {
      // GoogleTest evaluates the streamed message when the check fails, so error() is not called
      // on a verdict that holds no error.
      EXPECT_TRUE(verdict) << c.name << ": " << verdict.error();
    } else {
      // ASSERT leaves the test at once, so error() below is not reached on an accepted unit.
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error(), *c.error) << c.name;
    }
  }
}

// The size is one byte, so the payload must stay under 128 bytes; from there on the top bit would
// announce another size byte.
Bytes obu(std::uint8_t type, const Bytes& payload) {
  Bytes out{static_cast<std::uint8_t>(type << 3 | 0x02), static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A reduced still picture sequence header of 14-bit sides.
Bytes still_header(std::uint32_t width, std::uint32_t height) {
  GolombWriter w;
  w.u(0, 3);
  w.u(1, 1);
  w.u(1, 1);  // reduced_still_picture_header
  w.u(8, 5);
  // 13 stands for 14 bits, enough for sides up to 16384, so sizes above the limit can still be
  // written.
  w.u(13, 4);
  w.u(13, 4);
  w.u(width - 1, 14);
  w.u(height - 1, 14);
  w.u(0, 3);
  return w.raw();
}

// A full sequence header (order hints, chosen tools) of 14-bit sides, for frame size overrides.
Bytes full_header(std::uint32_t width, std::uint32_t height) {
  GolombWriter w;
  w.u(0, 5);  // profile, still_picture, reduced
  w.u(0, 1);  // timing_info_present_flag
  w.u(0, 1);  // initial_display_delay_present_flag
  w.u(0, 5);  // one operating point
  w.u(0, 12);
  w.u(8, 5);
  w.u(0, 1);  // seq_tier
  w.u(13, 4);
  w.u(13, 4);
  w.u(width - 1, 14);
  w.u(height - 1, 14);
  w.u(0, 1);  // frame_id_numbers_present_flag
  w.u(0, 7);
  // With order hints off, neither the two tool flags that depend on them nor a hint width follows,
  // and key_frame writes no hint.
  w.u(0, 1);  // enable_order_hint
  w.u(1, 1);  // seq_choose_screen_content_tools
  w.u(1, 1);  // seq_choose_integer_mv
  return w.raw();
}

// A shown key frame overriding the size.
Bytes key_frame(std::uint32_t width, std::uint32_t height) {
  GolombWriter w;
  w.u(0b0001, 4);  // show_existing_frame, frame_type KEY, show_frame
  w.u(0, 1);       // disable_cdf_update
  // With the tools off there is no force_integer_mv bit, so the override flag comes next. The
  // sides below use 14 bits and thus need a sequence from full_header.
  w.u(0, 1);       // allow_screen_content_tools
  w.u(1, 1);       // frame_size_override_flag
  w.u(width - 1, 14);
  w.u(height - 1, 14);
  return w.raw();
}

TEST(CheckPictureSize, RefusesAnAv1FrameWhoseHeadersAreTooLarge) {
  const Bytes td{0x12, 0x00};
  auto tu = [&](const Bytes& sequence, const Bytes& frame) {
    Bytes out = td;
    const Bytes s = obu(1, sequence);
    out.insert(out.end(), s.begin(), s.end());
    const Bytes f = obu(6, frame);
    out.insert(out.end(), f.begin(), f.end());
    return out;
  };
  const Bytes frame{0x10, 0x00};
  struct Case {
    const char* name;
    Bytes unit;
    std::optional<std::string> error;
  };
  // The frame's own size is checked as well: 8200 is refused although its sequence says 1920. The
  // unreadable header is one byte that ends before the sizes. A unit without a sequence header
  // passes, like an H.264 frame without an SPS.
  const Case cases[] = {
      {"8192 x 4352", tu(still_header(8192, 4352), frame), std::nullopt},
      {"no sequence header", obu(6, frame), std::nullopt},
      {"8193 wide", tu(still_header(8193, 1080), frame), "picture size 8193x1080 above the limit"},
      {"16384 x 2048", tu(still_header(16384, 2048), frame),
       "picture size 16384x2048 above the limit"},
      {"unreadable", tu(Bytes{0x18}, frame), "AV1 sequence header unreadable"},
      {"a frame larger than its sequence", tu(full_header(1920, 1080), key_frame(8200, 1080)),
       "picture size 8200x1080 above the limit"},
      {"a frame within the limits", tu(full_header(8192, 4352), key_frame(1280, 720)),
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto verdict = check_picture_size(c.unit, true);
    if (!c.error) {
      EXPECT_TRUE(verdict) << c.name << ": " << verdict.error();
    } else {
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error(), *c.error) << c.name;
    }
  }
  EXPECT_EQ(av1_frame_size(tu(full_header(8192, 4352), key_frame(1280, 720))),
            (PictureSize{1280, 720}));
}

}  // namespace zarnu::viewer::media::picture_size_tests
