/*
 * Checks the NV12 copy, the temporal delimiter prefix, the picture size limits and the decoders
 * that Nv12Decoder::open gives. The copy tests read from a buffer of counting bytes, so a sample
 * taken from a wrong row or offset shows up as a wrong value. The AV1 stream tests have ffmpeg
 * make their input in a temporary directory, and skip when its encoder is missing. The H.264 test
 * works the other way round: it skips where a render node exists and expects the open to fail
 * elsewhere.
 */
#include "viewer/decode/nv12_decoder.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace zarnu::viewer::decode {
namespace {

namespace fx = test_fixtures;

// Byte i holds i mod 256. The longest case below is 266 bytes, so only its last ten values repeat
// earlier ones.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

TEST(CopyNv12, PacksRowsAndTheChromaPlane) {
  struct Case {
    const char* name;
    std::size_t pitch;
    std::uint32_t luma_rows, width, height;
  };
  // Odd sides have ceil(w/2) pairs and ceil(h/2) chroma rows; an aligned 1088-row buffer
  // for a 1080-row picture puts the chroma plane after 1088 rows.
  const Case cases[] = {
      {"odd", 8, 3, 5, 3}, {"aligned rows", 16, 12, 10, 9}, {"tight", 4, 2, 4, 2}};
  for (const Case& c : cases) {
    const std::size_t chroma_rows = (c.height + 1) / 2;
    const std::size_t pair_bytes = 2 * ((c.width + 1) / 2);
    // The last chroma row ends with its pairs, without padding to the pitch: the odd case is 3·8 +
    // 1·8 + 6 = 38 bytes, not 40.
    const std::size_t length = c.luma_rows * c.pitch + (chroma_rows - 1) * c.pitch + pair_bytes;
    const auto data = counting(length);
    auto picture = copy_nv12(data.data(), length, c.pitch, c.luma_rows, c.width, c.height);
    ASSERT_TRUE(picture) << c.name << ": " << picture.error();
    ASSERT_EQ(picture->y.size(), std::size_t{c.width} * c.height) << c.name;
    ASSERT_EQ(picture->uv.size(), chroma_rows * pair_bytes) << c.name;
    for (std::size_t r = 0; r < c.height; ++r)
      for (std::size_t x = 0; x < c.width; ++x)
        ASSERT_EQ(picture->y[r * c.width + x], data[r * c.pitch + x]) << c.name;
    // Chroma starts after luma_rows, not after height: at byte 12·16 = 192 in the aligned case,
    // where 9·16 = 144 would still be luma padding.
    for (std::size_t r = 0; r < chroma_rows; ++r)
      for (std::size_t x = 0; x < pair_bytes; ++x)
        ASSERT_EQ(picture->uv[r * pair_bytes + x], data[(c.luma_rows + r) * c.pitch + x]) << c.name;
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
  }
}

TEST(CopyNv12, RefusesShortAndEmptyBuffers) {
  const auto data = counting(64);
  struct Case {
    std::size_t length, pitch;
    std::uint32_t luma_rows, width, height;
    std::string error;
  };
  // Each case breaks one condition: length, pitch below the row, luma rows below the height, an
  // empty side. In the last, 8 rows of 2^62 bytes make 2^65, which wraps to 0 in a 64-bit size and
  // so needs an error of its own.
  const Case cases[] = {
      // 4×4 at pitch 4 needs 4·4 + 1·4 + 4 = 24 bytes.
      {23, 4, 4, 4, 4, "NV12 buffer of 23 bytes is short for 4×4 at stride 4"},
      {64, 3, 4, 4, 4, "NV12 buffer of 64 bytes is short for 4×4 at stride 3"},
      {64, 4, 3, 4, 4, "NV12 buffer of 64 bytes is short for 4×4 at stride 4"},
      {64, 4, 4, 0, 4, "empty NV12 picture"},
      {64, 4, 4, 4, 0, "empty NV12 picture"},
      {64, std::size_t{1} << 62, 8, 4, 4, "NV12 size overflows"},
  };
  for (const Case& c : cases) {
    auto picture = copy_nv12(data.data(), c.length, c.pitch, c.luma_rows, c.width, c.height);
    ASSERT_FALSE(picture) << c.error;
    EXPECT_EQ(picture.error(), c.error);
  }
  // Exactly 24 bytes pass, one more than the first refused case.
  EXPECT_TRUE(copy_nv12(data.data(), 24, 4, 4, 4, 4));
}

TEST(TemporalDelimiter, PutInFrontOnlyWhenMissing) {
  // 0x12 is an OBU header of type 2 with a size field, and 0x00 its empty payload; 0x0a is type 1,
  // a sequence header.
  const std::vector<std::uint8_t> delimited{0x12, 0x00, 0x0a, 0x01, 0x00};
  EXPECT_EQ(with_temporal_delimiter(delimited), delimited);
  const std::vector<std::uint8_t> bare{0x0a, 0x01, 0x00};
  EXPECT_EQ(with_temporal_delimiter(bare),
            (std::vector<std::uint8_t>{0x12, 0x00, 0x0a, 0x01, 0x00}));
  EXPECT_EQ(with_temporal_delimiter({}), (std::vector<std::uint8_t>{0x12, 0x00}));
}

TEST(PictureLimits, SideAndArea) {
  EXPECT_TRUE(picture_size_allowed(8192, 4352));
  EXPECT_TRUE(picture_size_allowed(4352, 8192));
  // The side limit holds even for a tiny area; the last case has both sides within 8192 and fails
  // on area alone.
  EXPECT_FALSE(picture_size_allowed(8193, 16));
  EXPECT_FALSE(picture_size_allowed(16, 8193));
  EXPECT_FALSE(picture_size_allowed(8192, 4353));
}

// dav1d's pictures, packed to NV12, are libaom's own decode of the stream byte for byte; the
// units come without their temporal delimiters, as the RTP depacketizer hands them over.
TEST(Dav1dDecoder, DecodesAnOddSizedStreamAsFfmpegDoes) {
  fx::TempDir dir;
  auto fixture = fx::make_av1(dir, 65, 49, 6);
  if (!fixture) GTEST_SKIP() << "ffmpeg without libaom-av1";
  // The size given to open differs from the stream's on purpose of the checks below: pictures must
  // come out at 65×49.
  auto decoder = Nv12Decoder::open(Codec::Av1, 1920, 1080);
  ASSERT_TRUE(decoder) << decoder.error();
  std::vector<std::uint8_t> decoded;
  int pictures = 0;
  std::int64_t time = 0;
  for (const auto& unit : fx::av1_temporal_units(fixture->stream, false)) {
    auto out = (*decoder)->decode(unit, time += 333'333);
    ASSERT_TRUE(out) << out.error();
    for (const Nv12Picture& p : *out) {
      EXPECT_EQ(p.width, 65u);
      EXPECT_EQ(p.height, 49u);
      decoded.insert(decoded.end(), p.y.begin(), p.y.end());
      decoded.insert(decoded.end(), p.uv.begin(), p.uv.end());
      ++pictures;
    }
  }
  // Nothing drains the decoder after the loop, so all six pictures must have come out of the
  // decode calls themselves.
  EXPECT_EQ(pictures, 6);
  EXPECT_EQ(decoded, fixture->decoded);
  EXPECT_FALSE((*decoder)->on_gpu());
  (*decoder)->close();
  EXPECT_FALSE((*decoder)->decode(fx::Bytes{0x12, 0x00}, 0));
}

TEST(Dav1dDecoder, RefusesAPictureWiderThanTheLimit) {
  fx::TempDir dir;
  // 8200 is just over the 8192 side limit, while 16 rows keep the area far below its own.
  auto fixture = fx::make_av1(dir, 8200, 16, 1);
  if (!fixture) GTEST_SKIP() << "ffmpeg without libaom-av1";
  auto decoder = Nv12Decoder::open(Codec::Av1, 1920, 1080);
  ASSERT_TRUE(decoder) << decoder.error();
  auto out = (*decoder)->decode(fixture->stream, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "AV1 picture of 8200×16 is too large");
}

TEST(Dav1dDecoder, GarbageIsAnError) {
  auto decoder = Nv12Decoder::open(Codec::Av1, 1920, 1080);
  ASSERT_TRUE(decoder) << decoder.error();
  // A sequence header OBU whose payload is cut short.
  auto out = (*decoder)->decode(fx::Bytes{0x0a, 0x0b, 0x00, 0x00, 0x00}, 0);
  // The header announces 0x0b = 11 bytes and three follow. Either no picture or an error naming a
  // dav1d_ call is accepted.
  if (out)
    EXPECT_TRUE(out->empty());
  else
    EXPECT_NE(out.error().find("dav1d_"), std::string::npos) << out.error();
}

// No render node decodes H.264 on a machine without a GPU: the open fails cleanly.
TEST(VaapiDecoder, FailsOverWithoutARenderNode) {
  // With the error code, a missing /dev/dri gives an empty loop instead of an exception.
  std::error_code ec;
  bool nodes = false;
  for (const auto& e : fx::fs::directory_iterator("/dev/dri", ec))
    nodes = nodes || e.path().filename().string().starts_with("renderD");
  if (nodes) GTEST_SKIP() << "this machine has a render node";
  auto decoder = Nv12Decoder::open(Codec::H264, 1920, 1080);
  ASSERT_FALSE(decoder);
  EXPECT_EQ(decoder.error(), "no H.264 decoder on this PC");
  EXPECT_FALSE(h264_available());
}

}  // namespace
}  // namespace zarnu::viewer::decode
