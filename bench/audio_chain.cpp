// Cost of the microphone chain's signal stages per 10 ms frame. The counter "of_10ms" is
// the wall time per frame as a fraction of the 10 ms real-time budget (0.05 = 5 % of one
// core).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "audio/dynamics_auto_gain.hpp"
#include "audio/dynamics_compressor.hpp"
#include "audio/dynamics_level.hpp"
#include "audio/dynamics_limiter.hpp"
#include "audio/echo_canceller.hpp"
#include "audio/echo_guard.hpp"
#include "audio/echo_path.hpp"
#include "audio/fft.hpp"
#include "audio/frame.hpp"
#include "audio/high_pass.hpp"
#include "audio/microphone_chain.hpp"
#include "audio/noise_filter.hpp"
#include "audio/opus.hpp"
#include "audio/pipeline_settings.hpp"
#include "audio/pipeline_stats.hpp"
#include "audio/residual_echo.hpp"

#include <kiss_fftr.h>

namespace {

using namespace zarnu::audio;

constexpr std::size_t FRAMES = 128;

// A far end of speech-like noise bursts and a microphone that hears it two frames late
// and half as loud over a quiet near end.
struct Signals {
  std::vector<Frame> far, mic;
  Signals() : far(FRAMES), mic(FRAMES) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> line(2 * FRAME_SAMPLES, 0.0f);
    std::size_t pos = 0;
    for (std::size_t t = 0; t < FRAMES; ++t) {
      const float envelope = (t / 15) % 3 == 2 ? 0.05f : 1.0f;
      for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        far[t][i] = envelope * noise(rng);
        mic[t][i] = 0.5f * line[pos] + 0.01f * noise(rng);
        line[pos] = far[t][i];
        pos = (pos + 1) % line.size();
      }
    }
  }
};

const Signals& signals() {
  static const Signals s;
  return s;
}

void report(benchmark::State& state) {
  state.counters["of_10ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs `step(t, frame)` once per iteration on the microphone frames in turn.
template <class Step>
void run(benchmark::State& state, Step step) {
  const auto& s = signals();
  for (std::size_t t = 0; t < 2 * FRAMES; ++t) {  // steady state first
    Frame f = s.mic[t % FRAMES];
    step(t % FRAMES, f);
  }
  std::size_t t = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Frame f = s.mic[t];
    step(t, f);
    benchmark::DoNotOptimize(f.data());
    benchmark::ClobberMemory();
    t = (t + 1) % FRAMES;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0)
    state.counters["of_10ms"] = elapsed.count() / static_cast<double>(state.iterations()) / 0.01;
}

void BM_HighPass(benchmark::State& state) {
  pipeline::HighPass hp;
  run(state, [&](std::size_t, Frame& f) { hp.process(f); });
}
BENCHMARK(BM_HighPass);

void BM_EchoCancellerLearning(benchmark::State& state) {
  aec::EchoCanceller canceller;
  run(state, [&](std::size_t t, Frame& f) {
    canceller.push_far(signals().far[t]);
    canceller.process(f);
  });
}
BENCHMARK(BM_EchoCancellerLearning);

void BM_EchoCancellerSilentFarEnd(benchmark::State& state) {
  aec::EchoCanceller canceller;
  const Frame silence{};
  run(state, [&](std::size_t, Frame& f) {
    canceller.push_far(silence);
    canceller.process(f);
  });
}
BENCHMARK(BM_EchoCancellerSilentFarEnd);

void BM_ResidualSuppressor(benchmark::State& state) {
  residual::ResidualSuppressor rs;
  Frame echo{};
  run(state, [&](std::size_t t, Frame& f) {
    for (std::size_t i = 0; i < f.size(); ++i) echo[i] = 0.9f * f[i];
    rs.process(f, echo, t % 2 == 0, true);
  });
}
BENCHMARK(BM_ResidualSuppressor);

void BM_NoiseFilter(benchmark::State& state) {
  pipeline::NoiseFilter nf;
  nf.warm_up();
  run(state,
      [&](std::size_t, Frame& f) { benchmark::DoNotOptimize(pipeline::denoise_frame(nf, f)); });
}
BENCHMARK(BM_NoiseFilter);

void BM_EchoPathDetector(benchmark::State& state) {
  echo::EchoPathDetector d;
  run(state, [&](std::size_t t, Frame& f) {
    d.push_far(dynamics::frame_level_db(signals().far[t]));
    benchmark::DoNotOptimize(d.update(dynamics::frame_level_db(f)));
  });
}
BENCHMARK(BM_EchoPathDetector);

void BM_AutoGain(benchmark::State& state) {
  dynamics::AutoGain agc;
  run(state, [&](std::size_t, Frame& f) {
    const float g = agc.fixed_step(f, true, 0.9f, false);
    for (float& x : f) x *= g;
  });
}
BENCHMARK(BM_AutoGain);

void BM_Compressor(benchmark::State& state) {
  dynamics::Compressor comp(dynamics::CompressorMode::Light);
  run(state, [&](std::size_t, Frame& f) { comp.process(f); });
}
BENCHMARK(BM_Compressor);

void BM_Leveler(benchmark::State& state) {
  dynamics::Leveler lev(dynamics::LevelingMode::Firm, -20.0f);
  run(state, [&](std::size_t, Frame& f) { lev.process(f); });
}
BENCHMARK(BM_Leveler);

void BM_Limiter(benchmark::State& state) {
  dynamics::Limiter lim(-1.0f);
  run(state, [&](std::size_t, Frame& f) { lim.process(f); });
}
BENCHMARK(BM_Limiter);

void BM_EchoGuard(benchmark::State& state) {
  float gain = 0.0f;
  run(state, [&](std::size_t t, Frame& f) { echo::echo_guard_ramp(gain, f, (t / 8) % 2 == 0); });
}
BENCHMARK(BM_EchoGuard);

void BM_OpusVoiceEncode(benchmark::State& state) {
  auto encoder = opus::Encoder::voice(64'000);
  if (!encoder) {
    state.SkipWithError("no voice encoder");
    return;
  }
  std::array<std::uint8_t, opus::MAX_VOICE_PACKET> packet{};
  run(state, [&](std::size_t, Frame& f) { benchmark::DoNotOptimize(encoder->encode(f, packet)); });
}
BENCHMARK(BM_OpusVoiceEncode);

// The product chain (build_microphone_chain, process_microphone) with the canceller
// learning on every frame, beside the voice encoder alone over the same frames in the
// same run, interleaved: each iteration runs both on the same frame, which one first
// alternating, each timed on its own. "x_opus" is the chain's time over the encoder's.
void BM_MicrophoneChain(benchmark::State& state) {
  auto chain = pipeline::build_microphone_chain(pipeline::PipelineSettings{},
                                                std::make_shared<pipeline::PipelineStats>());
  auto encoder = opus::Encoder::voice(64'000);
  if (!chain || !encoder) {
    state.SkipWithError("no chain");
    return;
  }
  pipeline::warm_up_chain(**chain);
  const auto& s = signals();
  std::array<std::uint8_t, opus::MAX_VOICE_PACKET> packet{};
  using Steady = std::chrono::steady_clock;
  double chain_seconds = 0, opus_seconds = 0;
  auto run_chain = [&](std::size_t t) {
    Frame f = s.mic[t];
    const auto start = Steady::now();
    pipeline::set_reference(**chain, s.far[t]);
    benchmark::DoNotOptimize(pipeline::process_microphone(**chain, f));
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Steady::now() - start).count();
  };
  auto run_opus = [&](std::size_t t) {
    Frame f = s.mic[t];
    const auto start = Steady::now();
    benchmark::DoNotOptimize(encoder->encode(f, packet));
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Steady::now() - start).count();
  };
  for (std::size_t t = 0; t < 2 * FRAMES; ++t) {  // steady state first
    (void)run_chain(t % FRAMES);
    (void)run_opus(t % FRAMES);
  }
  std::size_t t = 0;
  bool chain_first = true;
  for (auto _ : state) {
    if (chain_first) {
      chain_seconds += run_chain(t);
      opus_seconds += run_opus(t);
    } else {
      opus_seconds += run_opus(t);
      chain_seconds += run_chain(t);
    }
    chain_first = !chain_first;
    t = (t + 1) % FRAMES;
  }
  const auto n = static_cast<double>(state.iterations());
  if (n > 0 && opus_seconds > 0) {
    state.counters["of_10ms"] = chain_seconds / n / 0.01;
    state.counters["opus_of_10ms"] = opus_seconds / n / 0.01;
    state.counters["x_opus"] = chain_seconds / opus_seconds;
  }
}
BENCHMARK(BM_MicrophoneChain);

// The canceller's transforms: one forward and one inverse 960-point real transform, over
// FFTW (what the chain uses, planned with FFTW_MEASURE) and over kissfft.
void BM_FftFftw(benchmark::State& state) {
  fft::RealFft fft;
  std::array<float, fft::SIZE> time{};
  std::array<fft::Bin, fft::BINS> bins{};
  for (std::size_t i = 0; i < time.size(); ++i) time[i] = signals().far[0][i % FRAME_SAMPLES];
  for (auto _ : state) {
    fft.forward(time, bins);
    fft.inverse(bins, time);
    for (float& x : time) x *= 1.0f / 960.0f;
    benchmark::DoNotOptimize(time.data());
  }
}
BENCHMARK(BM_FftFftw);

void BM_FftKiss(benchmark::State& state) {
  kiss_fftr_cfg forward = kiss_fftr_alloc(static_cast<int>(fft::SIZE), 0, nullptr, nullptr);
  kiss_fftr_cfg inverse = kiss_fftr_alloc(static_cast<int>(fft::SIZE), 1, nullptr, nullptr);
  std::array<float, fft::SIZE> time{};
  std::array<kiss_fft_cpx, fft::BINS> bins{};
  for (std::size_t i = 0; i < time.size(); ++i) time[i] = signals().far[0][i % FRAME_SAMPLES];
  for (auto _ : state) {
    kiss_fftr(forward, time.data(), bins.data());
    kiss_fftri(inverse, bins.data(), time.data());
    for (float& x : time) x *= 1.0f / 960.0f;
    benchmark::DoNotOptimize(time.data());
  }
  kiss_fftr_free(forward);
  kiss_fftr_free(inverse);
}
BENCHMARK(BM_FftKiss);

}  // namespace
