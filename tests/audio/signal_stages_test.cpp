// Properties every stateful signal stage shares: non-finite or overflowing input never
// poisons its state, and a steady-state frame allocates nothing.
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "audio/dynamics_auto_gain.hpp"
#include "audio/dynamics_compressor.hpp"
#include "audio/dynamics_level.hpp"
#include "audio/dynamics_limiter.hpp"
#include "audio/echo_canceller.hpp"
#include "audio/echo_guard.hpp"
#include "audio/echo_path.hpp"
#include "audio/high_pass.hpp"
#include "audio/noise_filter.hpp"
#include "audio/residual_echo.hpp"
#include "test_signals.hpp"

namespace zarnu::audio {
namespace {

struct Stage {
  std::string name;
  std::function<void(Frame&)> run;
};

// Builds fresh state on each call. The lambdas hold it through shared_ptr, so it outlives this
// function and stays one object when a Stage is copied.
std::vector<Stage> stages() {
  auto hp = std::make_shared<pipeline::HighPass>();
  auto aec = std::make_shared<aec::EchoCanceller>();
  auto rs = std::make_shared<residual::ResidualSuppressor>();
  auto nf = std::make_shared<pipeline::NoiseFilter>();
  auto comp = std::make_shared<dynamics::Compressor>(dynamics::CompressorMode::Strong);
  auto lev = std::make_shared<dynamics::Leveler>(dynamics::LevelingMode::Firm, -20.0f);
  auto lim = std::make_shared<dynamics::Limiter>(-1.0f);
  auto agc = std::make_shared<dynamics::AutoGain>();
  auto detector = std::make_shared<echo::EchoPathDetector>();
  auto guard = std::make_shared<float>(0.0f);
  auto echo_estimate = std::make_shared<Frame>();
  return {
      {"high-pass", [hp](Frame& f) { hp->process(f); }},
      {"echo canceller",
       [aec](Frame& f) {
         // Must come before process, which rewrites f in place; otherwise the canceller would get
         // its own output as the far end.
         aec->push_far(f);  // the microphone hears the far end directly
         aec->process(f);
       }},
      {"residual suppressor",
       [rs, echo_estimate](Frame& f) {
         // Computed before process overwrites f, so a NaN in the frame reaches both the microphone
         // and the estimate input.
         for (std::size_t i = 0; i < f.size(); ++i) (*echo_estimate)[i] = 0.5f * f[i];
         rs->process(f, *echo_estimate, true, true);
       }},
      {"noise filter", [nf](Frame& f) { pipeline::denoise_frame(*nf, f); }},
      {"compressor", [comp](Frame& f) { comp->process(f); }},
      {"leveller", [lev](Frame& f) { lev->process(f); }},
      {"limiter", [lim](Frame& f) { lim->process(f); }},
      {"auto gain",
       [agc](Frame& f) {
         const float g = agc->fixed_step(f, true, 0.9f, false) * agc->step(f);
         // Sanitising covers the samples but not g: a NaN gain kept in agc would still spoil every
         // sample of later frames.
         for (float& x : f) x = sanitize(x) * g;
       }},
      {"echo path and guard",
       [detector, guard](Frame& f) {
         // Levels are measured before the samples are sanitised below, so the detector itself
         // meets the bad values.
         detector->push_far(dynamics::frame_level_db(f));
         detector->update(dynamics::frame_level_db(f));
         for (float& x : f) x = sanitize(x);
         echo::echo_guard_ramp(*guard, f, detector->far_only());
       }},
  };
}

std::vector<Frame> noise_frames(int count) {
  test::Noise noise(17, 0.1f);
  std::vector<Frame> frames(count);
  for (auto& f : frames) f = noise.frame();
  return frames;
}

TEST(SignalStages, RecoverFromNonFiniteAndOverflowingInput) {
  constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float INF = std::numeric_limits<float>::infinity();
  // Positions 0 and 479 are the ends of a 480-sample frame. The overflowing values are finite, so
  // a check for NaN and infinity lets them through, but their squares do not fit a float: 1e20
  // squared is 1e40, above the limit of about 3.4e38.
  const struct {
    const char* name;
    std::vector<std::pair<std::size_t, float>> samples;
  } poisons[] = {
      {"NaN", {{10, NaN}}},
      {"+Inf and -Inf", {{20, INF}, {21, -INF}}},
      {"mixed", {{0, NaN}, {1, INF}, {479, -INF}}},
      {"overflowing", {{0, 1e30f}, {1, -3e38f}, {240, 1e20f}}},
  };
  const auto frames = noise_frames(200);
  for (const auto& poison : poisons) {
    for (auto& stage : stages()) {
      for (int t = 0; t < 100; ++t) {
        Frame f = frames[t];
        stage.run(f);
      }
      Frame bad = frames[100];
      for (auto [i, v] : poison.samples) bad[i] = v;
      // The output of the bad frame itself is not checked; the requirement starts with the next
      // one, where a NaN kept in the state would surface.
      stage.run(bad);
      for (int t = 101; t < 200; ++t) {
        Frame f = frames[t];
        stage.run(f);
        ASSERT_TRUE(test::all_finite(f)) << stage.name << " after " << poison.name << " at " << t;
      }
      // Finite output is not enough: a stage whose gain stuck at zero would pass the loop above,
      // so one more frame must come out with some energy.
      Frame f = frames[0];
      stage.run(f);
      EXPECT_GT(test::energy(f), 0.0) << stage.name << " after " << poison.name;
    }
  }
}

TEST(SignalStages, NoAllocationPerFrame) {
  const auto frames = noise_frames(300);
  for (auto& stage : stages()) {
    std::vector<Frame> work(frames.begin(), frames.end());
    // Warm-up outside the count: buffers set up on first use may allocate here, but the 200 frames
    // after it may not.
    for (int t = 0; t < 100; ++t) stage.run(work[t]);
    testing::AllocCounter::start();
    for (int t = 100; t < 300; ++t) stage.run(work[t]);
    EXPECT_EQ(testing::AllocCounter::stop(), 0u) << stage.name;
  }
}

}  // namespace
}  // namespace zarnu::audio
