// The viewer's hardware-path video decoders: H.264 through libavcodec on VA-API (only when a
// render node decodes H.264) and AV1 through dav1d. Each picture comes out as packed NV12.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::viewer::decode {

enum class Codec : std::uint8_t { H264, Av1 };

// "H.264" or "AV1".
std::string_view display_name(Codec codec);

// The largest picture any decoder is let to make: a side of 8,192 and an area of
// 8,192 × 4,352 pixels.
inline constexpr std::uint32_t MAX_PICTURE_SIDE = 8192;
inline constexpr std::uint64_t MAX_PICTURE_AREA = 8192ull * 4352ull;

constexpr bool picture_size_allowed(std::uint32_t width, std::uint32_t height) {
  return width <= MAX_PICTURE_SIDE && height <= MAX_PICTURE_SIDE &&
         static_cast<std::uint64_t>(width) * height <= MAX_PICTURE_AREA;
}

// One decoded picture. The Y plane: height rows of width bytes. The UV plane:
// ceil(height / 2) rows of 2 × ceil(width / 2) bytes, U first. No gaps between rows.
struct Nv12Picture {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> uv;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Packs an NV12 picture held in one buffer: the chroma plane starts `luma_rows` × `pitch`
// bytes in. Fails with "empty NV12 picture", "NV12 size overflows" or
// "NV12 buffer of <length> bytes is short for <w>×<h> at stride <pitch>".
std::expected<Nv12Picture, std::string> copy_nv12(const std::uint8_t* data, std::size_t length,
                                                  std::size_t pitch, std::uint32_t luma_rows,
                                                  std::uint32_t width, std::uint32_t height);

// Whether this machine decodes H.264 on a GPU (false when ZARNU_NO_HW_DECODE is "1" after
// trimming). Computed once per process; later callers wait for the first.
bool h264_available();
// Whether AV1 can be decoded (false when ZARNU_VIEWER_NO_AV1 is set to any value). Computed
// once per process.
bool av1_available();

// One open decoder, owned by the decode thread.
class Nv12Decoder {
 public:
  virtual ~Nv12Decoder() = default;

  // A decoder for `codec` at the given size (a hint for H.264; AV1 follows the stream).
  static std::expected<std::unique_ptr<Nv12Decoder>, std::string> open(Codec codec,
                                                                     std::uint32_t width,
                                                                     std::uint32_t height);

  // One access unit (an Annex-B access unit or the OBUs of one temporal unit); every picture
  // it completes, in output order. `sample_time` is in units of 100 ns. After a failure the
  // decoder is not to be used again.
  virtual std::expected<std::vector<Nv12Picture>, std::string> decode(
      std::span<const std::uint8_t> access_unit, std::int64_t sample_time) = 0;
  // Ends the stream; what is still buffered is dropped.
  virtual void close() = 0;

  virtual bool on_gpu() const = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
};

// The access unit with a temporal delimiter OBU (0x12 0x00) in front, unless it starts with
// one.
std::vector<std::uint8_t> with_temporal_delimiter(std::span<const std::uint8_t> access_unit);

}  // namespace zarnu::viewer::decode
