#include "viewer/decode/rgba.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zarnu::viewer::decode {

namespace {

constexpr float KY = 1.1643835f;
constexpr float KRV = 1.5960267f;
constexpr float KGU = 0.39176223f;
constexpr float KGV = 0.81296754f;
constexpr float KBU = 2.017232f;

bool fits(const I420View& picture, std::span<std::uint8_t> out) {
  return out.size() == static_cast<std::size_t>(picture.width) * picture.height * 4;
}

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

// One pixel; also the tail of a row in the vector form.
inline void pixel(std::uint8_t y, std::uint8_t u, std::uint8_t v, std::uint8_t* out) {
  const float l = KY * (static_cast<float>(y) - 16.0f);
  const float cu = static_cast<float>(u) - 128.0f;
  const float cv = static_cast<float>(v) - 128.0f;
  out[0] = to_byte(std::fmaf(KRV, cv, l));
  out[1] = to_byte(std::fmaf(-KGV, cv, std::fmaf(-KGU, cu, l)));
  out[2] = to_byte(std::fmaf(KBU, cu, l));
  out[3] = 255;
}

void row_scalar(const I420View& p, std::uint32_t row, std::uint32_t from, std::uint8_t* out) {
  const std::uint8_t* y = p.y + row * p.y_stride;
  const std::uint8_t* u = p.u + (row / 2) * p.uv_stride;
  const std::uint8_t* v = p.v + (row / 2) * p.uv_stride;
  for (std::uint32_t x = from; x < p.width; ++x) pixel(y[x], u[x / 2], v[x / 2], out + x * 4);
}

__attribute__((target("avx2,fma"))) inline __m256 widen8(const std::uint8_t* bytes) {
  std::uint64_t eight = 0;
  std::memcpy(&eight, bytes, 8);
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(eight))));
}

// Four chroma samples, each for two neighbouring pixels.
__attribute__((target("avx2,fma"))) inline __m256 widen4_doubled(const std::uint8_t* bytes) {
  std::uint32_t four = 0;
  std::memcpy(&four, bytes, 4);
  const __m256i wide = _mm256_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(four)));
  const __m256i doubled =
      _mm256_permutevar8x32_epi32(wide, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
  return _mm256_cvtepi32_ps(doubled);
}

__attribute__((target("avx2,fma"))) inline __m256i to_bytes(__m256 value) {
  const __m256 held =
      _mm256_min_ps(_mm256_max_ps(value, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  return _mm256_cvttps_epi32(held);
}

__attribute__((target("avx2,fma"))) void convert_avx2(const I420View& p, std::uint8_t* out) {
  const __m256 ky = _mm256_set1_ps(KY);
  const __m256 krv = _mm256_set1_ps(KRV);
  const __m256 kgu = _mm256_set1_ps(-KGU);
  const __m256 kgv = _mm256_set1_ps(-KGV);
  const __m256 kbu = _mm256_set1_ps(KBU);
  const __m256 c16 = _mm256_set1_ps(16.0f);
  const __m256 c128 = _mm256_set1_ps(128.0f);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  const std::uint32_t whole = p.width & ~7u;
  for (std::uint32_t row = 0; row < p.height; ++row) {
    const std::uint8_t* y = p.y + row * p.y_stride;
    const std::uint8_t* u = p.u + (row / 2) * p.uv_stride;
    const std::uint8_t* v = p.v + (row / 2) * p.uv_stride;
    std::uint8_t* dst = out + static_cast<std::size_t>(row) * p.width * 4;
    for (std::uint32_t x = 0; x < whole; x += 8) {
      const __m256 l = _mm256_mul_ps(ky, _mm256_sub_ps(widen8(y + x), c16));
      const __m256 cu = _mm256_sub_ps(widen4_doubled(u + x / 2), c128);
      const __m256 cv = _mm256_sub_ps(widen4_doubled(v + x / 2), c128);
      const __m256i r = to_bytes(_mm256_fmadd_ps(krv, cv, l));
      const __m256i g = to_bytes(_mm256_fmadd_ps(kgv, cv, _mm256_fmadd_ps(kgu, cu, l)));
      const __m256i b = to_bytes(_mm256_fmadd_ps(kbu, cu, l));
      const __m256i rgba = _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                                           _mm256_or_si256(_mm256_slli_epi32(b, 16), alpha));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x * 4), rgba);
    }
    row_scalar(p, row, whole, dst);
  }
}

}  // namespace

bool rgba_simd_available() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

bool i420_to_rgba_reference(const I420View& picture, std::span<std::uint8_t> out) {
  if (!fits(picture, out)) return false;
  for (std::uint32_t row = 0; row < picture.height; ++row)
    row_scalar(picture, row, 0, out.data() + static_cast<std::size_t>(row) * picture.width * 4);
  return true;
}

bool i420_to_rgba(const I420View& picture, std::span<std::uint8_t> out) {
  if (!fits(picture, out)) return false;
  if (!rgba_simd_available()) return i420_to_rgba_reference(picture, out);
  convert_avx2(picture, out.data());
  return true;
}

}  // namespace zarnu::viewer::decode
