/*
 * Exercises the way of a picture from raw bytes to the screen: its type is found from the content,
 * its size limited, then it is decoded and shrunk into a box, turned into a preview, a PNG or an
 * avatar, or kept in the image cache. The helpers build their inputs in memory with known pixels,
 * so results can be compared exactly or within a stated tolerance. Files on disk are used only
 * through the PictureFile fixture, which makes and removes its own directory. The cache tests need
 * no real images, since the cache counts bytes and keeps an order.
 */
#include "attachments/attachments.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/image_cache.hpp"

namespace zarnu::attachments {
namespace {

namespace fs = std::filesystem;
namespace image = platform::image;
using Bytes = std::vector<std::uint8_t>;

// The width is widened to size_t before multiplying, so a large picture does not overflow 32 bits.
Picture solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  Picture p{w, h, {}};
  p.rgba.reserve(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
    p.rgba.insert(p.rgba.end(), px.begin(), px.end());
  return p;
}

// Pixels lie row by row, 4 bytes each, without padding. Nothing checks the position: x must be
// below the width and y below the height.
std::array<std::uint8_t, 4> pixel(const Picture& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* s = p.rgba.data() + (std::size_t{y} * p.width + x) * 4;
  return {s[0], s[1], s[2], s[3]};
}

// An encoding failure is recorded but does not stop the test; the caller goes on with empty bytes.
Bytes png(const Picture& p) {
  auto bytes = image::encode(p, image::Format::Png);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// Enough to be recognised as a PNG but not to be decoded. Tests lengthen it with zeros to reach a
// size limit or to get a picture that fails only in the decoder.
const Bytes PNG_SIG = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

TEST(Attachments, OutwardOrder) {
  using V = std::vector<std::size_t>;
  struct Case {
    std::size_t n;
    float x;
    V order;
  };
  // The index nearest to x comes first, then its neighbours alternately, the right one before the
  // left. Once one side runs out, the rest of the other follows: 6 items at 0.2 start at 1, then 2
  // and 0, then 3, 4, 5. An x outside 0 to 1 is held at the nearer end.
  const Case cases[] = {
      {5, 0.5f, {2, 3, 1, 4, 0}},
      {5, 0.0f, {0, 1, 2, 3, 4}},
      {5, 1.0f, {4, 3, 2, 1, 0}},
      {4, 0.5f, {2, 3, 1, 0}},
      {1, 0.7f, {0}},
      {0, 0.5f, {}},
      {5, -3.0f, {0, 1, 2, 3, 4}},
      {5, 9.0f, {4, 3, 2, 1, 0}},
      {6, 0.2f, {1, 2, 0, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outward_order(c.n, c.x), c.order) << c.n << " at " << c.x;
  }
}

TEST(Attachments, FitPreview) {
  struct Case {
    std::uint32_t w, h;
    float fw, fh;
  };
  // Pictures are only ever shrunk, into 480 × 320 with their proportions kept. 4000 × 100 is
  // scaled by 0.12 to 480 × 12, and 100 × 1000 by 0.32 to 32 × 320. A side never falls below 1,
  // which also covers the empty picture.
  const Case cases[] = {{960, 640, 480, 320}, {100, 50, 100, 50}, {4000, 100, 480, 12},
                        {10000, 1, 480, 1},   {0, 0, 1, 1},       {100, 1000, 32, 320},
                        {480, 320, 480, 320}};
  for (const auto& c : cases) {
    EXPECT_EQ(fit_preview(c.w, c.h), std::make_pair(c.fw, c.fh)) << c.w << "x" << c.h;
  }
}

TEST(Attachments, SizeText) {
  // Kilobytes are rounded up and start at 1, so 1025 bytes is 2 KB. Megabytes begin at exactly
  // 1'048'576 bytes and have one decimal; one byte less is still written as 1024 KB.
  const std::pair<std::uint64_t, std::string_view> cases[] = {{0, "1 KB"},
                                                              {1, "1 KB"},
                                                              {1024, "1 KB"},
                                                              {1025, "2 KB"},
                                                              {1'048'575, "1024 KB"},
                                                              {1'048'576, "1.0 MB"},
                                                              {8'388'609, "8.0 MB"},
                                                              {1'572'864, "1.5 MB"}};
  for (auto [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(Attachments, IsImagePath) {
  // Only the last extension counts, in upper or lower case, and a name must stand before it:
  // ".png" is a hidden file without an extension, while "..png" has the stem ".". Bytes that are
  // not valid UTF-8 simply do not match.
  const std::pair<std::string_view, bool> cases[] = {
      {"a.png", true},      {"dir/b.JPG", true},       {"c.Jpeg", true}, {"d.gif", true},
      {"e.webp", true},     {"archive.tar.png", true}, {"..png", true},  {"f.bmp", false},
      {"png", false},       {".png", false},           {"g.", false},    {"dir/", false},
      {"h.png.txt", false}, {"i.p\xFFng", false},      {"", false}};
  for (auto [path, want] : cases) EXPECT_EQ(is_image_path(path), want) << path;
}

TEST(Attachments, TypeComesFromTheContent) {
  // Fills the beginning of a file up to 16 bytes with zeros, so that a short head is not refused
  // merely for its length.
  auto with = [](std::initializer_list<std::uint8_t> head) {
    Bytes b(head);
    b.resize(std::max<std::size_t>(b.size(), 16), 0);
    return b;
  };
  // Bytes 4 to 7 of a RIFF file hold its size. They are 1, 2, 3, 4 here to show that the type does
  // not depend on them.
  const std::pair<Bytes, std::string_view> cases[] = {
      {PNG_SIG, "image/png"},
      {with({0xFF, 0xD8, 0xFF}), "image/jpeg"},
      {with({'G', 'I', 'F', '8', '7', 'a'}), "image/gif"},
      {with({'G', 'I', 'F', '8', '9', 'a'}), "image/gif"},
      {with({'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'}), "image/webp"},
  };
  for (const auto& [bytes, mime] : cases) {
    // The name says JPEG for all of them. It is kept as given, and the type still follows the
    // bytes.
    auto picked = picked_from_bytes("photo.jpg", bytes);
    ASSERT_TRUE(picked.has_value()) << mime;
    EXPECT_EQ(picked->mime, mime);
    EXPECT_EQ(picked->name, "photo.jpg");
    EXPECT_EQ(picked->bytes, bytes);
  }

  // Near misses: a signature one byte short, a GIF version that does not exist, a RIFF file
  // holding sound, and a WebP mark cut after its third letter. The name a.png helps none of them.
  const Bytes refused[] = {{},
                           Bytes(PNG_SIG.begin(), PNG_SIG.end() - 1),
                           {'h', 'e', 'l', 'l', 'o'},
                           {'G', 'I', 'F', '8', '8', 'a'},
                           {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
                           {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B'},
                           {'B', 'M', 0, 0}};
  for (const auto& bytes : refused) {
    EXPECT_EQ(picked_from_bytes("a.png", bytes).error(),
              "a.png is not a PNG, JPEG, GIF or WebP image.");
  }
}

TEST(Attachments, PostingSizeLimit) {
  // The limit itself is allowed and one byte more is refused. The message still says 8.0 MB,
  // because a single byte vanishes in the rounding.
  Bytes at_limit = PNG_SIG;
  at_limit.resize(MAX_POST_BYTES);
  EXPECT_TRUE(picked_from_bytes("big.png", at_limit).has_value());
  at_limit.push_back(0);
  EXPECT_EQ(picked_from_bytes("big.png", at_limit).error(),
            "big.png is 8.0 MB, more than the 8 MB limit.");
}

class PictureFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("zarnu-attach-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(std::string_view name, const Bytes& bytes) {
    fs::path p = dir_ / name;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the caller reads the returned path.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  fs::path dir_;
};

TEST_F(PictureFile, ReadsAndTypesTheFile) {
  Bytes bytes = png(solid(3, 2, {1, 2, 3, 255}));
  auto picked = read_picture_file(write("photo.jpg", bytes));
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_EQ(picked->name, "photo.jpg");
  EXPECT_EQ(picked->mime, "image/png");
  EXPECT_EQ(picked->bytes, bytes);
  // Reading a file does not decode it; the preview is made in a separate step by add_preview or
  // with_preview.
  EXPECT_FALSE(picked->preview.has_value());

  EXPECT_EQ(read_picture_file(write("a.png", {'t', 'e', 'x', 't'})).error(),
            "a.png is not a PNG, JPEG, GIF or WebP image.");
  // A file name that is not valid UTF-8 cannot be shown, so the message says "image" in its place.
  EXPECT_EQ(read_picture_file(write("\xFF.png", {'x'})).error(),
            "image is not a PNG, JPEG, GIF or WebP image.");
}

TEST_F(PictureFile, Failures) {
  EXPECT_EQ(read_picture_file(dir_ / "missing.png").error(),
            "Cannot read missing.png: No such file or directory.");
  fs::create_directories(dir_ / "folder.png");
  // Only the beginning is compared, since the system's reason for failing to read a directory is
  // not what matters here.
  EXPECT_TRUE(
      read_picture_file(dir_ / "folder.png").error().starts_with("Cannot read folder.png: "));

  // The same limit holds when the bytes come from a file, with the exact size still accepted.
  Bytes bytes = PNG_SIG;
  bytes.resize(MAX_POST_BYTES);
  EXPECT_TRUE(read_picture_file(write("exact.png", bytes)).has_value());
  bytes.push_back(0);
  EXPECT_EQ(read_picture_file(write("over.png", bytes)).error(),
            "over.png is 8.0 MB, more than the 8 MB limit.");
}

TEST(Attachments, UploadErrorText) {
  using net::api::ApiError;
  // Known codes get a fixed text and the server's own words are ignored, so "max 20 MB" does not
  // appear. Only an unknown code, such as rate_limited, passes the server's words on.
  const std::pair<ApiError, std::string_view> cases[] = {
      {{ApiError::Network{"connection refused"}}, "Upload failed: connection refused."},
      {{ApiError::Server{"too_large", "max 20 MB"}}, "That image is larger than 8 MB."},
      {{ApiError::Server{"unsupported_media_type", "no"}},
       "Only PNG, JPEG, GIF and WebP images can be posted."},
      {{ApiError::Server{"unsupported", "404"}},
       "The server needs an update before images can be posted."},
      {{ApiError::Server{"rate_limited", "Slow down"}}, "Upload refused: Slow down."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(upload_error_text(error), text);
}

TEST(Attachments, IsAudio) {
  net::proto::Attachment a;
  // The type must begin with "audio/" in small letters. Nothing needs to follow it.
  for (auto [mime, want] : {std::pair{"audio/ogg", true},
                            {"audio/", true},
                            {"Audio/ogg", false},
                            {"image/png", false},
                            {"", false}}) {
    a.mime = mime;
    EXPECT_EQ(is_audio(a), want) << mime;
  }
}

TEST(Attachments, DecodeFitSizes) {
  struct Case {
    std::uint32_t w, h, box_w, box_h, want_w, want_h;
  };
  const Case cases[] = {
      {1440, 960, 720, 480, 720, 480},  // halved
      {100, 50, 720, 480, 100, 50},     // inside: kept
      {720, 480, 720, 480, 720, 480},   // exactly the box
      {2000, 100, 720, 480, 720, 36},   // width decides
      {100, 2000, 720, 480, 24, 480},   // height decides
      {3000, 2, 720, 480, 720, 1},      // never below 1
      {300, 200, 112, 112, 112, 75},    // preview box, 74.67 rounds up
  };
  // A single opaque colour stays the same under averaging, so the middle pixel can be compared
  // exactly at any scale.
  for (const auto& c : cases) {
    auto got = decode_fit(png(solid(c.w, c.h, {10, 20, 30, 255})), c.box_w, c.box_h);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(got->height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(got->rgba.size(), std::size_t{c.want_w} * c.want_h * 4);
    EXPECT_EQ(pixel(*got, got->width / 2, got->height / 2),
              (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
  }
}

TEST(Attachments, DecodeFitAveragesAreas) {
  // Columns alternate black and white: each target pixel of a halving covers one of each.
  Picture stripes{4, 2, {}};
  for (int i = 0; i < 8; ++i) {
    std::uint8_t v = (i % 2) ? 255 : 0;
    stripes.rgba.insert(stripes.rgba.end(), {v, v, v, 255});
  }
  auto half = decode_fit(png(stripes), 2, 1);
  ASSERT_TRUE(half.has_value());
  // The average of 0 and 255 is 127.5, rounded up to 128.
  EXPECT_EQ(pixel(*half, 0, 0), (std::array<std::uint8_t, 4>{128, 128, 128, 255}));
  EXPECT_EQ(pixel(*half, 1, 0), (std::array<std::uint8_t, 4>{128, 128, 128, 255}));

  // A transparent pixel adds no colour, only transparency.
  Picture mixed{2, 1, {255, 0, 0, 0, 0, 0, 255, 255}};
  auto one = decode_fit(png(mixed), 1, 1);
  ASSERT_TRUE(one.has_value());
  // Colours are weighted by their opacity. A plain average would mix in half of the invisible red;
  // here the blue stays at 255 and only the opacity is halved, 127.5 rounded to 128.
  EXPECT_EQ(pixel(*one, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 128}));
}

// A picture of gradients under waves some 40 pixels long, as a JPEG of quality 90.
Bytes wavy_jpeg(std::uint32_t w, std::uint32_t h) {
  Picture p{w, h, {}};
  p.rgba.reserve(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The terms keep each value between 10 and 248 (at most 79 + 29 + 50 + 50 + 40), so the
      // conversion to a byte never wraps and makes no hard edges that would upset the comparison.
      for (int c = 0; c < 3; ++c)
        p.rgba.push_back(static_cast<std::uint8_t>(x * 80 / w + y * 30 / h + c * 25 + 50 +
                                                   40 * std::sin(x / 6.0 + c) * std::cos(y / 9.0)));
      p.rgba.push_back(255);
    }
  }
  auto bytes = image::encode(p, image::Format::Jpeg, 90);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// `jpeg` with an EXIF block behind its start marker giving `orientation`.
Bytes with_orientation(const Bytes& jpeg, std::uint16_t orientation) {
  // The length of 34 counts its own 2 bytes, the 6 of the Exif mark and 26 of TIFF data: header 8,
  // entry count 2, entry 12, next offset 4. "II" means low byte first, so the orientation stands
  // in the first value byte.
  const Bytes exif = {0xFF,
                      0xE1,
                      0,
                      34,
                      'E',
                      'x',
                      'i',
                      'f',
                      0,
                      0,  // APP1, 34 bytes
                      'I',
                      'I',
                      42,
                      0,
                      8,
                      0,
                      0,
                      0,  // TIFF header, IFD at 8
                      1,
                      0,  // one entry:
                      0x12,
                      0x01,
                      3,
                      0,
                      1,
                      0,
                      0,
                      0,  // orientation, SHORT × 1
                      static_cast<std::uint8_t>(orientation),
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0};  // no next IFD
  // The first two bytes are the JPEG start marker, which has to stay in front; the block goes
  // directly behind it.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), exif.begin(), exif.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// A JPEG larger than its box is reduced by its decoder before the area filter: the size
// is the one fitted from the picture's own, and the pixels stay close to those of the
// whole picture shrunk by the area filter. The EXIF orientation is not applied, as in
// decode().
TEST(Attachments, DecodeFitJpeg) {
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::uint32_t box_w, box_h, want_w, want_h;
  };
  // The smaller of the two side ratios decides, then sides are rounded: 1601 × 1203 is scaled by
  // 480 / 1203 to 638.8, so 639. The turned picture shows that the orientation is ignored: 1600 ×
  // 900 gives 720 × 405, while applying it would give 270 × 480.
  const Case cases[] = {
      {"4:3 into the chat box", wavy_jpeg(1600, 1200), 720, 480, 640, 480},
      {"odd sides", wavy_jpeg(1601, 1203), 720, 480, 639, 480},
      {"wide", wavy_jpeg(2000, 100), 720, 480, 720, 36},
      {"tall", wavy_jpeg(100, 2000), 720, 480, 24, 480},
      {"preview box, an eighth", wavy_jpeg(1000, 900), 112, 112, 112, 101},
      {"barely larger: decoded whole", wavy_jpeg(730, 300), 720, 480, 720, 296},
      {"inside the box: kept", wavy_jpeg(300, 200), 720, 480, 300, 200},
      {"EXIF turned a quarter", with_orientation(wavy_jpeg(1600, 900), 6), 720, 480, 720, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_fit(c.bytes, c.box_w, c.box_h);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->width, c.want_w);
    EXPECT_EQ(got->height, c.want_h);
    // The reference takes the slow way: the whole picture is decoded and then shrunk once by the
    // area filter.
    auto whole = image::decode(c.bytes, {.max_alloc_bytes = CHAT_DECODE_ALLOC});
    ASSERT_TRUE(whole.has_value());
    const Picture want = resample(*whole, c.want_w, c.want_h, Filter::Area);
    ASSERT_EQ(got->rgba.size(), want.rgba.size());
    // Two measures are needed: the largest difference finds single bad pixels, and the mean finds
    // a small shift or tint spread over the whole picture.
    int worst = 0;
    double sum = 0;
    for (std::size_t i = 0; i < want.rgba.size(); ++i) {
      const int d = std::abs(int{got->rgba[i]} - int{want.rgba[i]});
      worst = std::max(worst, d);
      sum += d;
    }
    // Two box filters in a row blur a little more than one: most where the decoder's
    // reduction leaves little for the area filter (the eighth).
    EXPECT_LE(worst, 12);
    EXPECT_LE(sum / static_cast<double>(want.rgba.size()), 2.5);
  }
}

TEST(Attachments, DecodeFitFailures) {
  EXPECT_EQ(decode_fit(Bytes{'t', 'e', 'x', 't'}, 720, 480).error(), "not an image");
  auto broken = PNG_SIG;
  // The signature is right, so the bytes pass as a PNG and the failure comes from the decoder.
  // That is why the text differs from "not an image".
  broken.resize(40, 0);
  EXPECT_TRUE(decode_fit(broken, 720, 480).error().starts_with("cannot decode: "));
  // A JPEG cut short is fitted as the whole-picture reader reads it.
  Bytes jpeg = wavy_jpeg(1600, 1200);
  jpeg.resize(jpeg.size() / 2);
  auto cut = decode_fit(jpeg, 720, 480);
  auto whole = image::decode(jpeg, {.max_alloc_bytes = CHAT_DECODE_ALLOC});
  // Whether half a JPEG can be read at all is left to the decoder; both ways must agree. If it
  // can, the pixels must be equal and not merely close, which holds only when the fit starts from
  // the whole decoded picture.
  ASSERT_EQ(cut.has_value(), whole.has_value());
  if (cut) EXPECT_EQ(*cut, resample(*whole, 640, 480, Filter::Area));
}

TEST(Attachments, Preview) {
  auto picked = picked_from_bytes("a.png", png(solid(300, 150, {9, 9, 9, 255})));
  ASSERT_TRUE(picked.has_value());
  // The 112 box scales 300 × 150 by 112 / 300, which gives 112 × 56.
  auto with = add_preview(*picked);
  ASSERT_TRUE(with.preview.has_value());
  EXPECT_EQ(with.preview->width, 112u);
  EXPECT_EQ(with.preview->height, 56u);

  // The two functions part ways on this picture: add_preview returns it without a preview, while
  // with_preview refuses it with an error.
  Bytes not_decodable = PNG_SIG;
  not_decodable.resize(20, 0);
  EXPECT_FALSE(add_preview(*picked_from_bytes("b.png", not_decodable)).preview.has_value());

  // What is sent must decode: a truncated or fake picture is refused with its reason.
  ASSERT_TRUE(with_preview(*picked).has_value());
  EXPECT_EQ(with_preview(*picked)->preview->width, 112u);
  const auto refused = with_preview(*picked_from_bytes("b.png", not_decodable));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("b.png is damaged and cannot be sent (cannot decode: "))
      << refused.error();
}

// A 24-bit bottom-up BMP file with rows padded to 4 bytes.
Bytes bmp(const Picture& p) {
  // Rows are rounded up to a multiple of 4 bytes: 3 pixels take 9 bytes and get 12. The 54 is the
  // file header of 14 bytes plus the information header of 40.
  std::uint32_t row = (p.width * 3 + 3) / 4 * 4;
  std::uint32_t size = 54 + row * p.height;
  Bytes b(54, 0);
  // Writes the lowest n bytes of v at the given offset, low byte first, as BMP headers need.
  auto le = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  // Offset 10 says where the pixels begin and 14 gives the second header's size. The height at 22
  // is positive, which marks the rows as stored from the bottom up.
  le(2, size, 4), le(10, 54, 4), le(14, 40, 4), le(18, p.width, 4), le(22, p.height, 4);
  le(26, 1, 2), le(28, 24, 2), le(34, row * p.height, 4);
  // Counts from the last row down to 0; testing before the decrement keeps the unsigned y from
  // wrapping inside the loop. Pixels are written as blue, green, red, and their opacity is lost.
  for (std::uint32_t y = p.height; y-- > 0;) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      auto px = pixel(p, x, y);
      b.insert(b.end(), {px[2], px[1], px[0]});
    }
    b.resize(b.size() + row - p.width * 3, 0);
  }
  return b;
}

TEST(Attachments, PastedBitmapBecomesPng) {
  // Opacity is 255 throughout because a 24-bit BMP cannot hold it, and the width of 3 makes row
  // padding necessary. So the picture can come back exactly equal.
  Picture p{3, 2, {255, 0, 0, 255, 0,  255, 0,  255, 0,   0,   255, 255,
                   1,   2, 3, 255, 40, 50,  60, 255, 250, 251, 252, 255}};
  auto converted = convert_pasted_bitmap(bmp(p));
  ASSERT_TRUE(converted.has_value()) << converted.error();
  ASSERT_TRUE(picked_from_bytes(std::string(PASTED_NAME), *converted).has_value());
  EXPECT_EQ(picked_from_bytes(std::string(PASTED_NAME), *converted)->mime, "image/png");
  // 3 × 2 lies inside the box, so nothing is scaled and the comparison below sees the converted
  // pixels themselves.
  auto back = decode_fit(*converted, 720, 480);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);

  // A valid PNG is refused as well: this path reads only bitmaps.
  EXPECT_TRUE(convert_pasted_bitmap(png(p)).error().starts_with("Cannot read the pasted image: "));
  // Only the header is changed, while the pixel data stays tiny. The size has to be refused from
  // the header, before memory is reserved for it.
  Bytes huge = bmp(p);
  huge[18] = 0xE0, huge[19] = 0x2E;  // width 12000
  huge[22] = 0xE0, huge[23] = 0x2E;  // height 12000: 576,000,000 bytes, over 512 MiB
  auto refused = convert_pasted_bitmap(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Cannot read the pasted image: ")) << refused.error();
  // 536870912 is 512 MiB in bytes. Finding it in the text proves that the allocation limit refused
  // the picture and not the missing pixel data.
  EXPECT_NE(refused.error().find("536870912"), std::string::npos) << refused.error();
}

TEST(Attachments, DecodeLimited) {
  auto bytes = png(solid(40, 30, {1, 1, 1, 255}));
  // The limit applies to the longer side and is itself allowed: 40 × 30 passes at 40 and fails at
  // 39.
  EXPECT_TRUE(decode_limited(bytes, 40).has_value());
  EXPECT_FALSE(decode_limited(bytes, 39).has_value());
  auto unknown = decode_limited(Bytes{'x', 'y'}, 40);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_FALSE(unknown.error().empty());
}

TEST(Attachments, AvatarPng) {
  // Red, green and blue thirds of a 300 x 200 picture: the centred square is all green.
  Picture p{300, 200, {}};
  for (std::uint32_t y = 0; y < 200; ++y) {
    for (std::uint32_t x = 0; x < 300; ++x) {
      // The centred 200 × 200 square runs from x = 50 to 249, exactly the green part. A crop one
      // pixel off would bring red or blue into the edge, and the exact comparison below would
      // fail.
      if (x < 50)
        p.rgba.insert(p.rgba.end(), {255, 0, 0, 255});
      else if (x < 250)
        p.rgba.insert(p.rgba.end(), {0, 255, 0, 255});
      else
        p.rgba.insert(p.rgba.end(), {0, 0, 255, 255});
    }
  }
  auto avatar = avatar_png(png(p));
  ASSERT_TRUE(avatar.has_value()) << avatar.error();
  auto back = decode_limited(*avatar, 128);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, solid(128, 128, {0, 255, 0, 255}));

  // The first input is no picture at all. The second is a proper PNG, refused for its side of 8193
  // pixels, yet both errors begin alike.
  EXPECT_TRUE(avatar_png(Bytes{'n', 'o'}).error().starts_with("not a picture: "));
  EXPECT_TRUE(
      avatar_png(png(solid(8193, 1, {0, 0, 0, 255}))).error().starts_with("not a picture: "));
}

TEST(Attachments, DecodeAvatarIsARoundDisc) {
  auto disc = decode_avatar(png(solid(200, 100, {50, 60, 70, 255})), 128);
  ASSERT_TRUE(disc.has_value()) << disc.error();
  ASSERT_EQ(disc->width, 128u);
  ASSERT_EQ(disc->height, 128u);
  EXPECT_EQ(pixel(*disc, 64, 64), (std::array<std::uint8_t, 4>{50, 60, 70, 255}));
  // The corner pixel's centre lies about 89.8 from the disc's centre, well outside the radius of
  // 64, so it is fully transparent.
  EXPECT_EQ(pixel(*disc, 0, 0)[3], 0);
  EXPECT_EQ(pixel(*disc, 127, 127)[3], 0);
  // The edge pixel's centre lies 63.502 from the disc's: 0.498 covered.
  EXPECT_EQ(pixel(*disc, 0, 64)[3], 127);
  EXPECT_EQ(pixel(*disc, 64, 0)[3], 127);
  // 1024 is the largest side an avatar is decoded at.
  EXPECT_FALSE(decode_avatar(png(solid(1025, 10, {0, 0, 0, 255})), 128).has_value());
}

// One row of bytes / 4 pixels, so that the cache counts exactly the given number. It should be a
// multiple of 4.
Picture sized(std::uint64_t bytes) {
  return Picture{static_cast<std::uint32_t>(bytes / 4), 1, Bytes(bytes)};
}

TEST(ImageCache, RequestAndInsert) {
  ImageCache cache;
  EXPECT_EQ(cache.get("a"), nullptr);
  // True tells the caller to fetch the picture. The entry is marked Loading at once, so a second
  // request before the answer returns false and no fetch is started twice.
  EXPECT_TRUE(cache.request("a"));
  EXPECT_TRUE(std::holds_alternative<ImageCache::Loading>(*cache.get("a")));
  EXPECT_FALSE(cache.request("a"));

  cache.insert("a", sized(400));
  const auto* ready = std::get_if<ImageCache::Ready>(cache.get("a"));
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->bytes, 400u);
  EXPECT_EQ(ready->picture->width, 100u);
  EXPECT_EQ(cache.bytes(), 400u);

  cache.insert("a", sized(100));  // replaces, correcting the sum
  EXPECT_EQ(cache.bytes(), 100u);
  cache.insert("a", std::unexpected(std::string("cannot decode: x")));
  // A failed entry weighs nothing, and the bytes of the picture it replaced are taken off the sum.
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(std::get<ImageCache::Failed>(*cache.get("a")).error, "cannot decode: x");
  EXPECT_FALSE(cache.request("a"));  // a failed entry is not fetched again
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ImageCache, EvictsTheOldestOverSixtyFourEntries) {
  ImageCache cache;
  for (int i = 0; i < 64; ++i) cache.insert("k" + std::to_string(i), sized(16));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_NE(cache.get("k0"), nullptr);  // reading does not refresh
  EXPECT_FALSE(cache.request("k1"));    // requesting a present key does
  // The 65th entry pushes out the oldest. That is k0, because k1 was just renewed by its request.
  EXPECT_TRUE(cache.request("k64"));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.get("k0"), nullptr);
  EXPECT_NE(cache.get("k1"), nullptr);
  // 64 entries are left, but k64 is still Loading and has no bytes, so only 63 pictures of 16
  // bytes count.
  EXPECT_EQ(cache.bytes(), 63u * 16);

  cache.insert("k2", sized(16));  // re-inserted: newest
  // k1 and k2 have both been renewed by now, which leaves k3 as the oldest.
  cache.request("k65");
  EXPECT_EQ(cache.get("k3"), nullptr);
  EXPECT_NE(cache.get("k2"), nullptr);
  EXPECT_TRUE(cache.request("k0"));  // evicted keys are fetched again
}

TEST(ImageCache, ByteLimitKeepsTheLastEntry) {
  ImageCache cache;
  cache.insert("small", sized(1024));
  // 40 MiB alone is over the 32 MiB limit. The older entry goes, but the newest is kept in any
  // case, otherwise a large picture could never be shown.
  cache.insert("huge", sized(40ull << 20));
  EXPECT_EQ(cache.get("small"), nullptr);
  ASSERT_NE(cache.get("huge"), nullptr);
  EXPECT_EQ(cache.bytes(), 40ull << 20);

  // Now the huge picture is the older one and the sum is over the limit, so it is evicted and only
  // 1024 bytes remain.
  cache.insert("next", sized(1024));
  EXPECT_EQ(cache.get("huge"), nullptr);
  EXPECT_EQ(cache.bytes(), 1024u);

  cache.insert("a", sized(16ull << 20));
  cache.insert("b", sized(16ull << 20));  // exactly 32 MiB plus "next"'s 1 KiB: over
  EXPECT_EQ(cache.get("next"), nullptr);
  // With "next" gone the sum is exactly 32 MiB, which is allowed, so eviction stops and both large
  // pictures stay.
  EXPECT_EQ(cache.bytes(), 32ull << 20);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace zarnu::attachments
