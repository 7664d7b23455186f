// Pictures through Qt's QImageReader and QImageWriter, and a JPEG to be shrunk through
// libjpeg's DCT scaling; no Qt or libjpeg type leaves this file.
#include "platform/image_decode.hpp"

#include <jpeglib.h>
#include <cstdio>  // jpeglib.h needs FILE

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

namespace platform::image {

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

const char* qt_name(Format format) {
  switch (format) {
    case Format::Png:
      return "png";
    case Format::Jpeg:
      return "jpeg";
    case Format::Gif:
      return "gif";
    case Format::Webp:
      return "webp";
    case Format::Bmp:
      return "bmp";
  }
  return "";
}

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view sig) {
  return bytes.size() >= offset + sig.size() &&
         std::memcmp(bytes.data() + offset, sig.data(), sig.size()) == 0;
}

Error failed(std::string message) {
  return {ErrorKind::Failed, std::move(message)};
}

// The readers that decode into a picture handed to them when its size and format are the
// ones the header gives; GIF and WebP always make their own.
bool fills_given_picture(Format format) {
  return format == Format::Png || format == Format::Jpeg || format == Format::Bmp;
}

// The picture as one reader sees it; the reader keeps a view of the bytes.
struct Source {
  QByteArray data;
  QBuffer buffer;
  QImageReader reader;

  Source(Format format, std::span<const std::uint8_t> bytes, const Limits& limits)
      : data(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<qsizetype>(bytes.size()))),
        buffer(&data),
        reader(&buffer, qt_name(format)) {
    buffer.open(QIODevice::ReadOnly);
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    // Qt's own guard, in whole MiB, for a picture the reader allocates itself; the exact
    // figure is checked against the header before.
    std::uint64_t limit_mib = (limits.max_alloc_bytes + MIB - 1) / MIB;
    reader.setAllocationLimit(static_cast<int>(std::clamp<std::uint64_t>(limit_mib, 1, INT_MAX)));
  }
};

// What the header claims, before any pixel is decoded.
struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The reader's pixel layout; invalid when the reader tells it only once it has decoded
  // (GIF, WebP: four bytes a pixel).
  QImage::Format native = QImage::Format_Invalid;
  std::uint64_t native_row = 0;    // bytes, padded to whole 32-bit words as QImage does
  std::uint64_t native_bytes = 0;  // the reader's own picture
  std::uint64_t reader_extra = 0;  // what the reader holds beside it while decoding

  std::uint64_t rgba_bytes() const { return std::uint64_t{width} * height * 4; }
};

std::expected<Header, Error> read_header(Source& source, Format format, const Limits& limits) {
  const QSize claimed = source.reader.size();
  // A top-down BMP gives its height negated.
  std::int64_t height = claimed.height();
  if (format == Format::Bmp && height < 0) height = -height;
  if (claimed.width() <= 0 || height <= 0) {
    std::string why = source.reader.error() == QImageReader::UnknownError
                          ? std::string("unreadable or unsupported")
                          : source.reader.errorString().toStdString();
    return std::unexpected(
        failed(fmt::format("no picture size in the {} header: {}", qt_name(format), why)));
  }
  const auto width = static_cast<std::uint64_t>(claimed.width());
  const std::uint64_t max_width = std::min<std::uint64_t>(limits.max_width, INT_MAX);
  const std::uint64_t max_height = std::min<std::uint64_t>(limits.max_height, INT_MAX);
  if (width > max_width || static_cast<std::uint64_t>(height) > max_height) {
    return std::unexpected(
        Error{ErrorKind::TooLarge, fmt::format("the picture is {} × {} pixels, more than {} × {}",
                                               width, height, max_width, max_height)});
  }
  Header h;
  h.width = static_cast<std::uint32_t>(width);
  h.height = static_cast<std::uint32_t>(height);
  h.native = source.reader.imageFormat();
  const int depth =
      h.native == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(h.native).bitsPerPixel();
  h.native_row = (width * depth + 31) / 32 * 4;
  h.native_bytes = h.native_row * h.height;
  // libwebp decodes into a frame of its own that Qt then copies.
  if (format == Format::Webp) h.reader_extra = h.rgba_bytes();
  return h;
}

std::expected<void, Error> check_bytes(const Header& h, std::uint64_t need, const Limits& limits) {
  if (need <= limits.max_alloc_bytes) return {};
  return std::unexpected(
      Error{ErrorKind::TooLarge, fmt::format("the picture is {} × {} pixels and needs {} bytes, "
                                             "more than the limit of {} bytes",
                                             h.width, h.height, need, limits.max_alloc_bytes)});
}

std::expected<void, Error> read_pixels(Source& source, QImage& image, const Header& h) {
  if (!source.reader.read(&image) || image.isNull())
    return std::unexpected(failed(source.reader.errorString().toStdString()));
  if (image.width() != static_cast<int>(h.width) || image.height() != static_cast<int>(h.height)) {
    return std::unexpected(failed(fmt::format("the decoder gave {} × {} pixels, not {} × {}",
                                              image.width(), image.height(), h.width, h.height)));
  }
  return {};
}

// Rows of a decoded picture as RGBA. A picture whose rows are no longer than width × 4
// bytes can be converted onto its own pixels: rows last to first, each pixel last to
// first, so that nothing is overwritten before it is read.
class RgbaRows {
 public:
  explicit RgbaRows(const QImage& image) : image_(image) {
    if (image.format() != QImage::Format_Indexed8) return;
    // As Qt converts: no table is a grey ramp, a missing entry transparent black.
    const QList<QRgb> table = image.colorTable();
    for (int i = 0; i < 256; ++i) {
      palette_[i] = table.isEmpty() ? qRgb(i, i, i) : i < table.size() ? table[i] : 0;
    }
  }

  void row(std::uint32_t y, std::uint8_t* out) const {
    const int width = image_.width();
    const uchar* in = image_.constScanLine(static_cast<int>(y));
    switch (image_.format()) {
      case QImage::Format_ARGB32:
      case QImage::Format_RGB32: {
        const bool opaque = image_.format() == QImage::Format_RGB32;
        for (int x = width; x-- > 0;) {
          QRgb p;
          std::memcpy(&p, in + x * 4, 4);
          put(out + x * 4, qRed(p), qGreen(p), qBlue(p), opaque ? 255 : qAlpha(p));
        }
        return;
      }
      case QImage::Format_RGBA8888:
      case QImage::Format_RGBX8888:
        std::memmove(out, in, static_cast<std::size_t>(width) * 4);
        if (image_.format() == QImage::Format_RGBX8888)
          for (int x = 0; x < width; ++x) out[x * 4 + 3] = 255;
        return;
      case QImage::Format_Indexed8:
        for (int x = width; x-- > 0;) {
          const QRgb p = palette_[in[x]];
          put(out + x * 4, qRed(p), qGreen(p), qBlue(p), qAlpha(p));
        }
        return;
      case QImage::Format_Grayscale8:
        for (int x = width; x-- > 0;) put(out + x * 4, in[x], in[x], in[x], 255);
        return;
      default: {
        const QImage line =
            image_.copy(0, static_cast<int>(y), width, 1).convertToFormat(QImage::Format_RGBA8888);
        if (line.isNull()) throw std::bad_alloc();
        std::memcpy(out, line.constScanLine(0), static_cast<std::size_t>(width) * 4);
      }
    }
  }

 private:
  static void put(std::uint8_t* out, int r, int g, int b, int a) {
    out[0] = static_cast<std::uint8_t>(r);
    out[1] = static_cast<std::uint8_t>(g);
    out[2] = static_cast<std::uint8_t>(b);
    out[3] = static_cast<std::uint8_t>(a);
  }

  const QImage& image_;
  std::array<QRgb, 256> palette_{};
};

std::expected<Picture, Error> decode_checked(Format format, std::span<const std::uint8_t> bytes,
                                             const Limits& limits) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(failed("the file is too long to decode"));
  }
  Source source(format, bytes, limits);
  auto header = read_header(source, format, limits);
  if (!header) return std::unexpected(std::move(header.error()));
  const Header& h = *header;

  // Where the reader fills a picture it is given, it decodes straight into the result's
  // buffer in its own layout (at most four bytes a pixel), which is then turned into RGBA
  // in place; otherwise its own picture sits beside the result while the rows are copied.
  const bool in_place = fills_given_picture(format) && h.native != QImage::Format_Invalid &&
                        QImage::toPixelFormat(h.native).bitsPerPixel() <= 32;
  const std::uint64_t need =
      in_place ? h.rgba_bytes() : h.native_bytes + std::max(h.reader_extra, h.rgba_bytes());
  if (auto fits = check_bytes(h, need, limits); !fits) return std::unexpected(fits.error());

  Picture out{h.width, h.height, {}};
  const std::size_t row = std::size_t{h.width} * 4;
  QImage decoded;
  if (in_place) {
    out.rgba.resize(h.rgba_bytes());
    decoded = QImage(out.rgba.data(), static_cast<int>(h.width), static_cast<int>(h.height),
                     static_cast<qsizetype>(h.native_row), h.native);
  }
  if (auto read = read_pixels(source, decoded, h); !read) return std::unexpected(read.error());
  if (!in_place) out.rgba.resize(h.rgba_bytes());
  const RgbaRows rows(decoded);
  for (std::uint32_t y = h.height; y-- > 0;) rows.row(y, out.rgba.data() + y * row);
  return out;
}

// ---- JPEG reduced while decoding ----

// libjpeg reports a fatal error by a jump back into the call that set it; only C frames lie
// between, and the calls that set it hold nothing to unwind.
struct JpegErrors {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
};

[[noreturn]] void on_jpeg_fatal(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// Warnings (level -1) are counted, nothing is printed.
void on_jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}

struct JpegDecoder {
  JpegErrors errors;
  jpeg_decompress_struct info{};

  explicit JpegDecoder(std::span<const std::uint8_t> bytes) {
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = on_jpeg_fatal;
    errors.mgr.emit_message = on_jpeg_message;
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  }
  ~JpegDecoder() { jpeg_destroy_decompress(&info); }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
};

bool jpeg_header(JpegDecoder& d) {
  if (setjmp(d.errors.jump)) return false;
  return jpeg_read_header(&d.info, TRUE) == JPEG_HEADER_OK;
}

bool jpeg_dimensions(JpegDecoder& d) {
  if (setjmp(d.errors.jump)) return false;
  jpeg_calc_output_dimensions(&d.info);
  return true;
}

// Every scanline into `out`, `row` bytes apart.
bool jpeg_pixels(JpegDecoder& d, std::uint8_t* out, std::size_t row) {
  if (setjmp(d.errors.jump)) return false;
  if (!jpeg_start_decompress(&d.info)) return false;
  while (d.info.output_scanline < d.info.output_height) {
    JSAMPROW line = out + std::size_t{d.info.output_scanline} * row;
    if (jpeg_read_scanlines(&d.info, &line, 1) != 1) return false;
  }
  return jpeg_finish_decompress(&d.info) == TRUE;
}

// What a progressive JPEG holds beside its pixels: every component's DCT coefficients,
// 64 of 2 bytes a block.
std::uint64_t jpeg_coefficient_bytes(const jpeg_decompress_struct& info) {
  if (!info.progressive_mode) return 0;
  std::uint64_t bytes = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& comp = info.comp_info[c];
    const std::uint64_t w =
        (std::uint64_t{info.image_width} * comp.h_samp_factor + 8 * info.max_h_samp_factor - 1) /
        (8 * info.max_h_samp_factor);
    const std::uint64_t h =
        (std::uint64_t{info.image_height} * comp.v_samp_factor + 8 * info.max_v_samp_factor - 1) /
        (8 * info.max_v_samp_factor);
    bytes += w * h * 64 * sizeof(JCOEF);
  }
  return bytes;
}

}  // namespace

struct Rows::Impl {
  QImage image;                    // the picture as the reader decoded it whole
  std::vector<std::uint8_t> rgba;  // or the RGBA rows of a reduced copy
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t reduction = 1;
};

namespace {

// A JPEG decoded at a reduced scale, or none where the general path is to decide: the scale
// would be 1, the colours are not YCbCr, RGB or grey, the header is over the limits, the
// reduced decode would not fit, or libjpeg found any fault (its verdict is then Qt's).
std::optional<Rows> reduced_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits,
                                 const BesideBytes& beside, const TargetSize& target) {
  JpegDecoder d(bytes);
  if (!jpeg_header(d)) return std::nullopt;
  jpeg_decompress_struct& info = d.info;
  const std::uint32_t width = info.image_width;
  const std::uint32_t height = info.image_height;
  if (width == 0 || height == 0 || width > limits.max_width || height > limits.max_height ||
      width > INT_MAX || height > INT_MAX)
    return std::nullopt;
  if (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_RGB &&
      info.jpeg_color_space != JCS_GRAYSCALE)
    return std::nullopt;
  const auto [want_width, want_height] = target(width, height);
  unsigned denom = 8;
  auto reduced = [](std::uint32_t side, unsigned by) {
    return (std::uint64_t{side} + by - 1) / by;
  };
  while (denom > 1 && (reduced(width, denom) < want_width || reduced(height, denom) < want_height))
    denom /= 2;
  if (denom == 1) return std::nullopt;

  info.scale_num = 1;
  info.scale_denom = denom;
  info.out_color_space = JCS_EXT_RGBA;
  if (!jpeg_dimensions(d)) return std::nullopt;
  const std::uint64_t row = std::uint64_t{info.output_width} * 4;
  const std::uint64_t rgba = row * info.output_height;
  const std::uint64_t need =
      rgba + jpeg_coefficient_bytes(info) + (beside ? beside(width, height) : 0);
  if (need > limits.max_alloc_bytes) return std::nullopt;

  auto impl = std::make_unique<Rows::Impl>();
  impl->rgba.resize(rgba);
  if (!jpeg_pixels(d, impl->rgba.data(), row) || d.errors.mgr.num_warnings != 0)
    return std::nullopt;
  impl->width = info.output_width;
  impl->height = info.output_height;
  impl->source_width = width;
  impl->source_height = height;
  impl->reduction = denom;
  return Rows(std::move(impl));
}

}  // namespace

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

std::uint32_t Rows::width() const {
  return impl_->width;
}

std::uint32_t Rows::height() const {
  return impl_->height;
}

std::uint32_t Rows::source_width() const {
  return impl_->source_width;
}

std::uint32_t Rows::source_height() const {
  return impl_->source_height;
}

std::uint32_t Rows::reduction() const {
  return impl_->reduction;
}

void Rows::read(std::uint32_t first, std::uint32_t count, std::uint8_t* out) const {
  const std::size_t row = std::size_t{width()} * 4;
  if (impl_->image.isNull()) {
    std::memcpy(out, impl_->rgba.data() + first * row, count * row);
    return;
  }
  const RgbaRows rows(impl_->image);
  for (std::uint32_t i = 0; i < count; ++i) rows.row(first + i, out + i * row);
}

std::expected<Rows, Error> decode_rows(std::span<const std::uint8_t> bytes, const Limits& limits,
                                       const BesideBytes& beside, const TargetSize& target) {
  auto format = detect(bytes);
  if (!format) return std::unexpected(format.error());
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(failed("the file is too long to decode"));
  }
  try {
    if (*format == Format::Jpeg && target) {
      if (auto rows = reduced_jpeg(bytes, limits, beside, target)) return std::move(*rows);
    }
    Source source(*format, bytes, limits);
    auto header = read_header(source, *format, limits);
    if (!header) return std::unexpected(std::move(header.error()));
    const std::uint64_t beside_bytes = beside ? beside(header->width, header->height) : 0;
    const std::uint64_t need = header->native_bytes + std::max(header->reader_extra, beside_bytes);
    if (auto fits = check_bytes(*header, need, limits); !fits) return std::unexpected(fits.error());
    auto impl = std::make_unique<Rows::Impl>();
    if (auto read = read_pixels(source, impl->image, *header); !read)
      return std::unexpected(read.error());
    impl->width = impl->source_width = header->width;
    impl->height = impl->source_height = header->height;
    return Rows(std::move(impl));
  } catch (const std::bad_alloc&) {
    return std::unexpected(failed("out of memory while decoding"));
  }
}

std::expected<Format, Error> detect(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, 0, "\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts_with(bytes, 0, "\xFF\xD8\xFF")) return Format::Jpeg;
  if (starts_with(bytes, 0, "GIF87a") || starts_with(bytes, 0, "GIF89a")) return Format::Gif;
  if (starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP")) return Format::Webp;
  if (starts_with(bytes, 0, "BM")) return Format::Bmp;
  return std::unexpected(
      Error{ErrorKind::Unrecognised, "the image format could not be determined"});
}

std::expected<Picture, Error> decode(std::span<const std::uint8_t> bytes, const Limits& limits) {
  auto format = detect(bytes);
  if (!format) return std::unexpected(format.error());
  return decode_as(*format, bytes, limits);
}

std::expected<Picture, Error> decode_as(Format format, std::span<const std::uint8_t> bytes,
                                        const Limits& limits) {
  try {
    return decode_checked(format, bytes, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(failed("out of memory while decoding"));
  }
}

std::expected<std::vector<std::uint8_t>, Error> encode(const Picture& picture, Format format,
                                                       int quality) {
  if (picture.width == 0 || picture.height == 0 || picture.width > INT_MAX / 4 ||
      picture.height > INT_MAX ||
      picture.rgba.size() != std::uint64_t{picture.width} * picture.height * 4) {
    return std::unexpected(
        failed(fmt::format("cannot encode a picture of {} × {} pixels from {} bytes", picture.width,
                           picture.height, picture.rgba.size())));
  }
  try {
    const QImage image(picture.rgba.data(), static_cast<int>(picture.width),
                       static_cast<int>(picture.height), static_cast<qsizetype>(picture.width) * 4,
                       QImage::Format_RGBA8888);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, qt_name(format));
    if (quality >= 0) writer.setQuality(quality);
    if (!writer.write(image)) return std::unexpected(failed(writer.errorString().toStdString()));
    return std::vector<std::uint8_t>(data.begin(), data.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(failed("out of memory while encoding"));
  }
}

}  // namespace platform::image
