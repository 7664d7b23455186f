#pragma once

// Sample conventions of the audio engine and the conversions every stage shares.
// Sound is mono float at 48 kHz in frames of 480 samples, nominally within [-1, 1].
// Non-finite values never pass a conversion: they become 0.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace zarnu::audio {

inline constexpr uint32_t SAMPLE_RATE = 48000;
inline constexpr std::size_t FRAME_SAMPLES = 480;

// A finite sample as it is; NaN and infinities as 0.
inline float sanitize(float x) {
  return std::isfinite(x) ? x : 0.0f;
}
inline double sanitize(double x) {
  return std::isfinite(x) ? x : 0.0;
}

// Replaces every non-finite sample of the span by 0; returns how many were replaced.
inline std::size_t sanitize(std::span<float> samples) {
  std::size_t replaced = 0;
  for (float& x : samples) {
    if (!std::isfinite(x)) {
      x = 0.0f;
      ++replaced;
    }
  }
  return replaced;
}

// Recursive filter state: a non-finite value resets to 0 so it cannot poison later output.
template <typename T>
inline void reset_if_non_finite(T& state) {
  if (!std::isfinite(state)) state = T{0};
}

// Float in [-1, 1] to 16-bit PCM: scaled by 32768, rounded, saturated; NaN gives 0.
inline int16_t to_i16(float x) {
  if (!(x == x)) return 0;  // NaN
  const float scaled = x * 32768.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(std::lrint(scaled));
}

inline float from_i16(int16_t x) {
  return static_cast<float>(x) / 32768.0f;
}

// Float to 32-bit PCM, saturated; NaN gives 0.
inline int32_t to_i32(float x) {
  if (!(x == x)) return 0;
  const double scaled = static_cast<double>(x) * 2147483648.0;
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(std::llrint(scaled));
}

inline float from_i32(int32_t x) {
  return static_cast<float>(static_cast<double>(x) / 2147483648.0);
}

// Any float to an integer type, saturated, NaN as 0, truncated toward zero.
template <typename Int>
inline Int saturate_cast(double x) {
  if (!(x == x)) return Int{0};
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (x <= lo) return std::numeric_limits<Int>::min();
  if (x >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(x);
}

// Device sample formats. Reading: integer scales as the formats define them, a non-finite
// float as 0. Writing: a non-finite sample as 0, integers truncated toward zero and
// saturated, float unchanged otherwise.
inline float from_device_f32(float x) {
  return sanitize(x);
}
inline float from_device_i16(int16_t x) {
  return static_cast<float>(x) / 32768.0f;
}
inline float from_device_i32(int32_t x) {
  return from_i32(x);
}
inline float from_device_u8(uint8_t x) {
  return (static_cast<float>(x) - 128.0f) / 128.0f;
}
inline float from_device_u16(uint16_t x) {
  return (static_cast<float>(x) - 32768.0f) / 32768.0f;
}

inline float to_device_f32(float x) {
  return sanitize(x);
}
inline int16_t to_device_i16(float x) {
  return saturate_cast<int16_t>(static_cast<double>(sanitize(x)) * 32768.0);
}
inline uint16_t to_device_u16(float x) {
  return static_cast<uint16_t>(static_cast<int32_t>(to_device_i16(x)) + 32768);
}
inline uint8_t to_device_u8(float x) {
  return static_cast<uint8_t>(saturate_cast<int8_t>(static_cast<double>(sanitize(x)) * 128.0) +
                              128);
}
inline int32_t to_device_i32(float x) {
  return saturate_cast<int32_t>(static_cast<double>(sanitize(x)) * 2147483648.0);
}

// The 16-bit form of recordings: clamped to [-1, 1], times 32767, rounded half away from
// zero; a non-finite sample as 0.
inline int16_t to_record_i16(float x) {
  const float c = std::fmin(1.0f, std::fmax(-1.0f, sanitize(x)));
  return static_cast<int16_t>(std::lround(c * 32767.0f));
}

// dB relative to full scale and back; silence reads as a very low level, never -inf.
inline float db_to_gain(float db) {
  return std::exp(db / 20.0f * 2.3025851f);
}
inline float gain_to_db(float gain) {
  const float g = std::fabs(sanitize(gain));
  return 20.0f * std::log10(g > 1e-10f ? g : 1e-10f);
}

// Largest magnitude of a frame, non-finite samples counted as 0.
inline float peak(std::span<const float> samples) {
  float p = 0.0f;
  for (float x : samples) {
    const float a = std::fabs(sanitize(x));
    if (a > p) p = a;
  }
  return p;
}

}  // namespace zarnu::audio
