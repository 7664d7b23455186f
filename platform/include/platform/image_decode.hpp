// Decoding and encoding pictures in our own types: bytes in, RGBA pixels and a size out.
// The header's claimed size is checked against the limits before any pixel is decoded;
// the limit counts every picture buffer the decode holds at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::image {

enum class Format : std::uint8_t { Png, Jpeg, Gif, Webp, Bmp };

// Pixels row by row, 4 bytes each (R, G, B, A; alpha not premultiplied).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
  bool operator==(const Picture&) const = default;
};

struct Limits {
  // Most bytes of pictures held at once: the RGBA result (width × height × 4) and any
  // decoder's own copy beside it.
  std::uint64_t max_alloc_bytes = 0;
  std::uint32_t max_width = UINT32_MAX;
  std::uint32_t max_height = UINT32_MAX;
};

enum class ErrorKind : std::uint8_t {
  Unrecognised,  // the content is none of the accepted formats
  TooLarge,      // the header claims a size over the limits; nothing was decoded
  Failed,        // the decoder or encoder failed
};

struct Error {
  ErrorKind kind = ErrorKind::Failed;
  std::string message;
};

// The format the first bytes announce, among PNG, JPEG, GIF, WebP and BMP.
std::expected<Format, Error> detect(std::span<const std::uint8_t> bytes);

// Decodes the first frame of a picture in any of the five formats, found from the
// content.
std::expected<Picture, Error> decode(std::span<const std::uint8_t> bytes, const Limits& limits);

// Decodes `bytes` as `format` only.
std::expected<Picture, Error> decode_as(Format format, std::span<const std::uint8_t> bytes,
                                        const Limits& limits);

// A decoded picture kept in the decoder's own pixel layout (an indexed one takes a byte a
// pixel), read out as RGBA rows: for scaling without a full RGBA copy. A decoder that can
// shrink while decoding may hold a smaller copy than the picture's own size.
class Rows {
 public:
  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // The rows held: the picture's own size, or a reduced copy of it.
  std::uint32_t width() const;
  std::uint32_t height() const;
  // The picture's own size, as its header gives it.
  std::uint32_t source_width() const;
  std::uint32_t source_height() const;
  // 1, 2, 4 or 8: how many of the picture's own columns and rows each held one stands
  // for; the last ones stand for what remains.
  std::uint32_t reduction() const;
  // Rows `first` .. `first + count - 1` as RGBA, width × 4 bytes each, into `out`.
  void read(std::uint32_t first, std::uint32_t count, std::uint8_t* out) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// What a caller allocates beside the decoded rows for a picture of width × height (its
// scaled copy); counted against the limit with them.
using BesideBytes = std::function<std::uint64_t(std::uint32_t width, std::uint32_t height)>;

// The size a caller will scale a picture of width × height to (no larger than it).
using TargetSize = std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t width,
                                                                         std::uint32_t height)>;

// Decodes the first frame for reading row by row; the format is found from the content.
// With `target`, a JPEG is decoded by its own DCT scaling at the largest of 1/2, 1/4 and
// 1/8 that keeps both sides at least the target's, and the rows are that reduced copy.
std::expected<Rows, Error> decode_rows(std::span<const std::uint8_t> bytes, const Limits& limits,
                                       const BesideBytes& beside = {},
                                       const TargetSize& target = {});

// Encodes with the format's default settings (GIF cannot be written). `quality` 0..100
// applies to JPEG and WebP; -1 is the encoder's default.
std::expected<std::vector<std::uint8_t>, Error> encode(const Picture& picture, Format format,
                                                       int quality = -1);

}  // namespace platform::image
