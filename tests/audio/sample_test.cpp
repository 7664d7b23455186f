/*
 * Checks how float samples become integers and how non-finite values are neutralised. Conversions
 * clamp to the ends of the target type and turn NaN into zero, while the sanitising helpers
 * replace NaN and both infinities with zero.
 */
#include "audio/sample.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace zarnu::audio {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(Sample, ToI16SaturatesAndMapsNaNToZero) {
  // Full scale is 32768, so 0.5 gives 16384, while 1.0 would give 32768 and is clamped to 32767.
  const struct {
    float in;
    int16_t out;
  } cases[] = {{0.0f, 0},       {1.0f, 32767},   {-1.0f, -32768}, {2.5f, 32767},
               {-7.0f, -32768}, {INF, 32767},    {-INF, -32768},  {NaN, 0},
               {0.5f, 16384},   {-0.5f, -16384}, {1e-6f, 0}};
  for (const auto& c : cases) EXPECT_EQ(to_i16(c.in), c.out) << c.in;
  EXPECT_EQ(from_i16(-32768), -1.0f);
  EXPECT_EQ(to_i16(from_i16(1234)), 1234);
}

TEST(Sample, ToI32AndSaturateCast) {
  EXPECT_EQ(to_i32(NaN), 0);
  EXPECT_EQ(to_i32(3.0f), INT32_MAX);
  EXPECT_EQ(to_i32(-3.0f), INT32_MIN);
  EXPECT_EQ(saturate_cast<uint32_t>(-5.0), 0u);
  EXPECT_EQ(saturate_cast<uint32_t>(1e20), UINT32_MAX);
  EXPECT_EQ(saturate_cast<int64_t>(static_cast<double>(NaN)), 0);
  EXPECT_EQ(saturate_cast<uint16_t>(12.9), 12);
}

TEST(Sample, NonFiniteSamplesBecomeZero) {
  std::array<float, 5> frame{0.25f, NaN, INF, -INF, -0.5f};
  // Infinities are zeroed and counted like NaN here, whereas to_i16 clamps them to full scale.
  EXPECT_EQ(sanitize(std::span<float>(frame)), 3u);
  EXPECT_EQ(frame, (std::array<float, 5>{0.25f, 0.0f, 0.0f, 0.0f, -0.5f}));
  EXPECT_EQ(sanitize(NaN), 0.0f);
  float state = -INF;
  reset_if_non_finite(state);
  EXPECT_EQ(state, 0.0f);
  const std::array<float, 3> peaky{0.1f, NaN, -0.3f};
  EXPECT_FLOAT_EQ(peak(peaky), 0.3f);
  // The logarithm of zero is minus infinity, so the conversion has to bound its result.
  EXPECT_GT(gain_to_db(0.0f), -250.0f);
  EXPECT_NEAR(db_to_gain(-20.0f), 0.1f, 1e-6f);
}

}  // namespace
}  // namespace zarnu::audio
