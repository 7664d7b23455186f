/*
 * Checks the resampler's contract from the outside: which rates it accepts, how it queues input
 * and output, how far its ratio may be trimmed, and how clean the sound stays. Tests push samples
 * in with process(), which converts complete chunks and keeps the remainder, then drain the result
 * with read_exact() or read_up_to(). Sound quality is judged against sines computed directly at
 * the output rate, with a few samples of slack because the newest input waits for its neighbours.
 */
#include "audio/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace zarnu::audio::resample {
namespace {

// A later block passes the number of samples already sent as from, so that its phase continues the
// earlier one without a jump.
std::vector<float> sine(std::size_t n, double frequency, double rate, std::size_t from = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(
        0.5 * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(from + i) / rate));
  return out;
}

TEST(Resampler, ChunkIsTenMillisecondsOfInputAtLeast32) {
  const struct {
    uint32_t rate;
    // A hundredth of the rate, raised to 32 where that is less: 44100 gives 441, while 3000 would
    // give 30 and 1000 only 10.
    std::size_t chunk;
  } cases[] = {{44100, 441}, {16000, 160}, {3000, 32}, {48000, 480}, {1000, 32}};
  for (const auto& c : cases) {
    auto r = Resampler::adjustable(c.rate, 48000);
    ASSERT_TRUE(r) << c.rate;
    EXPECT_EQ(r->chunk(), c.chunk) << c.rate;
    EXPECT_DOUBLE_EQ(r->base_ratio(), 48000.0 / c.rate);
  }
}

TEST(Resampler, FixedAtEqualRatesIsNone) {
  // Two layers: the outer result says the rates were valid, the inner optional is empty because
  // equal rates need no conversion.
  auto none = Resampler::fixed(48000, 48000);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto some = Resampler::fixed(44100, 48000);
  ASSERT_TRUE(some);
  EXPECT_TRUE(some->has_value());
  // Adjustable resamplers exist at equal rates too.
  EXPECT_TRUE(Resampler::adjustable(48000, 48000));
}

TEST(Resampler, ZeroRatesAreRefused) {
  auto zero_out = Resampler::adjustable(48000, 0);
  ASSERT_FALSE(zero_out);
  EXPECT_EQ(zero_out.error(), "ratio must be above 0");
  EXPECT_FALSE(Resampler::fixed(48000, 0));
  // The ratio is output over input, so a zero input rate makes it infinite, while a zero output
  // rate above makes it 0; hence the two messages.
  auto zero_in = Resampler::fixed(0, 48000);
  ASSERT_FALSE(zero_in);
  EXPECT_EQ(zero_in.error(), "ratio must be finite");
}

TEST(Resampler, ConvertsWholeChunksOnly) {
  auto r = Resampler::adjustable(44100, 48000);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->process(sine(400, 1000, 44100)));
  EXPECT_EQ(r->queued_output(), 0u);
  EXPECT_EQ(r->queued_input(), 400u);
  // 400 + 41 samples complete one chunk of 441, which becomes about 441 * 48000 / 44100 = 480.
  ASSERT_TRUE(r->process(sine(41, 1000, 44100, 400)));
  EXPECT_EQ(r->queued_input(), 0u);
  EXPECT_NEAR(static_cast<double>(r->queued_output()), 480.0, 4.0);
}

TEST(Resampler, ReadExactAndReadUpTo) {
  auto made = Resampler::fixed(24000, 48000);
  ASSERT_TRUE(made && made->has_value());
  Resampler& r = **made;
  // -7 lies outside the sine's range of -0.5 to 0.5, so finding it afterwards proves that the
  // refused read wrote nothing.
  std::vector<float> out(1000, -7.0f);
  ASSERT_TRUE(r.process(sine(240, 500, 24000)));
  const std::size_t held = r.queued_output();
  // 240 samples at twice the rate make 480, less the few still waiting for later input.
  ASSERT_GE(held, 475u);
  ASSERT_LT(held, 480u);
  EXPECT_FALSE(r.read_exact(held + 1, out));
  EXPECT_EQ(out[0], -7.0f);
  EXPECT_EQ(r.queued_output(), held);
  EXPECT_TRUE(r.read_exact(0, out));
  EXPECT_TRUE(r.read_exact(held, out));
  EXPECT_EQ(r.queued_output(), 0u);

  ASSERT_TRUE(r.process(sine(240, 500, 24000, 240)));
  const std::size_t next = r.queued_output();
  EXPECT_EQ(r.read_up_to(100, out), 100u);
  // Asking for more than is queued hands over the rest, unlike read_exact(), which refuses and
  // leaves the queue as it was.
  EXPECT_EQ(r.read_up_to(1000, out), next - 100);
  EXPECT_EQ(r.read_up_to(10, out), 0u);
}

TEST(Resampler, SetRatioClampsToOnePercent) {
  auto r = Resampler::adjustable(44100, 48000);
  ASSERT_TRUE(r);
  const double base = r->base_ratio();
  const struct {
    double relative, target;
  } cases[] = {{1.05, base * 1.01}, {0.9, base / 1.01}, {1.004, base * 1.004}, {1.0, base}};
  for (const auto& c : cases) {
    EXPECT_TRUE(r->set_ratio(c.relative)) << c.relative;
    EXPECT_DOUBLE_EQ(r->target_ratio(), c.target) << c.relative;
  }
  EXPECT_FALSE(r->set_ratio(std::numeric_limits<double>::quiet_NaN()));
  // The refused NaN leaves the previous target, which is base because the last case set 1.0.
  EXPECT_DOUBLE_EQ(r->target_ratio(), base);

  auto fixed = Resampler::fixed(44100, 48000);
  ASSERT_TRUE(fixed && fixed->has_value());
  EXPECT_FALSE((*fixed)->set_ratio(1.005));
  EXPECT_TRUE((*fixed)->set_ratio(1.0));
}

// Resamples a 1 kHz tone and compares it with the tone at the output rate.
double tone_error(uint32_t in_rate, uint32_t out_rate) {
  auto made = Resampler::adjustable(in_rate, out_rate);
  EXPECT_TRUE(made);
  Resampler& r = *made;
  const std::size_t seconds = 1;
  const auto input = sine(in_rate * seconds, 1000, in_rate);
  EXPECT_TRUE(r.process(input));
  std::vector<float> out(r.queued_output());
  r.read_up_to(out.size(), out);
  // The output starts at the input's first sample: compare after the first 10 ms.
  double error = 0, signal = 0;
  for (std::size_t i = out_rate / 100; i < out.size(); ++i) {
    const double want = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) /
                                       static_cast<double>(out_rate));
    error += (out[i] - want) * (out[i] - want);
    signal += want * want;
  }
  const double produced = static_cast<double>(out.size());
  // All but the last input samples, which wait for the interpolation's next neighbours.
  const double held_back = 3.0 * out_rate / in_rate + 1.0;
  // The slack is about three input samples counted at the output rate: 4.3 for 44100 to 48000, 10
  // for 16000 to 48000.
  EXPECT_NEAR(produced, static_cast<double>(out_rate * seconds), held_back);
  return 10.0 * std::log10(signal / error);
}

TEST(Resampler, ToneSurvivesTheUsualRates) {
  const struct {
    uint32_t in, out;
  } cases[] = {{44100, 48000}, {48000, 44100}, {16000, 48000}, {48000, 48000}};
  // 40 dB means the error holds less than a ten-thousandth of the tone's power, about 1 % of its
  // amplitude.
  for (const auto& c : cases) EXPECT_GT(tone_error(c.in, c.out), 40.0) << c.in << "->" << c.out;
}

TEST(Resampler, RatioChangeHasNoStep) {
  auto made = Resampler::adjustable(48000, 48000);
  ASSERT_TRUE(made);
  Resampler& r = *made;
  const double f = 200;
  std::vector<float> out;
  std::size_t at = 0;
  for (int chunk = 0; chunk < 40; ++chunk) {
    // The trim comes midway through a tone whose phase runs on across chunks, so a jump in the
    // output can only come from the resampler.
    if (chunk == 20) {
      ASSERT_TRUE(r.set_ratio(1.01));
    }
    ASSERT_TRUE(r.process(sine(480, f, 48000, at)));
    at += 480;
    std::vector<float> part(r.queued_output());
    r.read_up_to(part.size(), part);
    out.insert(out.end(), part.begin(), part.end());
  }
  // Sample-to-sample change of a 200 Hz tone of amplitude 0.5 stays below 2 pi f / rate / 2.
  const double limit = 2.0 * std::numbers::pi * f / 48000.0 * 0.5 * 1.02;
  // The limit is about 0.0134 per sample, 2 % above the tone's steepest slope.
  for (std::size_t i = 1; i < out.size(); ++i)
    ASSERT_LT(std::fabs(out[i] - out[i - 1]), limit) << i;
  // 20 chunks at 1.01 give about 1 % more output.
  EXPECT_NEAR(static_cast<double>(out.size()), 480.0 * 20 + 480.0 * 20 * 1.01, 8.0);
}

TEST(Resampler, NonFiniteInputBecomesSilence) {
  auto made = Resampler::adjustable(44100, 48000);
  ASSERT_TRUE(made);
  std::vector<float> input(441 * 3, 0.1f);
  // The bad samples fall in the first and second chunks of 441; the clean third one shows whether
  // they linger in the resampler's state.
  input[100] = std::numeric_limits<float>::quiet_NaN();
  input[500] = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(made->process(input));
  std::vector<float> out(made->queued_output());
  made->read_up_to(out.size(), out);
  for (float x : out) ASSERT_TRUE(std::isfinite(x));
}

}  // namespace
}  // namespace zarnu::audio::resample
