// Pictures through Qt's QImageReader and QImageWriter; no Qt type leaves this file.
#include "platform/image_decode.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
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

std::expected<Picture, Error> decode_checked(Format format, std::span<const std::uint8_t> bytes,
                                             const Limits& limits) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(failed("the file is too long to decode"));
  }
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, qt_name(format));
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  // Qt's own guard, in whole MiB; the exact figure is checked against the header below.
  std::uint64_t limit_mib = (limits.max_alloc_bytes + MIB - 1) / MIB;
  reader.setAllocationLimit(static_cast<int>(std::clamp<std::uint64_t>(limit_mib, 1, INT_MAX)));

  QSize claimed = reader.size();
  if (!claimed.isValid() || claimed.isEmpty()) {
    std::string why = reader.error() == QImageReader::UnknownError
                          ? std::string("unreadable or unsupported")
                          : reader.errorString().toStdString();
    return std::unexpected(
        failed(fmt::format("no picture size in the {} header: {}", qt_name(format), why)));
  }
  auto width = static_cast<std::uint64_t>(claimed.width());
  auto height = static_cast<std::uint64_t>(claimed.height());
  std::uint64_t need = width * height * 4;  // < 2^64: both factors are below 2^31
  if (width > limits.max_width || height > limits.max_height) {
    return std::unexpected(Error{
        ErrorKind::TooLarge, fmt::format("the picture is {} × {} pixels, more than {} × {}", width,
                                         height, limits.max_width, limits.max_height)});
  }
  if (need > limits.max_alloc_bytes) {
    return std::unexpected(
        Error{ErrorKind::TooLarge, fmt::format("the picture is {} × {} pixels and needs {} bytes, "
                                               "more than the limit of {} bytes",
                                               width, height, need, limits.max_alloc_bytes)});
  }

  QImage decoded;
  if (!reader.read(&decoded) || decoded.isNull()) {
    return std::unexpected(failed(reader.errorString().toStdString()));
  }
  if (decoded.size() != claimed) {
    return std::unexpected(failed(fmt::format("the decoder gave {} × {} pixels, not {} × {}",
                                              decoded.width(), decoded.height(), width, height)));
  }
  QImage rgba = decoded.convertToFormat(QImage::Format_RGBA8888);
  decoded = QImage();
  if (rgba.isNull()) return std::unexpected(failed("cannot convert the picture to RGBA"));

  Picture out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.rgba.resize(need);
  const std::size_t row = out.width * 4u;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::memcpy(out.rgba.data() + y * row, rgba.constScanLine(static_cast<int>(y)), row);
  }
  return out;
}

}  // namespace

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
