#include "audio/echo_canceller.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "test_signals.hpp"

namespace zarnu::audio::aec {
namespace {

using test::energy;

// A room: the microphone hears the far end `delay` samples later, scaled by `gain`.
class Room {
 public:
  Room(std::size_t delay_samples, float gain) : line_(delay_samples, 0.0f), gain_(gain) {}
  Frame hear(const Frame& far) {
    Frame mic;
    for (std::size_t i = 0; i < mic.size(); ++i) {
      line_.push_back(far[i]);
      mic[i] = gain_ * line_.front();
      line_.pop_front();
    }
    return mic;
  }

 private:
  std::deque<float> line_;
  float gain_;
};

struct Measured {
  double mic_energy = 0.0;
  double out_energy = 0.0;
  double erle_db() const { return 10.0 * std::log10(mic_energy / out_energy); }
};

// Runs `frames` ticks and measures over the last `measured` of them.
template <class Source>
Measured run(EchoCanceller& aec, Source& far_source, Room& room, int frames, int measured) {
  Measured r;
  for (int t = 0; t < frames; ++t) {
    const Frame far = far_source.frame();
    Frame mic = room.hear(far);
    const Frame before = mic;
    aec.push_far(far);
    aec.process(mic);
    if (t >= frames - measured) {
      r.mic_energy += energy(before);
      r.out_energy += energy(mic);
    }
  }
  return r;
}

TEST(EchoCanceller, ConvergesOnDelayedAttenuatedNoise) {
  EchoCanceller aec;
  test::Noise far(7);
  Room room(960, 0.5f);  // two frames late, half as loud
  const Measured r = run(aec, far, room, 400, 100);
  RecordProperty("erle_db", std::to_string(r.erle_db()));
  EXPECT_TRUE(aec.converged());
  EXPECT_GT(r.erle_db(), 30.0);
  EXPECT_GT(aec.echo_reduction_db(), 20.0);
}

TEST(EchoCanceller, ConvergesOnSpeechLikeFarEndBehindBulkDelay) {
  EchoCanceller aec;
  aec.set_delay(20);
  test::SpeechLike far(11);
  Room room(480 * 25 + 137, 0.3f);  // 25 frames and a bit: inside [20, 50)
  const Measured r = run(aec, far, room, 600, 150);
  RecordProperty("erle_db", std::to_string(r.erle_db()));
  EXPECT_TRUE(aec.converged());
  EXPECT_GT(r.erle_db(), 20.0);
}

TEST(EchoCanceller, TakesOverOnlyAfterSixDecibels) {
  EchoCanceller aec;
  test::Noise far(3);
  Room room(960, 0.5f);
  int takeover = -1;
  for (int t = 0; t < 300 && takeover < 0; ++t) {
    const Frame f = far.frame();
    Frame mic = room.hear(f);
    const Frame before = mic;
    aec.push_far(f);
    aec.process(mic);
    if (aec.converged()) {
      takeover = t;
      EXPECT_LT(energy(mic), energy(before) / 3.98);
    } else {
      EXPECT_EQ(mic, before) << t;  // pass-through while learning
    }
  }
  EXPECT_GT(takeover, 0);
}

TEST(EchoCanceller, SilentFarEndPassesMicrophoneUntouched) {
  EchoCanceller aec;
  test::Noise near(5, 0.2f);
  const Frame silence{};
  for (int t = 0; t < 200; ++t) {
    Frame mic = near.frame();
    const Frame before = mic;
    if (t % 2 == 0) aec.push_far(silence);  // also when the tick pushes nothing
    aec.process(mic);
    ASSERT_EQ(mic, before) << t;
    EXPECT_FALSE(aec.far_active());
  }
  EXPECT_FALSE(aec.converged());
  EXPECT_EQ(aec.erle_stats().microphone, 0.0);
  EXPECT_EQ(aec.echo_reduction_db(), 0.0);
}

TEST(EchoCanceller, FarActiveFromMinusSixtyDecibels) {
  const struct {
    float amplitude;
    bool active;
  } cases[] = {{0.001f, true}, {0.000999f, false}, {0.5f, true}, {0.0f, false}};
  for (const auto& c : cases) {
    EchoCanceller aec;
    Frame mic{};
    aec.push_far(test::constant(c.amplitude));
    aec.process(mic);
    EXPECT_EQ(aec.far_active(), c.active) << c.amplitude;
  }
}

// Pushes one loud frame then `quiet` silent ones, processing each.
void push_marker(EchoCanceller& aec, int quiet) {
  Frame mic{};
  aec.push_far(test::constant(0.5f));
  aec.process(mic);
  for (int i = 0; i < quiet; ++i) {
    aec.push_far(Frame{});
    aec.process(mic);
  }
}

TEST(EchoCanceller, DelayPicksTheFarFrameAndKeepsHistory) {
  EchoCanceller aec;
  Frame mic{};
  aec.push_far(test::constant(0.5f));  // delay 0: the frame just pushed is the reference
  aec.process(mic);
  EXPECT_TRUE(aec.far_active());

  aec.set_delay(55);
  EXPECT_EQ(aec.delay(), 40u);

  EchoCanceller moved;
  push_marker(moved, 2);
  moved.set_delay(3);  // the marker is 3 frames behind the next push
  moved.push_far(Frame{});
  moved.process(mic);
  EXPECT_TRUE(moved.far_active());
  moved.push_far(Frame{});
  moved.process(mic);
  EXPECT_FALSE(moved.far_active());
}

TEST(EchoCanceller, SameDelayKeepsWhatWasLearnedOtherDelayForgets) {
  EchoCanceller aec;
  aec.set_delay(1);
  test::Noise far(9);
  Room room(480 + 200, 0.5f);
  run(aec, far, room, 300, 1);
  ASSERT_TRUE(aec.converged());
  aec.set_delay(1);
  EXPECT_TRUE(aec.converged());
  aec.set_delay(2);
  EXPECT_FALSE(aec.converged());
  EXPECT_EQ(aec.delay(), 2u);
  EXPECT_EQ(aec.erle_stats().output, 0.0);
}

TEST(EchoCanceller, ResetReturnsToFresh) {
  EchoCanceller aec;
  aec.set_delay(4);
  test::Noise far(2);
  Room room(4 * 480 + 960, 0.5f);
  run(aec, far, room, 300, 1);
  ASSERT_TRUE(aec.converged());
  aec.reset();
  EXPECT_FALSE(aec.converged());
  EXPECT_EQ(aec.delay(), 0u);
  EXPECT_EQ(aec.echo_reduction_db(), 0.0);
}

TEST(EchoCanceller, NonFiniteInputResetsAndRecovers) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (float b : bad) {
    EchoCanceller aec;
    test::Noise far(4);
    Room room(960, 0.5f);
    run(aec, far, room, 300, 1);
    ASSERT_TRUE(aec.converged());

    const Frame f = far.frame();
    Frame mic = room.hear(f);
    Frame expected = mic;
    mic[100] = b;
    expected[100] = 0.0f;
    aec.push_far(f);
    aec.process(mic);
    EXPECT_EQ(mic, expected) << b;  // unchanged but for the bad sample
    EXPECT_FALSE(aec.converged());

    // A bad far end is stored as silence; the canceller learns again afterwards.
    Frame poisoned = far.frame();
    poisoned[7] = b;
    Frame mic2 = room.hear(poisoned);
    aec.push_far(poisoned);
    aec.process(mic2);
    EXPECT_TRUE(test::all_finite(mic2));
    const Measured r = run(aec, far, room, 300, 50);
    EXPECT_TRUE(aec.converged());
    EXPECT_GT(r.erle_db(), 20.0) << b;
  }
}

TEST(EchoCanceller, NoAllocationPerFrame) {
  EchoCanceller aec;
  test::Noise far(1);
  Room room(960, 0.5f);
  std::vector<Frame> fars, mics;
  for (int t = 0; t < 200; ++t) {
    fars.push_back(far.frame());
    mics.push_back(room.hear(fars.back()));
  }
  testing::AllocCounter::start();
  for (int t = 0; t < 200; ++t) {
    aec.push_far(fars[t]);
    aec.process(mics[t]);
  }
  EXPECT_EQ(testing::AllocCounter::stop(), 0u);
  EXPECT_TRUE(aec.converged());  // both the learning and the converged paths ran
}

}  // namespace
}  // namespace zarnu::audio::aec
