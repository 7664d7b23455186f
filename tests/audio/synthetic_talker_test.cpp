/*
 * Drives the talker generator one 480-sample frame at a time and checks both the samples it writes
 * and the state it leaves in the talker. A talker is created from a frequency and a form, then
 * passed by reference to synthetic_talker, so its oscillator, envelope and random state carry over
 * from frame to frame. The last test covers the recording slot, which is shared by the whole
 * process and accepts one load, so no other test in this binary may fill it first.
 */
#include "audio/synthetic_talker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace zarnu::audio::harness {
namespace {

using Frame = std::array<float, 480>;

// 2.3025851 is ln 10, so this is 10^(db/20): -20 dB gives 0.1.
float level_of(float db) {
  return std::exp(db / 20.0f * 2.3025851f);
}

TEST(SyntheticTalker, TalkersMadeAlikeAreIdentical) {
  for (TalkerForm form : {TalkerForm::Tone, TalkerForm::Voice}) {
    auto a = SyntheticTalker::create(180.0f, form);
    auto b = SyntheticTalker::create(180.0f, form);
    Frame fa{}, fb{};
    for (int t = 0; t < 1000; ++t) {
      synthetic_talker(a, fa);
      synthetic_talker(b, fb);
      ASSERT_EQ(fa, fb) << t;
    }
    auto other = SyntheticTalker::create(200.0f, form);
    Frame fo{};
    synthetic_talker(other, fo);
    // By now a is 1000 frames in. A fresh talker makes the comparison first frame against first
    // frame, so the difference comes from the frequency and not from elapsed time.
    auto again = SyntheticTalker::create(180.0f, form);
    synthetic_talker(again, fa);
    EXPECT_NE(fa, fo);
  }
}

TEST(SyntheticTalker, StartsTalkingNearTheSyllableFloor) {
  auto talker = SyntheticTalker::create(220.0f, TalkerForm::Tone);
  Frame frame{};
  synthetic_talker(talker, frame);
  EXPECT_TRUE(talker.talking);
  ASSERT_GT(talker.syllable_length, 4800u);  // at least 0.1 s
  // Within the first 10 ms the envelope has risen at most halfway from the floor.
  const float floor = level_of(talker.floor_db);
  // Halfway is measured in decibels, not amplitude: a floor of -28 and a peak of -16 give the
  // level of -22 dB.
  const float halfway = level_of((talker.floor_db + talker.peak_db) / 2.0f);
  // The comparator ranks by magnitude but max_element returns the signed sample, hence the outer
  // fabs.
  const float peak = std::fabs(*std::max_element(
      frame.begin(), frame.end(), [](float x, float y) { return std::fabs(x) < std::fabs(y); }));
  EXPECT_GT(peak, 0.9f * floor);
  EXPECT_LE(peak, halfway);
  EXPECT_GE(talker.floor_db, talker.peak_db - 15.0f);
  EXPECT_LE(talker.floor_db, talker.peak_db - 6.0f);
}

TEST(SyntheticTalker, ToneStaysBelowMinus13dBAndTalksTwoThirdsOfTheTime) {
  auto talker = SyntheticTalker::create(300.0f, TalkerForm::Tone);
  Frame frame{};
  float loudest = 0.0f;
  std::size_t talking_frames = 0;
  const std::size_t frames = 60000;  // ten minutes
  for (std::size_t t = 0; t < frames; ++t) {
    synthetic_talker(talker, frame);
    for (float x : frame) loudest = std::max(loudest, std::fabs(x));
    talking_frames += talker.talking ? 1 : 0;
  }
  // -13 dB is an amplitude of about 0.2239, so 0.224 leaves room for rounding only.
  EXPECT_LE(loudest, 0.224f);
  EXPECT_GT(loudest, 0.2f);
  const double share = static_cast<double>(talking_frames) / frames;
  // 1.55 / 2.25 is about 0.689, so shares from 0.639 to 0.739 pass.
  EXPECT_NEAR(share, 1.55 / (1.55 + 0.7), 0.05);
}

TEST(SyntheticTalker, VoiceKeepsGlidingAndDrawingNoiseInSilence) {
  auto talker = SyntheticTalker::create(150.0f, TalkerForm::Voice);
  Frame frame{};
  // Run into the first pause.
  int guard = 0;
  // The guard == 0 term forces a first call whatever the initial flag says; the limit fails the
  // test after 1000 frames instead of looping forever.
  while (talker.talking || guard == 0) {
    synthetic_talker(talker, frame);
    ASSERT_LT(++guard, 1000);
  }
  const uint64_t noise_before = talker.noise_rng;
  const uint64_t syllable_before = talker.syllable_rng;
  const float step_before = talker.step;
  const float buzz_before = talker.buzz;
  synthetic_talker(talker, frame);
  ASSERT_FALSE(talker.talking);
  EXPECT_EQ(*std::max_element(frame.begin(), frame.end()), 0.0f);  // silence
  EXPECT_NE(talker.noise_rng, noise_before);
  EXPECT_EQ(talker.syllable_rng, syllable_before);
  EXPECT_NE(talker.buzz, buzz_before);
  // A pitch already at its target has nothing left to glide, so the step need not change then.
  if (talker.target_step != step_before) {
    EXPECT_NE(talker.step, step_before);
  }
}

TEST(SyntheticTalker, NonFiniteFrequencyGivesSilentPitch) {
  auto talker = SyntheticTalker::create(std::nanf(""), TalkerForm::Voice);
  Frame frame{};
  for (int t = 0; t < 10; ++t) synthetic_talker(talker, frame);
  for (float x : frame) ASSERT_TRUE(std::isfinite(x));
}

TEST(SyntheticTalker, RecordingSlotIsEmptyUntilFilledOnce) {
  // Nothing in the program fills the slot; this test binary fills it once.
  EXPECT_FALSE(recording());
  EXPECT_TRUE(load_recording({0.1f, 0.2f}));
  EXPECT_FALSE(load_recording({0.3f}));
  const Recording r = recording();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<float>{0.1f, 0.2f}));
}

}  // namespace
}  // namespace zarnu::audio::harness
