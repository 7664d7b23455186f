/*
 * Puts the VA-API and dav1d decoders behind one opening call, finds out whether each can be used,
 * and turns NV12 buffers with row padding into tightly packed pictures. Each availability answer
 * is probed once and kept for the process. `copy_nv12` proves the buffer large enough before
 * `pack_nv12`, which checks nothing itself, reads from it.
 */
#include "viewer/decode/nv12_decoder.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "log/log.hpp"
#include "viewer/decode/backends.hpp"

namespace zarnu::viewer::decode {

using detail::TARGET;

namespace {

// Returns a view into the caller's text, so that text must outlive it. Blank input gives an empty
// view; " 1\n" gives "1".
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// The variable counts only when its trimmed value is "1"; with "0" or an empty value the hardware
// is still probed.
bool probe_h264() {
  if (const char* value = std::getenv("ZARNU_NO_HW_DECODE");
      value != nullptr && trimmed(value) == "1") {
    log::info(TARGET, "ZARNU_NO_HW_DECODE is set; openh264 decodes H.264");
    return false;
  }
  const bool available = detail::vaapi_h264_usable();
  log::info(TARGET, "H.264 VA-API decoder", {{"available", available ? "true" : "false"}});
  return available;
}

// Here the mere presence of the variable is enough, even with an empty value.
bool probe_av1() {
  if (std::getenv("ZARNU_VIEWER_NO_AV1") != nullptr) {
    log::info(TARGET, "AV1 failed in an earlier viewer; this one takes H.264 only");
    return false;
  }
  const bool available = detail::dav1d_usable();
  log::info(TARGET, "AV1 decoder", {{"available", available ? "true" : "false"}});
  return available;
}

}  // namespace

std::string_view display_name(Codec codec) {
  return codec == Codec::H264 ? "H.264" : "AV1";
}

namespace detail {

// Copies row by row to drop the padding. Odd sizes round chroma up: 5×3 gives 15 luma bytes and 2
// chroma rows of 6 bytes. The caller must ensure that both planes hold the rows read.
Nv12Picture pack_nv12(const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* uv,
                      std::size_t uv_pitch, std::uint32_t width, std::uint32_t height) {
  const std::size_t chroma_rows = (height + 1) / 2;
  const std::size_t chroma_bytes = 2 * ((static_cast<std::size_t>(width) + 1) / 2);
  Nv12Picture picture;
  picture.width = width;
  picture.height = height;
  picture.y.resize(static_cast<std::size_t>(width) * height);
  picture.uv.resize(chroma_rows * chroma_bytes);
  for (std::size_t r = 0; r < height; ++r)
    std::memcpy(picture.y.data() + r * width, y + r * y_pitch, width);
  for (std::size_t r = 0; r < chroma_rows; ++r)
    std::memcpy(picture.uv.data() + r * chroma_bytes, uv + r * uv_pitch, chroma_bytes);
  return picture;
}

}  // namespace detail

// `luma_rows` may exceed `height`, as chroma starts after the allocated rows, not the visible
// ones. For 1920×1080 at pitch 2048 with 1088 rows, chroma begins at 2228224 and 3334016 bytes are
// needed.
std::expected<Nv12Picture, std::string> copy_nv12(const std::uint8_t* data, std::size_t length,
                                                  std::size_t pitch, std::uint32_t luma_rows,
                                                  std::uint32_t width, std::uint32_t height) {
  // Also guarantees at least one chroma row, so `chroma_rows - 1` below cannot wrap.
  if (width == 0 || height == 0) return std::unexpected(std::string("empty NV12 picture"));
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  const std::size_t chroma_rows = (static_cast<std::size_t>(height) + 1) / 2;
  const std::size_t chroma_bytes = 2 * ((static_cast<std::size_t>(width) + 1) / 2);
  // Tests by division, before multiplying. A zero pitch skips the test to avoid dividing by zero
  // and is refused later as narrower than the picture.
  if (pitch != 0 && (luma_rows > MAX / pitch || chroma_rows - 1 > MAX / pitch))
    return std::unexpected(std::string("NV12 size overflows"));
  const std::size_t luma = static_cast<std::size_t>(luma_rows) * pitch;
  // The last chroma row counts with its visible bytes alone, since a buffer may end without that
  // row's padding.
  const std::size_t chroma = (chroma_rows - 1) * pitch;
  // Subtracting from the maximum keeps the test itself from overflowing.
  if (luma > MAX - chroma || luma + chroma > MAX - chroma_bytes)
    return std::unexpected(std::string("NV12 size overflows"));
  const std::size_t needed = luma + chroma + chroma_bytes;
  if (luma_rows < height || pitch < width || length < needed || data == nullptr)
    return std::unexpected(fmt::format("NV12 buffer of {} bytes is short for {}×{} at stride {}",
                                       length, width, height, pitch));
  return detail::pack_nv12(data, pitch, data + luma, pitch, width, height);
}

// The first call probes and concurrent callers wait for it; later changes to the environment have
// no effect.
bool h264_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = probe_h264(); });
  return available;
}

bool av1_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = probe_av1(); });
  return available;
}

std::expected<std::unique_ptr<Nv12Decoder>, std::string> Nv12Decoder::open(Codec codec,
                                                                       std::uint32_t width,
                                                                       std::uint32_t height) {
  auto decoder = codec == Codec::H264 ? detail::open_vaapi_h264(width, height)
                                      : detail::open_dav1d(width, height);
  // The error passes through unlogged, for the caller to report.
  if (!decoder) return decoder;
  log::info(TARGET, codec == Codec::H264 ? "VA-API decoder open" : "dav1d decoder open",
            {{"codec", display_name(codec)},
             {"on_gpu", (*decoder)->on_gpu() ? "true" : "false"},
             {"width", width},
             {"height", height}});
  return decoder;
}

// Puts an empty temporal delimiter OBU in front unless the unit already begins with one; an empty
// input yields just those two bytes.
std::vector<std::uint8_t> with_temporal_delimiter(std::span<const std::uint8_t> access_unit) {
  std::vector<std::uint8_t> out;
  // The mask picks the OBU type bits and ignores the flags: 0x12 gives 0x10, a delimiter, while
  // 0x0A gives 0x08 and gets the prefix.
  const bool delimited = !access_unit.empty() && (access_unit[0] & 0x78) == 0x10;
  out.reserve(access_unit.size() + (delimited ? 0 : 2));
  if (!delimited) out.insert(out.end(), {0x12, 0x00});
  out.insert(out.end(), access_unit.begin(), access_unit.end());
  return out;
}

}  // namespace zarnu::viewer::decode
