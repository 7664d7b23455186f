// Mouth-to-ear delay through two whole voice engines linked on loopback, the devices left
// out: engine A's scripted microphone hears tone bursts (1 kHz, 160 ms on, 240 ms off, the
// onset moved through the 10 ms frame from burst to burst); each burst's first audible
// sample at engine B's scripted speaker is timed in device samples. The devices are played
// from one thread every 10 ms; a sample heard in period n and played in period m counts
// (480·(m + 1) + j − 480·n − i) / 48 ms, so the microphone's own 10 ms frame is in the
// figure. The signalling goes from engine to engine in the process, as the server would
// carry it.
//
// Reference: one 10 ms frame + 2.5 ms Opus look-ahead + two 10 ms jitter frames = 32.5 ms.
// Goal: median ≤ 1.2 × the reference. Counters: median_ms, p5_ms, p95_ms, spread_ms (p95 −
// p5: how steady the delay is), onsets, x_ref (median ÷ reference), jitter_frames (B's
// jitter-buffer depth as its link statistics report it).
//
// BM_MouthToEarDefaults runs the engines as shipped (six frames of speaker prefill that
// drift control draws towards 30 ms, more while the pipeline's ticks come late);
// BM_MouthToEarShortRing with drift control off and one frame of speaker prefill;
// BM_MouthToEarPipelineMonitor the breakdown without engines or network: one pipeline on
// the same devices looping its own packets back through a jitter buffer (the settings
// page's monitor), as shipped, with the speaker ring's smoothed fill (ring_ms). The pipeline thread
// takes its real-time class as in the client, and the devices' thread runs real-time too where
// allowed (devices_rt).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "voice_bench_rig.hpp"

namespace {

using namespace zarnu::voice::bench_rig;

constexpr double REFERENCE_MS = 10.0 + 2.5 + 2 * 10.0;
constexpr uint64_t BURST_PERIODS = 40;  // 400 ms from onset to onset
constexpr uint64_t TONE_PERIODS = 16;
constexpr float TONE = 0.5f;
constexpr float HEARD = 0.02f;           // first sample at or above this is the arrival
constexpr std::size_t QUIET = 48 * 100;  // samples of quiet before an arrival counts
constexpr int ONSETS = 60;

struct Outcome {
  std::vector<double> delays_ms;
  std::vector<double> jitter_frames;
  std::vector<std::string> faults;
  bool devices_rt = false;
  std::vector<double> ring_ms;  // the pipeline's smoothed speaker-ring fill (monitor only)
};

enum class Mode { Defaults, ShortRing, PipelineMonitor };

// The bursts of engine A's microphone and their arrivals at the speaker that hears them;
// both run on the devices' thread.
struct Timing {
  std::vector<uint64_t> onsets;  // sample index of each burst's first sample
  std::vector<uint64_t> arrivals;
  uint64_t first_period = 0;
  bool timing = false;
  std::size_t quiet = 0;
  double phase = 0;
  std::atomic<int> timed{0};
  std::atomic<bool> go{false};

  void source(uint64_t period, std::span<float> s) {
    if (!go.load(std::memory_order_relaxed)) return;
    if (!timing) {
      timing = true;
      first_period = period;
    }
    const uint64_t k = period - first_period;
    const uint64_t burst = k / BURST_PERIODS, in_burst = k % BURST_PERIODS;
    const std::size_t offset = (burst * 97) % FRAME;
    for (std::size_t i = 0; i < FRAME; ++i) {
      const uint64_t from_start = in_burst * FRAME + i;
      const bool on = from_start >= offset && from_start < offset + TONE_PERIODS * FRAME;
      if (on && from_start == offset) {
        onsets.push_back(period * FRAME + i);
        phase = 0;
      }
      s[i] = on ? TONE * static_cast<float>(std::sin(phase)) : 0.0f;
      if (on) phase += 2 * std::numbers::pi * 1000.0 / 48000.0;
    }
  }
  void sink(uint64_t period, std::span<const float> s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (std::fabs(s[i]) < HEARD) {
        ++quiet;
        continue;
      }
      if (quiet >= QUIET && timing) {
        arrivals.push_back(period * FRAME + i + FRAME);
        timed.store(static_cast<int>(arrivals.size()));
      }
      quiet = 0;
    }
  }
  // Each arrival goes with the latest onset before it; the first burst is dropped (it
  // may start before the speaker was quiet long enough).
  std::vector<double> delays_ms() const {
    std::vector<double> out;
    for (uint64_t at : arrivals) {
      const uint64_t* onset = nullptr;
      for (const uint64_t& o : onsets)
        if (o < at) onset = &o;
      if (!onset || onset == &onsets.front()) continue;
      const double ms = static_cast<double>(at - *onset) / 48.0;
      if (ms < 400.0) out.push_back(ms);
    }
    return out;
  }
};

// The pipeline alone: one device pair opened without a network, the pipeline's own
// monitor loop (its packets come back to it as a friend).
Outcome measure_monitor() {
  Outcome out;
  unsetenv("ZARNU_NO_DRIFT_CONTROL");
  FakeDevices devices({"a"});
  auto opened = zarnu::audio::device::open_call_audio(
      engine::device_choice(FakeDevices::choice("a")), std::nullopt,
      std::make_shared<zarnu::audio::WakeToken>());
  if (!opened) {
    out.faults.push_back("devices did not open: " + opened.error().display());
    return out;
  }
  Timing t;
  if (!devices.attach(
          "a", [&](uint64_t n, std::span<float> s) { t.source(n, s); },
          [&](uint64_t n, std::span<const float> s) { t.sink(n, s); })) {
    out.faults.push_back("devices not opened");
    return out;
  }
  std::this_thread::sleep_for(3s);
  t.go.store(true);
  const auto until = Clock::now() + std::chrono::milliseconds((ONSETS + 10) * 400);
  const auto& stats = *opened->handle.stats();
  while (t.timed.load() < ONSETS + 1 && Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    out.ring_ms.push_back(stats.output_fill_ms.load());
  }
  devices.detach("a");
  out.devices_rt = devices.realtime();
  out.delays_ms = t.delays_ms();
  return out;
}

// One run: two engines, the call, warm-up, then `ONSETS` bursts timed.
Outcome measure(Mode mode) {
  if (mode == Mode::PipelineMonitor) return measure_monitor();
  const bool short_ring = mode == Mode::ShortRing;
  Outcome out;
  if (short_ring)
    setenv("ZARNU_NO_DRIFT_CONTROL", "1", 1);
  else
    unsetenv("ZARNU_NO_DRIFT_CONTROL");

  FakeDevices devices({"a", "b"});
  Switchboard board;
  auto a = engine::start(config::IceConfig{});
  auto b = engine::start(config::IceConfig{});
  if (!a || !b) {
    out.faults.push_back("engine did not start");
    return out;
  }
  Member& ma = board.add("a", UserId{1}, std::move(*a));
  Member& mb = board.add("b", UserId{2}, std::move(*b));
  board.watch = [&](Member& m, const VoiceEvent& e) {
    if (&m != &mb) return;
    if (auto* s = std::get_if<ev::LinkStatsEvent>(&e.value))
      out.jitter_frames.push_back(
          static_cast<double>(s->stats->counters[commands::LinkStats::BUFFER_FRAMES]));
  };
  for (Member* m : {&ma, &mb}) {
    auto choice = FakeDevices::choice(m->name);
    if (short_ring) choice.output_buffer_frames = 1;
    m->send(VoiceCmd{cmd::OpenCallAudio{choice}});
  }
  if (!board.pump_until([&] { return ma.audio_started && mb.audio_started; }, 20s)) {
    out.faults.push_back("audio did not start");
    board.shut_down();
    return out;
  }

  Timing t;
  auto source = [&](uint64_t n, std::span<float> s) { t.source(n, s); };
  auto sink = [&](uint64_t n, std::span<const float> s) { t.sink(n, s); };
  if (!board.pump_until([&] { return devices.attach("a", source, {}); }, 10s) ||
      !board.pump_until([&] { return devices.attach("b", {}, sink); }, 10s)) {
    out.faults.push_back("devices not opened");
    board.shut_down();
    return out;
  }

  ma.send(VoiceCmd{cmd::Call{mb.id}});
  if (!board.pump_until([&] { return ma.connected_to(mb.id) && mb.connected_to(ma.id); }, 20s)) {
    out.faults.push_back("link did not connect");
  } else {
    // Jitter buffers, drift control and the canceller settle.
    board.pump_until([] { return false; }, 3s);
    out.jitter_frames.clear();
    t.go.store(true);
    const auto limit = std::chrono::milliseconds(static_cast<int>(ONSETS + 10) * 400);
    board.pump_until([&] { return t.timed.load() >= ONSETS + 1; }, limit);
  }
  devices.detach("a");
  devices.detach("b");
  out.devices_rt = devices.realtime();
  for (const auto& n : ma.notices) std::fprintf(stderr, "A notice: %s\n", n.c_str());
  for (const auto& n : mb.notices) std::fprintf(stderr, "B notice: %s\n", n.c_str());
  board.shut_down();

  out.delays_ms = t.delays_ms();
  return out;
}

void report(benchmark::State& state, const Outcome& o) {
  for (const auto& f : o.faults) state.SkipWithError(f.c_str());
  if (o.delays_ms.empty()) {
    if (o.faults.empty()) state.SkipWithError("no onset arrived");
    return;
  }
  const double med = median(o.delays_ms);
  state.counters["median_ms"] = med;
  state.counters["p5_ms"] = percentile(o.delays_ms, 0.05);
  state.counters["p95_ms"] = percentile(o.delays_ms, 0.95);
  state.counters["spread_ms"] = percentile(o.delays_ms, 0.95) - percentile(o.delays_ms, 0.05);
  state.counters["min_ms"] = percentile(o.delays_ms, 0.0);
  state.counters["onsets"] = static_cast<double>(o.delays_ms.size());
  state.counters["ref_ms"] = REFERENCE_MS;
  state.counters["x_ref"] = med / REFERENCE_MS;
  state.counters["jitter_frames"] = median(o.jitter_frames);
  state.counters["devices_rt"] = o.devices_rt ? 1 : 0;
  if (!o.ring_ms.empty()) state.counters["ring_ms"] = median(o.ring_ms);
}

void BM_MouthToEarDefaults(benchmark::State& state) {
  Outcome o;
  for (auto _ : state) o = measure(Mode::Defaults);
  report(state, o);
}
BENCHMARK(BM_MouthToEarDefaults)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_MouthToEarShortRing(benchmark::State& state) {
  Outcome o;
  for (auto _ : state) o = measure(Mode::ShortRing);
  report(state, o);
}
BENCHMARK(BM_MouthToEarShortRing)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_MouthToEarPipelineMonitor(benchmark::State& state) {
  Outcome o;
  for (auto _ : state) o = measure(Mode::PipelineMonitor);
  report(state, o);
}
BENCHMARK(BM_MouthToEarPipelineMonitor)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
