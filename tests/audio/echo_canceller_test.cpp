#include "audio/echo_canceller.hpp"

#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "audio/synthetic_talker.hpp"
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

// Sweeps of 120-150 ms every 500 ms with digital silence between, as a friend's short
// words or a test chirp reach the speaker; the microphone hears nothing else.
class Bursts {
 public:
  Frame frame() {
    Frame f{};
    for (float& x : f) {
      const std::size_t in_period = n_ % 24'000;
      const std::size_t kind = (n_ / 24'000) % 3;
      const double lengths[] = {0.12, 0.12, 0.15}, from[] = {300, 600, 400},
                   to[] = {3500, 6000, 5000};
      const double t = static_cast<double>(in_period) / 48'000.0;
      if (t < lengths[kind])
        x = static_cast<float>(
            0.1 * std::sin(2.0 * 3.14159265358979 *
                           (from[kind] * t + (to[kind] - from[kind]) * t * t / (2.0 * lengths[kind]))));
      ++n_;
    }
    return f;
  }

 private:
  std::size_t n_ = 0;
};

// The echo of a burst goes on arriving after the burst has left the far frame, and dies
// away into exact silence: the canceller learns it anyway, at any place within its blocks.
TEST(EchoCanceller, LearnsTheEchoOfBurstsIntoASilentMicrophone) {
  for (const std::size_t delay : {300u, 1744u, 4000u}) {
    EchoCanceller aec;
    Bursts far;
    Room room(delay, 0.316f);
    const Measured r = run(aec, far, room, 1000, 300);
    RecordProperty("erle_db_" + std::to_string(delay), std::to_string(r.erle_db()));
    EXPECT_TRUE(aec.converged()) << delay;
    EXPECT_GT(r.erle_db(), 10.0) << delay;
  }
}

// A reverberant room: a direct path after 40 ms and reflections every 2 ms decaying by
// 60 dB over 150 ms; far-end speech from the synthetic talker, a second talker at the
// near end from `talk_from` to `talk_to` (frames), a quiet background.
class TalkingRoom {
 public:
  TalkingRoom(std::size_t talk_from, std::size_t talk_to) : from_(talk_from), to_(talk_to) {
    near_.syllable_rng = 0x9876;
    near_.noise_rng = 0x9876 * 3 + 1;
    far_.syllable_rng = 0x1234;
    far_.noise_rng = 0x1234 * 3 + 1;
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 1.0f);
    taps_.push_back({40 * 48, 0.5f});
    for (int ms = 2; ms < 150; ms += 2)
      taps_.push_back(
          {static_cast<std::size_t>((40 + ms) * 48),
           0.5f * 0.35f * n(rng) * static_cast<float>(std::pow(10.0, -3.0 * ms / 150.0))});
    line_.assign(taps_.back().first + 1, 0.0f);
  }
  // The next tick: the far frame and what the microphone hears.
  void next(Frame& far, Frame& mic) {
    harness::synthetic_talker(far_, far);
    Frame near{};
    harness::synthetic_talker(near_, near);
    const bool talking = tick_ >= from_ && tick_ < to_;
    for (std::size_t i = 0; i < far.size(); ++i) {
      line_[pos_] = far[i];
      float echo = 0.0f;
      for (const auto& [d, g] : taps_) echo += g * line_[(pos_ + line_.size() - d) % line_.size()];
      pos_ = (pos_ + 1) % line_.size();
      mic[i] = echo + (talking ? near[i] : 0.0f) + background_.next();
    }
    ++tick_;
  }

 private:
  harness::SyntheticTalker far_ =
      harness::SyntheticTalker::create(130.0f, harness::TalkerForm::Voice);
  harness::SyntheticTalker near_ =
      harness::SyntheticTalker::create(210.0f, harness::TalkerForm::Voice);
  std::vector<std::pair<std::size_t, float>> taps_;
  std::vector<float> line_;
  std::size_t pos_ = 0;
  test::Noise background_{5, 3e-4f};
  std::size_t from_, to_, tick_ = 0;
};

// Microphone and output energy of every frame of `frames`.
struct Trace {
  std::vector<double> mic, out;
  double reduction_db(std::size_t from, std::size_t to) const {
    double m = 0.0, o = 0.0;
    for (std::size_t t = from; t < to; ++t) {
      m += mic[t];
      o += out[t];
    }
    return 10.0 * std::log10(m / o);
  }
};

Trace run_room(TalkingRoom& room, std::size_t frames) {
  EchoCanceller aec;
  Trace r;
  Frame far{}, mic{};
  for (std::size_t t = 0; t < frames; ++t) {
    room.next(far, mic);
    r.mic.push_back(energy(mic));
    aec.push_far(far);
    aec.process(mic);
    r.out.push_back(energy(mic));
  }
  return r;
}

TEST(EchoCanceller, TenDecibelsOfSpeechEchoWithinOneSecond) {
  TalkingRoom room(10'000, 10'000);  // no near talker
  const Trace r = run_room(room, 300);
  // Over a trailing 500 ms, the first frame at 10 dB.
  std::size_t reached = 0;
  for (std::size_t t = 50; t <= r.mic.size() && reached == 0; ++t)
    if (r.reduction_db(t - 50, t) >= 10.0) reached = t;
  RecordProperty("frames_to_10_db", std::to_string(reached));
  EXPECT_GT(reached, 0u);
  EXPECT_LE(reached, 100u);
}

// The filter from before a double-talk stretch survives it: 0.5 to 1 s after the near
// talker stops, the reduction is within 3 dB of the second before it started.
TEST(EchoCanceller, BackToItsReductionWithinOneSecondOfDoubleTalk) {
  const struct { std::size_t from, to; } stretches[] = {{800, 1000}, {900, 1200}};
  for (const auto& s : stretches) {
    TalkingRoom room(s.from, s.to);
    const Trace r = run_room(room, s.to + 100);
    const double before = r.reduction_db(s.from - 100, s.from);
    const double after = r.reduction_db(s.to + 50, s.to + 100);
    EXPECT_GT(before, 15.0) << s.from;
    EXPECT_GE(after, before - 3.0) << s.from << ".." << s.to;
  }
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
