#include "platform/image_decode.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <cstdio>  // jpeglib.h needs FILE

#include "heap_peak.hpp"
#include "picture_fixtures.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (g++ ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace platform::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t CHAT_LIMIT = 65'048'576;

// A 40 × 30 gradient; `alpha` varies the alpha channel too.
Picture gradient(bool alpha) {
  Picture p{40, 30, {}};
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      p.rgba.push_back(static_cast<std::uint8_t>(x * 6));
      p.rgba.push_back(static_cast<std::uint8_t>(y * 8));
      p.rgba.push_back(static_cast<std::uint8_t>(200 - x * 2));
      p.rgba.push_back(alpha ? static_cast<std::uint8_t>(255 - y * 4) : 255);
    }
  }
  return p;
}

Bytes encoded(const Picture& p, Format format, int quality = -1) {
  auto bytes = encode(p, format, quality);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message);
  return bytes.value_or(Bytes{});
}

void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put_le(Bytes& b, std::size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A GIF of width × height pixels in two colours (the column's parity), LZW with 3-bit
// codes: a clear code before every pair of pixels keeps the code width fixed. Only the
// first `pixels` pixels are written when given.
Bytes gif(std::uint16_t width, std::uint16_t height, std::uint32_t pixels = UINT32_MAX) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0x80, 0, 0};
  put_le(b, 6, width, 2);
  put_le(b, 8, height, 2);
  for (std::uint8_t c : {255, 0, 0, 0, 0, 255}) b.push_back(c);  // red, blue
  Bytes desc = {0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put_le(desc, 5, width, 2);
  put_le(desc, 7, height, 2);
  b.insert(b.end(), desc.begin(), desc.end());
  b.push_back(2);  // minimum code size

  Bytes data;
  std::uint32_t acc = 0;
  int bits = 0;
  auto code = [&](std::uint32_t c) {
    acc |= c << bits;
    bits += 3;
    while (bits >= 8) {
      data.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  };
  std::uint32_t n = std::min(std::uint32_t{width} * height, pixels);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i % 2 == 0) code(4);
    code((i % width) % 2);
  }
  code(5);
  if (bits > 0) data.push_back(static_cast<std::uint8_t>(acc));
  for (std::size_t at = 0; at < data.size(); at += 255) {
    std::size_t len = std::min<std::size_t>(255, data.size() - at);
    b.push_back(static_cast<std::uint8_t>(len));
    b.insert(b.end(), data.begin() + at, data.begin() + at + len);
  }
  b.push_back(0);
  b.push_back(0x3B);
  return b;
}

// A real PNG whose IHDR claims width × height (CRC fixed up).
Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes b = encoded(gradient(false), Format::Png);
  put_be32(b, 16, width);
  put_be32(b, 20, height);
  put_be32(b, 29, crc32(b.data() + 12, 17));
  return b;
}

// A real JPEG whose SOF0 claims width × height.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  Bytes b = encoded(gradient(false), Format::Jpeg);
  for (std::size_t i = 2; i + 9 < b.size(); ++i) {
    if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
      b[i + 5] = height >> 8, b[i + 6] = height & 0xFF;
      b[i + 7] = width >> 8, b[i + 8] = width & 0xFF;
      return b;
    }
  }
  ADD_FAILURE() << "no SOF marker";
  return b;
}

Bytes bmp_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes b = encoded(gradient(false), Format::Bmp);
  put_le(b, 18, width, 4);
  put_le(b, 22, height, 4);
  return b;
}

// A WebP whose canvas claims width × height: a VP8X chunk in front of the real one.
Bytes webp_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes real = encoded(gradient(false), Format::Webp);
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8',
             'X', 10,  0,   0,   0, 0, 0, 0, 0,   0,   0,   0,   0,   0,   0};
  put_le(b, 24, width - 1, 3);
  put_le(b, 27, height - 1, 3);
  b.insert(b.end(), real.begin() + 12, real.end());
  put_le(b, 4, static_cast<std::uint32_t>(b.size() - 8), 4);
  return b;
}

// An indexed BMP of 1 or 8 bits a pixel: `indices` row by row from the top; `top_down`
// stores the rows in that order and the height negated.
Bytes bmp_indexed(std::uint32_t width, std::uint32_t height, int bits,
                  const std::vector<std::array<std::uint8_t, 3>>& palette,
                  const std::vector<std::uint8_t>& indices, bool top_down) {
  const std::uint32_t row = (width * bits + 31) / 32 * 4;
  const auto offset = static_cast<std::uint32_t>(54 + palette.size() * 4);
  Bytes b(offset + row * height, 0);
  b[0] = 'B', b[1] = 'M';
  put_le(b, 2, static_cast<std::uint32_t>(b.size()), 4);
  put_le(b, 10, offset, 4);
  put_le(b, 14, 40, 4);
  put_le(b, 18, width, 4);
  put_le(b, 22, top_down ? 0u - height : height, 4);
  put_le(b, 26, 1, 2);
  put_le(b, 28, bits, 2);
  put_le(b, 34, row * height, 4);
  put_le(b, 46, static_cast<std::uint32_t>(palette.size()), 4);
  for (std::size_t i = 0; i < palette.size(); ++i) {
    b[54 + i * 4] = palette[i][2], b[55 + i * 4] = palette[i][1], b[56 + i * 4] = palette[i][0];
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* line = b.data() + offset + (top_down ? y : height - 1 - y) * row;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t index = indices[y * width + x];
      if (bits == 8)
        line[x] = index;
      else
        line[x / 8] |= static_cast<std::uint8_t>(index << (7 - x % 8));
    }
  }
  return b;
}

// `bytes`, a bottom-up BMP as Qt writes it, stored top-down.
Bytes top_down(Bytes bytes) {
  const std::uint32_t offset = bytes[10] | bytes[11] << 8 | bytes[12] << 16 | bytes[13] << 24;
  const std::uint32_t width = bytes[18] | bytes[19] << 8 | bytes[20] << 16 | bytes[21] << 24;
  const std::uint32_t height = bytes[22] | bytes[23] << 8 | bytes[24] << 16 | bytes[25] << 24;
  const std::uint32_t bits = bytes[28] | bytes[29] << 8;
  const std::uint32_t row = (width * bits + 31) / 32 * 4;
  Bytes flipped = bytes;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::copy_n(bytes.begin() + offset + y * row, row,
                flipped.begin() + offset + (height - 1 - y) * row);
  }
  put_le(flipped, 22, 0u - height, 4);
  return flipped;
}

// A JPEG written by libjpeg itself: grey (one component) or colour, baseline or
// progressive; the pattern is a gradient under waves some 40 pixels long.
Bytes libjpeg_encoded(std::uint32_t width, std::uint32_t height, bool grey, bool progressive) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = grey ? 1 : 3;
  info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> line(std::size_t{width} * info.input_components);
  while (info.next_scanline < height) {
    const std::uint32_t y = info.next_scanline;
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < info.input_components; ++c)
        line[std::size_t{x} * info.input_components + c] =
            static_cast<std::uint8_t>(x * 80 / width + y * 30 / height + c * 25 + 50 +
                                      40 * std::sin(x / 6.0 + c) * std::cos(y / 9.0));
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

void expect_close(const Picture& got, const Picture& want, int tolerance, bool alpha) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  ASSERT_EQ(got.rgba.size(), want.rgba.size());
  int worst = 0;
  for (std::size_t i = 0; i < want.rgba.size(); ++i) {
    if (i % 4 == 3 && !alpha) continue;
    worst = std::max(worst, std::abs(int{got.rgba[i]} - int{want.rgba[i]}));
  }
  EXPECT_LE(worst, tolerance);
}

TEST(ImageDecode, DecodesEveryFormat) {
  const Picture with_alpha = gradient(true);
  const Picture opaque = gradient(false);
  struct Case {
    std::string_view name;
    Format format;
    Bytes bytes;
    const Picture& want;
    int tolerance;
    bool alpha;
  };
  const Case cases[] = {
      {"png", Format::Png, encoded(with_alpha, Format::Png), with_alpha, 0, true},
      {"jpeg", Format::Jpeg, encoded(opaque, Format::Jpeg, 95), opaque, 24, false},
      {"webp", Format::Webp, encoded(with_alpha, Format::Webp, 100), with_alpha, 0, true},
      {"bmp", Format::Bmp, encoded(opaque, Format::Bmp), opaque, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(detect(c.bytes).value_or(Format::Gif), c.format);
    auto got = decode(c.bytes, {.max_alloc_bytes = CHAT_LIMIT});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    expect_close(*got, c.want, c.tolerance, c.alpha);
  }
}

TEST(ImageDecode, DecodesGif) {
  auto got = decode(gif(5, 3), {.max_alloc_bytes = CHAT_LIMIT});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->width, 5u);
  ASSERT_EQ(got->height, 3u);
  for (std::uint32_t x = 0; x < 5; ++x) {
    const std::uint8_t* px = got->rgba.data() + (2 * 5 + x) * 4;
    std::array<std::uint8_t, 4> want = x % 2 ? std::array<std::uint8_t, 4>{0, 0, 255, 255}
                                             : std::array<std::uint8_t, 4>{255, 0, 0, 255};
    EXPECT_EQ((std::array<std::uint8_t, 4>{px[0], px[1], px[2], px[3]}), want) << x;
  }
}

// Indexed BMPs bottom-up and top-down (a negative height in the header), and a top-down
// BMP of Qt's own writing.
TEST(ImageDecode, DecodesBmpEitherWayUp) {
  const std::vector<std::array<std::uint8_t, 3>> palette = {{0, 0, 0}, {250, 10, 20}, {5, 6, 7}};
  const std::vector<std::uint8_t> indices = {1, 0, 2, 2, 1, 0};  // 3 × 2
  const Picture want{3, 2, {250, 10, 20, 255, 0,   0,  0,  255, 5, 6, 7, 255,
                            5,   6,  7,  255, 250, 10, 20, 255, 0, 0, 0, 255}};
  const std::vector<std::uint8_t> mono_indices = {1, 0, 0, 1, 1, 0, 1, 0, 1};  // 9 × 1
  Picture mono_want{9, 1, {}};
  for (std::uint8_t i : mono_indices) {
    const auto& c = palette[i];
    mono_want.rgba.insert(mono_want.rgba.end(), {c[0], c[1], c[2], 255});
  }
  const std::vector<std::array<std::uint8_t, 3>> two(palette.begin(), palette.begin() + 2);
  struct Case {
    std::string_view name;
    Bytes bytes;
    const Picture& want;
  };
  const Case cases[] = {
      {"8 bits bottom-up", bmp_indexed(3, 2, 8, palette, indices, false), want},
      {"8 bits top-down", bmp_indexed(3, 2, 8, palette, indices, true), want},
      {"1 bit top-down", bmp_indexed(9, 1, 1, two, mono_indices, true), mono_want},
      {"24 bits top-down", top_down(encoded(gradient(false), Format::Bmp)), gradient(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode(c.bytes, {.max_alloc_bytes = CHAT_LIMIT});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }

  // The most negative height has no positive counterpart.
  Bytes lowest = bmp_indexed(3, 2, 8, palette, indices, true);
  put_le(lowest, 22, 0x80000000u, 4);
  auto refused = decode(lowest, {.max_alloc_bytes = CHAT_LIMIT});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().message.empty());
}

TEST(ImageDecode, UnknownContentIsUnrecognised) {
  const Bytes cases[] = {{},
                         {'h', 'e', 'l', 'l', 'o'},
                         {'I', 'I', '*', 0, 8, 0, 0, 0},
                         {0x89, 'P', 'N', 'G'},
                         {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}};
  for (const auto& bytes : cases) {
    auto got = decode(bytes, {.max_alloc_bytes = CHAT_LIMIT});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::Unrecognised);
    EXPECT_FALSE(got.error().message.empty());
  }
}

TEST(ImageDecode, WrongFormatOrBrokenDataFails) {
  auto png = encoded(gradient(false), Format::Png);
  auto as_bmp = decode_as(Format::Bmp, png, {.max_alloc_bytes = CHAT_LIMIT});
  ASSERT_FALSE(as_bmp.has_value());
  EXPECT_EQ(as_bmp.error().kind, ErrorKind::Failed);

  // Within the limit by one row, so the size passes and the missing pixel data fails.
  auto fits = decode(png_claiming(4032, 4032), {.max_alloc_bytes = CHAT_LIMIT});
  ASSERT_FALSE(fits.has_value());
  EXPECT_EQ(fits.error().kind, ErrorKind::Failed);
  EXPECT_FALSE(fits.error().message.empty());
}

// The largest single allocation made while `run` ran, or a refusal under a low
// address-space limit in a child process.
#if defined(__SANITIZE_ADDRESS__)
std::atomic<std::size_t> largest{0};
std::atomic<bool> watching{false};
void on_malloc(const volatile void*, std::size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}
void on_free(const volatile void*) {}

template <class F>
void expect_small_allocations(F run) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  ASSERT_TRUE(installed);
  largest = 0;
  watching = true;
  run();
  watching = false;
  EXPECT_LT(largest.load(), std::size_t{16} << 20);
}
#else
template <class F>
void expect_small_allocations(F run) {
  run();  // once in this process, so that the plugins are loaded before the limit
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit current{};
    getrlimit(RLIMIT_AS, &current);
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{64} << 20);
    rlimit low{cap, current.rlim_max};
    if (setrlimit(RLIMIT_AS, &low) != 0) _exit(2);
    run();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

TEST(ImageDecode, HugeClaimedSizesAreRefusedBeforeDecoding) {
  struct Case {
    std::string_view name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"png 100000 x 100000", png_claiming(100000, 100000)},
      {"png 65536 x 65536, 2^34 bytes", png_claiming(65536, 65536)},
      {"png one row over the limit", png_claiming(4033, 4033)},
      {"jpeg 65000 x 65000", jpeg_claiming(65000, 65000)},
      {"gif 65535 x 65535", gif(65535, 65535, 4)},
      {"bmp 8000 x 8000", bmp_claiming(8000, 8000)},
      {"webp 16384 x 16384", webp_claiming(16384, 16384)},
  };
  expect_small_allocations([&] {
    for (const auto& c : cases) {
      auto got = decode(c.bytes, {.max_alloc_bytes = CHAT_LIMIT});
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, ErrorKind::TooLarge) << c.name << ": " << got.error().message;
    }
  });
}

// What decoding holds at its highest, its result included, stays within the limit: a
// picture the reader fills is decoded straight into the result; one it allocates itself
// counts twice and is refused when that does not fit.
TEST(ImageDecode, PeakStaysWithinTheLimit) {
  constexpr std::uint64_t PASTED_LIMIT = 536'870'912;
  for (const Bytes& warm :
       {encoded(gradient(true), Format::Png), gif(2, 2), encoded(gradient(false), Format::Bmp)}) {
    ASSERT_TRUE(decode(warm, {.max_alloc_bytes = CHAT_LIMIT}));  // loads the readers
  }
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::uint64_t limit;
    std::optional<std::array<std::uint8_t, 4>> pixel;  // none: refused as too large
  };
  const Case cases[] = {
      {"png 4000 x 4000", fixtures::big_png(), CHAT_LIMIT, {{10, 20, 30, 200}}},
      {"bmp 12000 x 11000 in 118 bytes",
       fixtures::rle_bmp(12000, 11000),
       PASTED_LIMIT,
       {{90, 0, 0, 255}}},
      {"gif 3000 x 3000, twice over the limit", gif(3000, 3000), CHAT_LIMIT, std::nullopt},
      {"gif 2000 x 2000", gif(2000, 2000), 2000 * 2000 * 8 + (1 << 20), {{0, 0, 255, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<Picture, Error> got;
    const std::int64_t peak =
        heap_peak::growth([&] { got = decode(c.bytes, {.max_alloc_bytes = c.limit}); });
    ASSERT_GE(peak, 0);
    EXPECT_LE(static_cast<std::uint64_t>(peak), c.limit);
    if (!c.pixel) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, ErrorKind::TooLarge) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_GE(static_cast<std::uint64_t>(peak), got->rgba.size());  // the count sees it
    const std::uint8_t* last = got->rgba.data() + got->rgba.size() - 4;
    EXPECT_EQ((std::array<std::uint8_t, 4>{last[0], last[1], last[2], last[3]}), *c.pixel);
  }
}

TEST(ImageDecode, SideLimits) {
  auto png = encoded(gradient(false), Format::Png);  // 40 x 30
  struct Case {
    std::uint32_t max_width, max_height;
    bool ok;
  };
  for (auto c : {Case{40, 30, true}, Case{39, 30, false}, Case{40, 29, false}}) {
    auto got = decode(
        png, {.max_alloc_bytes = CHAT_LIMIT, .max_width = c.max_width, .max_height = c.max_height});
    EXPECT_EQ(got.has_value(), c.ok) << c.max_width << "x" << c.max_height;
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::TooLarge);
    }
  }
  auto tight = decode(png, {.max_alloc_bytes = 40 * 30 * 4 - 1});
  ASSERT_FALSE(tight.has_value());
  EXPECT_EQ(tight.error().kind, ErrorKind::TooLarge);
  EXPECT_TRUE(decode(png, {.max_alloc_bytes = 40 * 30 * 4}).has_value());
}

// Rows of a picture as one RGBA picture.
Picture all_rows(const Rows& rows) {
  Picture p{rows.width(), rows.height(), Bytes(std::size_t{rows.width()} * rows.height() * 4)};
  rows.read(0, rows.height(), p.rgba.data());
  return p;
}

// Picture `whole` shrunk by `by` in each direction, each pixel the mean of its block.
Picture block_means(const Picture& whole, std::uint32_t by) {
  Picture p{(whole.width + by - 1) / by, (whole.height + by - 1) / by, {}};
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      int sum[4] = {0, 0, 0, 0};
      int n = 0;
      for (std::uint32_t sy = y * by; sy < std::min(whole.height, (y + 1) * by); ++sy) {
        for (std::uint32_t sx = x * by; sx < std::min(whole.width, (x + 1) * by); ++sx, ++n) {
          for (int c = 0; c < 4; ++c)
            sum[c] += whole.rgba[(std::size_t{sy} * whole.width + sx) * 4 + c];
        }
      }
      for (int c = 0; c < 4; ++c) p.rgba.push_back(static_cast<std::uint8_t>((sum[c] + n / 2) / n));
    }
  }
  return p;
}

// With a target size, a JPEG comes reduced by the largest power of two (up to 8) that
// keeps both sides at least the target's; what it holds is close to the whole picture
// averaged over the same blocks. Other formats, and a target the picture cannot be
// halved for, give the whole picture.
TEST(ImageDecode, DecodeRowsReducesAJpegToItsTarget) {
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::uint32_t target_w, target_h;
    std::uint32_t by;  // the reduction expected
  };
  const Bytes colour = libjpeg_encoded(1601, 1203, false, false);
  const Case cases[] = {
      {"halved", colour, 640, 480, 2},
      {"a quarter: 401 x 301", colour, 400, 300, 4},
      {"a quarter, one more column wanted", colour, 402, 300, 2},
      {"an eighth, rounded up to 201 x 151", colour, 201, 151, 8},
      {"never below an eighth", colour, 10, 10, 8},
      {"the height decides", colour, 100, 302, 2},
      {"whole: the target is its own size", colour, 1601, 1203, 1},
      {"grey", libjpeg_encoded(800, 600, true, false), 200, 150, 4},
      {"progressive", libjpeg_encoded(800, 600, false, true), 390, 290, 2},
      {"a png is never reduced", encoded(gradient(false), Format::Png), 5, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::pair<std::uint32_t, std::uint32_t> asked{};
    auto rows = decode_rows(c.bytes, {.max_alloc_bytes = CHAT_LIMIT}, {},
                            [&](std::uint32_t w, std::uint32_t h) {
                              asked = {w, h};
                              return std::pair{c.target_w, c.target_h};
                            });
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    auto whole = decode(c.bytes, {.max_alloc_bytes = CHAT_LIMIT});
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(rows->source_width(), whole->width);
    EXPECT_EQ(rows->source_height(), whole->height);
    if (c.by > 1) EXPECT_EQ(asked, (std::pair{whole->width, whole->height}));
    const Picture got = all_rows(*rows);
    if (c.by == 1) {
      EXPECT_EQ(got, *whole);
      continue;
    }
    expect_close(got, block_means(*whole, c.by), 8, true);
  }
}

// A reduced decode that would not fit the limit, or a JPEG libjpeg finds fault with, is
// left to the whole-picture reader: its verdict and its pixels are those of decode().
TEST(ImageDecode, DecodeRowsLeavesDoubtfulJpegsToTheWholeReader) {
  const Bytes colour = libjpeg_encoded(800, 600, false, false);
  auto target = [](std::uint32_t, std::uint32_t) { return std::pair{100u, 75u}; };
  auto tight = decode_rows(
      colour, {.max_alloc_bytes = 800 * 600 * 4},
      [](auto, auto) { return std::uint64_t{800 * 600 * 4}; }, target);
  ASSERT_FALSE(tight.has_value());
  EXPECT_EQ(tight.error().kind, ErrorKind::TooLarge);

  Bytes cut(colour.begin(), colour.begin() + static_cast<std::ptrdiff_t>(colour.size() / 2));
  auto rows = decode_rows(cut, {.max_alloc_bytes = CHAT_LIMIT}, {}, target);
  auto whole = decode(cut, {.max_alloc_bytes = CHAT_LIMIT});
  ASSERT_EQ(rows.has_value(), whole.has_value());
  if (rows) {
    EXPECT_EQ(rows->width(), 800u);
    EXPECT_EQ(all_rows(*rows), *whole);
  }

  auto claimed =
      decode_rows(jpeg_claiming(65000, 65000), {.max_alloc_bytes = CHAT_LIMIT}, {}, target);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().kind, ErrorKind::TooLarge);
}

TEST(ImageDecode, EncodeRefusesWhatItCannotWrite) {
  EXPECT_FALSE(encode(gradient(false), Format::Gif).has_value());
  EXPECT_FALSE(encode(Picture{2, 2, Bytes(15)}, Format::Png).has_value());
  EXPECT_FALSE(encode(Picture{}, Format::Png).has_value());
}

}  // namespace
}  // namespace platform::image
