// H.264 access units in Annex-B form: NAL units behind 00 00 01 or 00 00 00 01 start codes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zarnu::stream::rtp {

inline constexpr std::uint8_t NAL_IDR = 5;
inline constexpr std::uint8_t NAL_ACCESS_UNIT_DELIMITER = 9;

// The NAL units of `unit` in order, without start codes, as slices of `unit`. Zeros before a
// later start code are trimmed from the unit ahead of it; the last unit keeps its trailing
// zeros. Empty units are left out.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> unit);

// True when a NAL unit of `unit` is an IDR slice.
bool has_keyframe(std::span<const std::uint8_t> unit);

// Every NAL unit but access unit delimiters, each behind 00 00 00 01.
std::vector<std::uint8_t> normalize_annexb(std::span<const std::uint8_t> unit);

}  // namespace zarnu::stream::rtp
