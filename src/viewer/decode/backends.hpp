// The decoders behind `Nv12Decoder::open` and the probes, one file each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "viewer/decode/nv12_decoder.hpp"

namespace zarnu::viewer::decode::detail {

inline constexpr const char* TARGET = "zarnu_client::viewer::mf_decode";

// libavcodec's h264 on VA-API, on the first render node whose driver decodes H.264.
bool vaapi_h264_usable();
std::expected<std::unique_ptr<Nv12Decoder>, std::string> open_vaapi_h264(std::uint32_t width,
                                                                       std::uint32_t height);

// dav1d.
bool dav1d_usable();
std::expected<std::unique_ptr<Nv12Decoder>, std::string> open_dav1d(std::uint32_t width,
                                                                  std::uint32_t height);

// Packs a picture of two planes with their own pitches (checked by the caller).
Nv12Picture pack_nv12(const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* uv,
                      std::size_t uv_pitch, std::uint32_t width, std::uint32_t height);

}  // namespace zarnu::viewer::decode::detail
