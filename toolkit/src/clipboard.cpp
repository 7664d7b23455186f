/*
 * Turns the clipboard's current data into a ClipboardContent in two steps. grab_clipboard takes
 * what it needs from the QMimeData at once and returns a closure that owns those copies, so
 * running it later never goes back to the clipboard. Text and file lists are complete before the
 * closure exists, while decoding to RGBA and encoding to PNG wait until it runs. Pictures are
 * looked for as PNG first, then as BMP.
 */
#include "clipboard.hpp"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QUrl>

#include <cstring>

namespace toolkit::core {

namespace {

std::vector<std::uint8_t> bytes_of(const QByteArray& a) {
  return {reinterpret_cast<const std::uint8_t*>(a.constData()),
          reinterpret_cast<const std::uint8_t*>(a.constData()) + a.size()};
}

// Gives tightly packed rows of width * 4 bytes, top row first; a null image gives 0 x 0 and no
// pixels.
RgbaImage rgba_of(const QImage& source) {
  const QImage img = source.convertToFormat(QImage::Format_RGBA8888);
  RgbaImage out;
  out.width = img.width();
  out.height = img.height();
  out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    // Row by row, since the image's own stride may be longer than width * 4. At width 3, row 2
    // starts at byte 24 of the output.
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * out.width * 4,
                img.constScanLine(y), static_cast<std::size_t>(out.width) * 4);
  }
  return out;
}

// Empty when encoding fails, which the caller takes as no picture.
QByteArray png_of(const QImage& image) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return out;
}

}  // namespace

std::vector<std::string> local_files(const QMimeData* mime) {
  std::vector<std::string> out;
  if (mime == nullptr) return out;
  for (QUrl url : mime->urls()) {
    if (!url.isLocalFile()) continue;
    if (!url.host().isEmpty()) {
      if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) continue;
      // toLocalFile() would otherwise put the host into the path, as "//localhost/p".
      url.setHost(QString());
    }
    out.push_back(url.toLocalFile().toStdString());
  }
  return out;
}

std::function<ClipboardContent()> grab_clipboard(ClipboardOp::Kind kind) {
  using K = ClipboardOp::Kind;
  // The clipboard owns this object and may replace it once control returns to the event loop, so
  // no pointer to it goes into a closure.
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (mime == nullptr) return [] { return ClipboardContent{}; };
  switch (kind) {
    case K::ReadText: {
      ClipboardContent c;
      if (mime->hasText()) c.text = mime->text().toStdString();
      return [c = std::move(c)] { return c; };
    }
    case K::ReadFiles: {
      ClipboardContent c;
      c.files = local_files(mime);
      return [c = std::move(c)] { return c; };
    }
    case K::ReadPictures: {
      ClipboardContent c;
      c.files = local_files(mime);
      const QByteArray png = mime->data(QStringLiteral("image/png"));
      // Files and a picture can both be filled in here. Other picture types are not tried, unlike
      // in ReadImage.
      if (!png.isEmpty()) {
        c.image = EncodedImage{"png", bytes_of(png)};
      } else if (const QByteArray bmp = mime->data(QStringLiteral("image/bmp")); !bmp.isEmpty()) {
        c.image = EncodedImage{"bmp", bytes_of(bmp)};
      }
      return [c = std::move(c)] { return c; };
    }
    case K::ReadImage:
    case K::ReadRgba: {
      const QByteArray png = mime->data(QStringLiteral("image/png"));
      QByteArray bmp;
      // Asked for only without a PNG, so at most one of png, bmp and other holds data; the
      // closure's checks rely on this.
      if (png.isEmpty()) bmp = mime->data(QStringLiteral("image/bmp"));
      QImage other;
      if (png.isEmpty() && bmp.isEmpty() && mime->hasImage())
        other = qvariant_cast<QImage>(mime->imageData());
      const bool rgba = kind == K::ReadRgba;
      return [png, bmp, other, rgba] {
        ClipboardContent c;
        if (rgba) {
          QImage img = other;
          if (!png.isEmpty()) img = QImage::fromData(png, "PNG");
          if (!bmp.isEmpty()) img = QImage::fromData(bmp, "BMP");
          // Bytes that don't decode give a null image, and rgba stays unset.
          if (!img.isNull()) c.rgba = rgba_of(img);
        } else if (!png.isEmpty()) {
          c.image = EncodedImage{"png", bytes_of(png)};
        } else if (!bmp.isEmpty()) {
          c.image = EncodedImage{"bmp", bytes_of(bmp)};
        } else if (!other.isNull()) {
          // Some other picture type: handed on as PNG.
          const QByteArray encoded = png_of(other);
          if (!encoded.isEmpty()) c.image = EncodedImage{"png", bytes_of(encoded)};
        }
        return c;
      };
    }
    case K::WriteText:
      break;
  }
  return [] { return ClipboardContent{}; };
}

}  // namespace toolkit::core
