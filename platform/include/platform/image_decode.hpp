// Decoding and encoding pictures in our own types: bytes in, RGBA pixels and a size out.
// The header's claimed size is checked against the limits before any pixel is decoded.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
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
  // Largest width × height × 4 the decoder may allocate for the picture.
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

// Encodes with the format's default settings (GIF cannot be written). `quality` 0..100
// applies to JPEG and WebP; -1 is the encoder's default.
std::expected<std::vector<std::uint8_t>, Error> encode(const Picture& picture, Format format,
                                                       int quality = -1);

}  // namespace platform::image
