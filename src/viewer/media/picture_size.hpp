// Picture-size limits, checked on the headers of a frame before a decoder allocates for it:
// the H.264 SPS size and the AV1 sequence header's sizes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "viewer/media/av1_header.hpp"

namespace zarnu::viewer::media {

inline constexpr std::uint32_t MAX_PICTURE_SIDE = 8192;
inline constexpr std::uint64_t MAX_PICTURE_AREA = std::uint64_t{8192} * 4352;

// Both sides 1..8,192 and the area at most 8,192 × 4,352.
bool picture_size_allowed(PictureSize size);

struct H264SpsSize {
  PictureSize picture;  // after cropping
  PictureSize coded;    // whole macroblocks, both fields: what a decoder allocates
  bool operator==(const H264SpsSize&) const = default;
};

// One SPS NAL unit (header byte first, emulation prevention bytes in place).
std::optional<H264SpsSize> read_h264_sps(std::span<const std::uint8_t> nal);
// The first SPS of an Annex-B access unit; absent without one or when it cannot be read.
std::optional<H264SpsSize> h264_sps_size(std::span<const std::uint8_t> access_unit);

// Every SPS (H.264) or sequence header and first frame header (AV1) of the frame within the
// limits. A header that cannot be read as far as its size is refused too; a frame without
// one passes.
std::expected<void, std::string> check_picture_size(std::span<const std::uint8_t> data, bool av1);

}  // namespace zarnu::viewer::media
