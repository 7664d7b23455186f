// Planar 4:2:0 to RGBA, limited-range BT.601, in 32-bit floating point with fused
// multiply-adds for the chroma terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zarnu::viewer::decode {

// A picture in three planes; chroma at half the resolution in both directions.
struct I420View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t y_stride = 0;
  std::size_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Fills `out` with R, G, B, 255 per pixel; false (nothing written) unless it holds exactly
// width × height × 4 bytes. Uses AVX2 and FMA where the processor has them; the bytes are
// those of `i420_to_rgba_reference`.
bool i420_to_rgba(const I420View& picture, std::span<std::uint8_t> out);

// The same conversion one pixel at a time.
bool i420_to_rgba_reference(const I420View& picture, std::span<std::uint8_t> out);

// Whether `i420_to_rgba` runs its AVX2 form on this processor.
bool rgba_simd_available();

}  // namespace zarnu::viewer::decode
