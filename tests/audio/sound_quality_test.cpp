// How the call sounds, in virtual time: the canceller through double talk, the echo-path
// detector in a reverberant room and with a silent far end, the jitter buffer against a
// fast sender and a delay spike, damaged Opus packets, the noise filter's voice
// probability, and the input bounds of the talker, the resampler and the leveller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/dynamics_compressor.hpp"
#include "audio/dynamics_level.hpp"
#include "audio/echo_canceller.hpp"
#include "audio/echo_path.hpp"
#include "audio/high_pass.hpp"
#include "audio/jitter.hpp"
#include "audio/microphone_chain.hpp"
#include "audio/noise_filter.hpp"
#include "audio/opus.hpp"
#include "audio/resampler.hpp"
#include "audio/synthetic_talker.hpp"
#include "test_signals.hpp"

namespace zarnu::audio {
namespace {

using harness::SyntheticTalker;
using harness::TalkerForm;

constexpr std::size_t N = FRAME_SAMPLES;

double energy(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return sum;
}

// A talker whose syllables follow their own pattern (`seed`).
SyntheticTalker talker(float hz, uint64_t seed) {
  SyntheticTalker t = SyntheticTalker::create(hz, TalkerForm::Voice);
  t.syllable_rng = seed;
  t.noise_rng = seed * 3 + 1;
  return t;
}

// A room: a direct path after `delay_ms` and reflections every 2 ms decaying by 60 dB over
// `t60_ms`, applied sample by sample to a stream.
class Room {
 public:
  Room(double delay_ms, double t60_ms, float gain, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    const auto delay = static_cast<std::size_t>(delay_ms * 48);
    taps_.push_back({delay, gain});
    for (double t = 2.0; t < t60_ms; t += 2.0)
      taps_.push_back(
          {delay + static_cast<std::size_t>(t * 48),
           gain * 0.35f * n(rng) * static_cast<float>(std::pow(10.0, -3.0 * t / t60_ms))});
    line_.assign(taps_.back().first + 1, 0.0f);
  }
  float next(float x) {
    line_[pos_] = x;
    float y = 0.0f;
    for (const auto& [d, g] : taps_) y += g * line_[(pos_ + line_.size() - d) % line_.size()];
    pos_ = (pos_ + 1) % line_.size();
    return y;
  }

 private:
  std::vector<std::pair<std::size_t, float>> taps_;
  std::vector<float> line_;
  std::size_t pos_ = 0;
};

// --- Echo canceller -------------------------------------------------------------------

// Far-end speech through a room, a near talker from `talk_from` to `talk_to`, a quiet
// background; the chain's high-pass in front of the canceller.
struct DoubleTalkScene {
  SyntheticTalker far = talker(130.0f, 0x1234);
  SyntheticTalker near = talker(210.0f, 0x9876);
  Room room{30.0, 200.0, 0.5f, 3};
  test::Noise background{5, 3e-4f};
  pipeline::HighPass high_pass;
  Frame far_frame{}, near_frame{}, mic{};

  void next(std::size_t t, std::size_t talk_from, std::size_t talk_to) {
    synthetic_talker(far, far_frame);
    synthetic_talker(near, near_frame);
    const bool talking = t >= talk_from && t < talk_to;
    for (std::size_t i = 0; i < N; ++i) {
      if (!talking) near_frame[i] = 0.0f;
      mic[i] = room.next(far_frame[i]) + near_frame[i] + background.next();
    }
    high_pass.process(mic);
  }
};

TEST(SoundQuality, CancellerIsNeverLouderThanItsInputAndKeepsWhatItLearnt) {
  DoubleTalkScene scene;
  aec::EchoCanceller canceller;
  constexpr std::size_t TALK_FROM = 800, TALK_TO = 1200, END = 1400;
  double mic_far = 0.0, out_far = 0.0;  // far end alone after the double talk
  double near_in = 0.0, cross = 0.0;    // near talker's share of the output
  Frame out{};
  for (std::size_t t = 0; t < END; ++t) {
    scene.next(t, TALK_FROM, TALK_TO);
    canceller.push_far(scene.far_frame);
    out = scene.mic;
    canceller.process(out);
    ASSERT_LE(energy(out), energy(scene.mic) * (1.0 + 1e-6)) << "frame " << t;
    if (t >= TALK_FROM && t < TALK_TO) {
      near_in += energy(scene.near_frame);
      for (std::size_t i = 0; i < N; ++i)
        cross += static_cast<double>(out[i]) * scene.near_frame[i];
    }
    if (t >= TALK_TO + 100) {
      mic_far += energy(scene.mic);
      out_far += energy(out);
    }
  }
  EXPECT_TRUE(canceller.converged());
  // The near talker passes within 3 dB (least-squares gain of the output on it).
  const double near_gain_db = 20.0 * std::log10(cross / near_in);
  EXPECT_GT(near_gain_db, -3.0);
  EXPECT_LT(near_gain_db, 3.0);
  // The filter did not learn the near talker: the echo is still well removed afterwards.
  EXPECT_GT(10.0 * std::log10(mic_far / out_far), 10.0);
}

TEST(SoundQuality, DoubleTalkSlowsTheAdaptation) {
  DoubleTalkScene scene;
  aec::EchoCanceller canceller;
  double quiet_scale = 0.0, talk_scale = 0.0;
  std::size_t quiet_frames = 0, talk_frames = 0;
  for (std::size_t t = 0; t < 1200; ++t) {
    scene.next(t, 800, 1200);
    canceller.push_far(scene.far_frame);
    Frame out = scene.mic;
    canceller.process(out);
    if (!canceller.far_active() || t < 500) continue;
    if (t < 800) {
      quiet_scale += canceller.last_step_scale();
      ++quiet_frames;
    } else if (energy(scene.near_frame) > 0.0) {
      talk_scale += canceller.last_step_scale();
      ++talk_frames;
    }
  }
  ASSERT_GT(quiet_frames, 0u);
  ASSERT_GT(talk_frames, 0u);
  EXPECT_GT(quiet_scale / quiet_frames, 0.6) << talk_scale / talk_frames;
  EXPECT_LT(talk_scale / talk_frames, 0.3);
}

// A microphone that suddenly carries a loud burst the far end cannot explain, the worst
// case of a filter's estimate: the output falls back to the microphone.
TEST(SoundQuality, CancellerFallsBackWhenItsEstimateWouldAddEcho) {
  aec::EchoCanceller canceller;
  test::Noise far_noise(1, 0.1f), near_noise(2, 0.001f);
  std::vector<Frame> far_history(3);
  for (std::size_t t = 0; t < 600; ++t) {
    Frame far = far_noise.frame();
    Frame mic{};
    // Half the far end, two frames late; from frame 400 on the path flips its sign.
    const Frame& late = far_history[t % 3];
    const float sign = t < 400 ? 1.0f : -1.0f;
    for (std::size_t i = 0; i < N; ++i) mic[i] = sign * 0.5f * late[i] + near_noise.next();
    far_history[t % 3] = far;
    canceller.push_far(far);
    Frame out = mic;
    canceller.process(out);
    ASSERT_LE(energy(out), energy(mic) * (1.0 + 1e-6)) << "frame " << t;
  }
  EXPECT_TRUE(canceller.converged());
}

// --- Echo-path detector ---------------------------------------------------------------

struct LevelScene {
  SyntheticTalker far = talker(140.0f, 0x4242);
  SyntheticTalker near = talker(220.0f, 0x7777);
  Room room;
  test::Noise background{9, 3e-4f};
  Frame far_frame{}, near_frame{}, mic{};
  explicit LevelScene(double t60_ms) : room(70.0, t60_ms, 0.3f, 17) {}

  // Levels of this frame's far end and microphone.
  std::pair<float, float> next(bool far_on, bool near_on) {
    synthetic_talker(far, far_frame);
    synthetic_talker(near, near_frame);
    for (std::size_t i = 0; i < N; ++i) {
      if (!far_on) far_frame[i] = 0.0f;
      mic[i] = room.next(far_frame[i]) + (near_on ? near_frame[i] : 0.0f) + background.next();
    }
    return {dynamics::frame_level_db(far_frame), dynamics::frame_level_db(mic)};
  }
};

TEST(SoundQuality, DetectorLocksInOrdinaryRooms) {
  for (double t60 : {150.0, 250.0, 300.0}) {
    SCOPED_TRACE(t60);
    LevelScene scene(t60);
    echo::EchoPathDetector detector;
    std::size_t locked_at = 0;
    for (std::size_t t = 0; t < 1500 && locked_at == 0; ++t) {
      const auto [far, mic] = scene.next(true, false);
      detector.push_far(far);
      detector.update(mic);
      if (detector.locked()) locked_at = t;
    }
    ASSERT_GT(locked_at, 0u) << "last correlation " << detector.last_analysis().correlation;
    EXPECT_NEAR(static_cast<double>(detector.locked_lag()), 7.0, 2.0);
  }
}

TEST(SoundQuality, DetectorNeverLocksWithoutTheFarEndInTheMicrophone) {
  struct Case {
    const char* name;
    bool far_on;  // the far end plays, but the microphone does not hear it
  };
  for (const Case c : {Case{"silent far end", false}, Case{"far end not heard", true}}) {
    SCOPED_TRACE(c.name);
    LevelScene scene(300.0);
    echo::EchoPathDetector detector;
    SyntheticTalker other = talker(150.0f, 0x5151);
    Frame played{};
    for (std::size_t t = 0; t < 6000; ++t) {
      const auto [far, mic] = scene.next(false, true);  // the microphone: near talker only
      (void)far;
      synthetic_talker(other, played);
      detector.push_far(c.far_on ? dynamics::frame_level_db(played) : -90.0f);
      detector.update(mic);
      ASSERT_FALSE(detector.locked()) << "frame " << t;
    }
  }
}

TEST(SoundQuality, AssumedEchoNeedsFarEndSound) {
  echo::EchoPathDetector detector(true);
  for (int t = 0; t < 20; ++t) {
    detector.push_far(-90.0f);
    EXPECT_TRUE(detector.update(-30.0f));
    EXPECT_FALSE(detector.far_only()) << t;
  }
  detector.push_far(-25.0f);
  detector.update(-30.0f);
  EXPECT_TRUE(detector.far_only());
  // Still within the assumed lag and two frames of the last sound...
  for (int t = 0; t < 8; ++t) {
    detector.push_far(-90.0f);
    detector.update(-30.0f);
    EXPECT_TRUE(detector.far_only()) << t;
  }
  // ...then the echo is over.
  detector.push_far(-90.0f);
  detector.update(-30.0f);
  EXPECT_FALSE(detector.far_only());
}

// The chain, as the pipeline wires it: with an assumed echo and a silent far end the
// guard never ducks the microphone; with far-end speech through a room the detector
// locks on the raw microphone, the canceller converges and the suppressor runs.
TEST(SoundQuality, ChainEngagesSuppressorAndDucksOnlyWithFarSound) {
  {
    pipeline::PipelineSettings settings;
    settings.assume_echo = true;
    auto chain =
        pipeline::build_microphone_chain(settings, std::make_shared<pipeline::PipelineStats>());
    ASSERT_TRUE(chain.has_value());
    SyntheticTalker near = talker(200.0f, 0x31);
    const Frame silence{};
    Frame mic{};
    for (int t = 0; t < 300; ++t) {
      synthetic_talker(near, mic);
      pipeline::set_reference(**chain, silence);
      ASSERT_TRUE(pipeline::process_microphone(**chain, mic).has_value());
      ASSERT_EQ((*chain)->guard_db, 0.0f) << t;
    }
  }
  {
    pipeline::PipelineSettings settings;
    auto chain =
        pipeline::build_microphone_chain(settings, std::make_shared<pipeline::PipelineStats>());
    ASSERT_TRUE(chain.has_value());
    auto& c = **chain;
    LevelScene scene(250.0);
    std::size_t suppressing = 0;
    for (std::size_t t = 0; t < 1000; ++t) {
      scene.next(true, false);
      pipeline::set_reference(c, scene.far_frame);
      Frame frame = scene.mic;
      const float mic_db = dynamics::frame_level_db(frame);
      pipeline::cancel_echo(c, frame);
      pipeline::track_echo_path(c, mic_db);
      if (t >= 500 && c.residual_active && pipeline::far_only(c) && c.canceller.far_active())
        ++suppressing;
    }
    EXPECT_TRUE(c.detector.locked());
    EXPECT_TRUE(c.canceller.converged());
    EXPECT_GT(c.residual.leak(), 0.0f);
    EXPECT_GT(suppressing, 150u);
  }
}

// Far-end speech alone on a room path through the chain's canceller and suppressor: the
// echo is 30 dB down over frames 600..1000 (6 to 10 s), and the suppressor's leak is learnt
// from its first frame.
TEST(SoundQuality, ChainReachesThirtyDecibelsOfEchoReductionOnARoomPath) {
  pipeline::PipelineSettings settings;
  auto chain =
      pipeline::build_microphone_chain(settings, std::make_shared<pipeline::PipelineStats>());
  ASSERT_TRUE(chain.has_value());
  auto& c = **chain;
  SyntheticTalker far = talker(130.0f, 0x4321);
  Room room(40.0, 150.0, 0.5f, 9);
  test::Noise background(6, 3e-4f);
  Frame far_frame{}, mic{};
  double mic_energy = 0.0, out_energy = 0.0;
  bool first_leak_checked = false;
  for (std::size_t t = 0; t < 1000; ++t) {
    synthetic_talker(far, far_frame);
    for (std::size_t i = 0; i < N; ++i) mic[i] = room.next(far_frame[i]) + background.next();
    pipeline::set_reference(c, far_frame);
    Frame frame = mic;
    const float mic_db = dynamics::frame_level_db(frame);
    const bool learning_before = c.residual.leak() > 0.0f;
    pipeline::cancel_echo(c, frame);
    pipeline::track_echo_path(c, mic_db);
    if (!first_leak_checked && !learning_before && c.residual.leak() > 0.0f) {
      // A running mean: the first learnt value is the whole measured ratio, not 5 % of it.
      EXPECT_GT(c.residual.leak(), 0.05f) << t;
      first_leak_checked = true;
    }
    if (t >= 600) {
      mic_energy += energy(mic);
      out_energy += energy(frame);
    }
  }
  EXPECT_TRUE(first_leak_checked);
  const double reduction_db = 10.0 * std::log10(mic_energy / out_energy);
  RecordProperty("reduction_db", std::to_string(reduction_db));
  EXPECT_GE(reduction_db, 30.0);
}

// A detector locked `lag` frames back: far levels jump at random and the microphone hears
// them that late.
echo::EchoPathDetector detector_locked_at(std::uint32_t lag) {
  echo::EchoPathDetector d;
  std::mt19937 rng(17);
  std::vector<float> far(lag + 1, -90.0f);
  for (std::size_t t = 0; t < 3000 && !(d.locked() && d.locked_lag() == lag); ++t) {
    far[t % far.size()] = rng() % 2 ? -20.0f : -50.0f;
    d.push_far(far[t % far.size()]);
    d.update(far[(t + 1) % far.size()] - 10.0f);
  }
  return d;
}

// The canceller's delay follows the detector's lag out of its reach, unless the canceller
// removes 10 dB: then the echo is within reach whatever the lag reads (a far end that
// repeats fools the level correlation), and a move would throw the filter away.
TEST(SoundQuality, AWorkingCancellerKeepsItsDelayWhenTheLagReadsFarOff) {
  const echo::EchoPathDetector off = detector_locked_at(54);
  ASSERT_TRUE(off.locked());
  ASSERT_EQ(off.locked_lag(), 54u);
  for (const bool working : {true, false}) {
    SCOPED_TRACE(working ? "working" : "not working");
    pipeline::PipelineSettings settings;
    auto chain =
        pipeline::build_microphone_chain(settings, std::make_shared<pipeline::PipelineStats>());
    ASSERT_TRUE(chain.has_value());
    auto& c = **chain;
    SyntheticTalker far = talker(130.0f, 0x4321);
    Room room(40.0, 150.0, 0.5f, 9);
    Frame far_frame{}, frame{};
    for (std::size_t t = 0; t < (working ? 600u : 0u); ++t) {
      synthetic_talker(far, far_frame);
      for (std::size_t i = 0; i < N; ++i) frame[i] = room.next(far_frame[i]);
      pipeline::set_reference(c, far_frame);
      const float mic_db = dynamics::frame_level_db(frame);
      pipeline::cancel_echo(c, frame);
      pipeline::track_echo_path(c, mic_db);
    }
    ASSERT_EQ(c.canceller.echo_reduction_db() >= 10.0, working);
    ASSERT_EQ(c.canceller.delay(), 0u);
    c.detector = off;
    pipeline::track_echo_path(c, -30.0f);
    EXPECT_EQ(c.canceller.delay(), working ? 0u : 40u);  // 54 - 10, at most 40
    EXPECT_EQ(c.canceller.converged(), working);
  }
}

// --- Jitter buffer --------------------------------------------------------------------

std::array<uint8_t, 3> payload(uint16_t seq) {
  return {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 0x5a};
}

TEST(SoundQuality, JitterDepthStaysBoundedAgainstAFastSender) {
  for (const double surplus : {0.005, 0.01, 0.02}) {
    SCOPED_TRACE(surplus);
    auto buffer = jitter::JitterBuffer::create(jitter::JitterMode::automatic(), 64);
    uint64_t sent = 0;
    int64_t worst = 0;
    for (uint64_t t = 0; t < 60'000; ++t) {  // ten minutes
      // Every frame the sender's clock has produced by now, two ticks of network delay.
      while (static_cast<double>(sent) < static_cast<double>(t) * (1.0 + surplus)) {
        buffer.push(static_cast<uint16_t>(sent), payload(static_cast<uint16_t>(sent)));
        ++sent;
      }
      (void)buffer.pop();
      buffer.set_quiet(false);  // continuous speech
      if (t >= 1000)
        worst = std::max(
            worst, static_cast<int64_t>(buffer.buffered()) - static_cast<int64_t>(buffer.target()));
    }
    EXPECT_LE(worst, 3);
    EXPECT_EQ(buffer.counters().resets, 0u);
    EXPECT_GT(buffer.counters().skips, static_cast<uint64_t>(60'000 * surplus * 0.9));
    EXPECT_NEAR(buffer.surplus(), surplus, surplus * 0.3);
  }
}

TEST(SoundQuality, JitterShedsADelaySpikeWithinFiveSeconds) {
  auto buffer = jitter::JitterBuffer::create(jitter::JitterMode::automatic(), 64);
  // Packets take 2 ticks, 32 ticks from 1,000 to 2,000 (the buffer re-anchors on the late
  // stream), then 2 again: the 300 ms in flight arrive together.
  std::vector<std::pair<uint64_t, uint16_t>> arrivals;
  for (uint16_t s = 0; s < 8000; ++s) {
    const uint64_t delay = s >= 1000 && s < 2000 ? 32 : 2;
    arrivals.push_back({s + delay, s});
  }
  std::stable_sort(arrivals.begin(), arrivals.end());
  std::size_t next = 0;
  uint64_t shed_at = 0;
  int64_t peak = 0;
  for (uint64_t t = 0; t < 7900; ++t) {
    while (next < arrivals.size() && arrivals[next].first <= t) {
      buffer.push(arrivals[next].second, payload(arrivals[next].second));
      ++next;
    }
    (void)buffer.pop();
    buffer.set_quiet(false);
    const int64_t over = static_cast<int64_t>(buffer.buffered()) - buffer.target();
    if (t >= 2000) peak = std::max(peak, over);
    if (t >= 2032 && shed_at == 0 && over <= 1) shed_at = t;
  }
  EXPECT_GT(peak, 15);
  ASSERT_GT(shed_at, 0u);
  // Within 5 s of the last packet of the spike.
  EXPECT_LE(shed_at - 2032, 500u);
}

// --- Opus -----------------------------------------------------------------------------

TEST(SoundQuality, DamagedPacketsDecodeToBoundedCountedFrames) {
  auto decoder = opus::Decoder::create(1);
  ASSERT_TRUE(decoder.has_value());
  std::mt19937 rng(99);
  std::array<float, N> out{};
  for (int k = 0; k < 3000; ++k) {
    std::vector<uint8_t> packet(1 + rng() % 200);
    for (auto& b : packet) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(decoder->decode_or_conceal(packet, out), N);
    for (float x : out) ASSERT_TRUE(std::isfinite(x) && std::fabs(x) <= 1.0f) << k;
  }

  // Well-formed packets of another length than the stream's 10 ms: concealed, counted.
  auto encoder = opus::Encoder::create(1, 2048);
  ASSERT_TRUE(encoder.has_value());
  for (const std::size_t samples : {std::size_t{120}, std::size_t{240}, std::size_t{960}}) {
    SCOPED_TRACE(samples);
    std::vector<float> pcm(samples, 0.1f);
    std::array<uint8_t, 512> packet{};
    auto n = encoder->encode(pcm, packet);
    ASSERT_TRUE(n.has_value());
    const uint64_t before = decoder->rejected();
    out.fill(7.0f);
    EXPECT_EQ(decoder->decode_or_conceal(std::span<const uint8_t>(packet.data(), *n), out), N);
    EXPECT_EQ(decoder->rejected(), before + 1);
    for (float x : out) ASSERT_LE(std::fabs(x), 1.0f);
  }
}

// --- Noise filter ---------------------------------------------------------------------

TEST(SoundQuality, VoiceProbabilityLowOnNoiseHighOnSpeech) {
  pipeline::NoiseFilter filter;
  filter.warm_up();
  test::Noise noise(21, 0.003f);  // about -50 dBFS
  Frame f{};
  // Steady noise: below 0.3 within half a second.
  for (int t = 0; t < 300; ++t) {
    f = noise.frame();
    const float p = pipeline::denoise_frame(filter, f);
    if (t >= 50) ASSERT_LT(p, 0.3f) << t;
  }
  // Speech over the same noise: above 0.7 on the sounding frames.
  SyntheticTalker voice = talker(160.0f, 0x2468);
  int sounding = 0, high = 0;
  Frame speech{};
  for (int t = 0; t < 1000; ++t) {
    synthetic_talker(voice, speech);
    f = noise.frame();
    for (std::size_t i = 0; i < N; ++i) f[i] += speech[i];
    const float p = pipeline::denoise_frame(filter, f);
    if (dynamics::frame_level_db(speech) > -35.0f) {
      ++sounding;
      if (p > 0.7f) ++high;
    }
  }
  ASSERT_GT(sounding, 100);
  EXPECT_GT(static_cast<double>(high) / sounding, 0.9);
}

// --- Input bounds ---------------------------------------------------------------------

TEST(SoundQuality, SmallInputBounds) {
  for (float hz : {-1.0f, NAN, INFINITY, -INFINITY}) {
    EXPECT_FALSE(SyntheticTalker::make(hz, TalkerForm::Voice).has_value()) << hz;
    SyntheticTalker t = SyntheticTalker::create(hz, TalkerForm::Voice);
    Frame f;
    f.fill(1.0f);
    synthetic_talker(t, f);
    for (float x : f) ASSERT_EQ(x, 0.0f);
  }
  EXPECT_TRUE(SyntheticTalker::make(0.0f, TalkerForm::Tone).has_value());
  EXPECT_TRUE(SyntheticTalker::make(180.0f, TalkerForm::Voice).has_value());

  EXPECT_FALSE(resample::Resampler::fixed(384'001, 48'000).has_value());
  EXPECT_FALSE(resample::Resampler::adjustable(1'000'000, 48'000).has_value());
  EXPECT_TRUE(resample::Resampler::fixed(384'000, 48'000).has_value());

  dynamics::Leveler leveler(dynamics::LevelingMode::Firm, -20.0f);
  for (float reference : {-20.0f, NAN, INFINITY}) {
    leveler.set_reference(reference);
    for (float level : {0.5f, 1e30f, 3e38f, NAN}) {
      Frame f;
      f.fill(level);
      leveler.process(f);
      for (float x : f) ASSERT_TRUE(std::isfinite(x)) << reference << " " << level;
    }
  }
}

}  // namespace
}  // namespace zarnu::audio
