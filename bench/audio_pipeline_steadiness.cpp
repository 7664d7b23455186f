// Steadiness of the playback delay through a friend's jitter buffer, in virtual time: a
// clean link (1 ms, no loss) between a sender and a receiver whose 10 ms ticks now and
// then run late, with and without a clock drift between them. Each played frame's delay
// is the slot it plays in less the moment it was made; printed are its p5-p95 spread, its
// wander (largest minus smallest one-second median within 30 s) and its median, beside
// the goals (spread and wander at most 5 ms). The reference is a link with neither late
// ticks nor drift, run the same way.
//
// A second part runs the pipeline itself on a virtual clock with drift control on: the
// output device takes a frame every 10 ms, the microphone gives one, and the pipeline's
// tick now and then runs late. Printed is the output fill (the delay the output ring adds)
// read after every tick: its p5-p95 spread and its wander within 30 s, over the minute that
// follows the first 40 s (the raise of the target fill after the first late tick takes
// its time to steer in).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "audio/command_channel.hpp"
#include "audio/frame.hpp"
#include "audio/jitter.hpp"
#include "audio/pipeline.hpp"
#include "audio/resampler.hpp"
#include "audio/sample_ring.hpp"

namespace {

using namespace zarnu::audio;

constexpr double TICK_MS = 10.0;
constexpr double LINK_MS = 1.0;
constexpr int64_t SECONDS = 65;
constexpr int64_t SKIP_SECONDS = 5;  // filling and settling

struct Link {
  const char* name;
  double drift_ppm;         // how much faster the sender's clock runs
  int64_t receiver_every;   // ticks between late receiving ticks; 0: never
  double receiver_late_ms;  // how late
  int64_t sender_every;
  double sender_late_ms;
};

struct Figures {
  double p5, p95, median, wander;
  uint64_t skips, stretches;
};

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

Figures run(const Link& link) {
  auto buffer = jitter::JitterBuffer::create(jitter::JitterMode::automatic(), 64);
  const int64_t ticks = SECONDS * 100;
  // Frame k is made in its slot on the sender's clock and sent then, or later when its
  // tick ran late.
  auto made = [&](int64_t k) {
    return static_cast<double>(k) * TICK_MS / (1.0 + link.drift_ppm * 1e-6);
  };
  auto sent = [&](int64_t k) {
    const bool late = link.sender_every && k % link.sender_every == link.sender_every / 2;
    return made(k) + (late ? link.sender_late_ms : 0.0);
  };
  std::vector<double> delays;
  std::vector<std::vector<double>> per_second(SECONDS);
  int64_t next = 0;
  for (int64_t j = 0; j < ticks; ++j) {
    // Tick j plays in slot j. A late tick starts late and the ticks it held up follow at
    // once, so their pushes come when it ran.
    double now = static_cast<double>(j) * TICK_MS;
    if (link.receiver_every) {
      const int64_t phase = (j + link.receiver_every / 2) % link.receiver_every;
      const auto held = static_cast<int64_t>(link.receiver_late_ms / TICK_MS);
      if (phase <= held) now = static_cast<double>(j - phase) * TICK_MS + link.receiver_late_ms;
    }
    while (sent(next) + LINK_MS <= now) {
      const auto k = static_cast<uint32_t>(next);
      const uint8_t bytes[4] = {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8),
                                static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 24)};
      buffer.push(static_cast<uint16_t>(next), bytes);
      ++next;
    }
    const jitter::JitterPop pop = buffer.pop();
    buffer.set_quiet((j / 100) % 4 == 3);  // a pause every fourth second
    if (pop.kind != jitter::JitterPop::Kind::Packet || pop.bytes.size() != 4) continue;
    const int64_t k = pop.bytes[0] | pop.bytes[1] << 8 | pop.bytes[2] << 16 |
                      static_cast<int64_t>(pop.bytes[3]) << 24;
    if (j < SKIP_SECONDS * 100) continue;
    const double d = static_cast<double>(j) * TICK_MS - made(k);
    delays.push_back(d);
    per_second[static_cast<std::size_t>(j / 100)].push_back(d);
  }
  double wander = 0.0;
  for (int64_t a = SKIP_SECONDS; a + 30 <= SECONDS; ++a) {
    double lo = 1e9, hi = -1e9;
    for (int64_t s = a; s < a + 30; ++s) {
      const double m = pct(per_second[static_cast<std::size_t>(s)], 0.5);
      lo = std::min(lo, m);
      hi = std::max(hi, m);
    }
    wander = std::max(wander, hi - lo);
  }
  return {pct(delays, 0.05), pct(delays, 0.95), pct(delays, 0.5), wander,
          buffer.counters().skips, buffer.counters().stretches};
}

void print(const Link& link, const Figures& f, const Figures& reference) {
  const double spread = f.p95 - f.p5;
  std::printf("  %-38s spread %5.1f ms (goal <= 5: %s)  wander %5.1f ms (goal <= 5: %s)  "
              "median %5.1f ms (reference %5.1f, +%4.1f)  skips %llu stretches %llu\n",
              link.name, spread, spread <= 5.0 ? "met" : "MISSED", f.wander,
              f.wander <= 5.0 ? "met" : "MISSED", f.median, reference.median,
              f.median - reference.median, static_cast<unsigned long long>(f.skips),
              static_cast<unsigned long long>(f.stretches));
}

void BM_DelaySteadiness(benchmark::State& state) {
  for (auto _ : state) {
    const Link clean{"clean link (reference)", 0.0, 0, 0.0, 0, 0.0};
    const Figures reference = run(clean);
    std::printf("\nplayback delay through the jitter buffer, %lld s after %lld s of settling\n",
                static_cast<long long>(SECONDS - SKIP_SECONDS),
                static_cast<long long>(SKIP_SECONDS));
    print(clean, reference, reference);
    for (const Link& link : {
             Link{"receiver 20 ms late every 5 s", 0.0, 500, 20.0, 0, 0.0},
             Link{"receiver 30 ms late every 3 s", 0.0, 300, 30.0, 0, 0.0},
             Link{"receiver 60 ms late every 3 s", 0.0, 300, 60.0, 0, 0.0},
             Link{"sender 20 ms late every 5 s", 0.0, 0, 0.0, 500, 20.0},
             Link{"both late every 2-3 s", 0.0, 270, 20.0, 230, 20.0},
             Link{"sender clock +100 ppm", 100.0, 0, 0.0, 0, 0.0},
             Link{"sender clock -100 ppm", -100.0, 0, 0.0, 0, 0.0},
             Link{"+100 ppm, receiver late every 5 s", 100.0, 500, 20.0, 0, 0.0},
         })
      print(link, run(link), reference);
  }
}
BENCHMARK(BM_DelaySteadiness)->Unit(benchmark::kMillisecond)->Iterations(1);

class VirtualClock : public pipeline::PipelineClock {
 public:
  pipeline::Clock::time_point now() override { return t; }
  void park(std::chrono::nanoseconds) override {}
  pipeline::Clock::time_point t = pipeline::Clock::time_point(std::chrono::seconds(1000));
};

// Output fill after each tick (ms) over SECONDS, the tick running `late_ms` late every
// `every` ticks (the ticks it held up follow at once).
constexpr int64_t FILL_SECONDS = 100;
constexpr int64_t FILL_SKIP_SECONDS = 40;

std::vector<double> output_fills(int64_t every, double late_ms) {
  VirtualClock clock;
  auto stats = std::make_shared<pipeline::PipelineStats>();
  stats->base = clock.t;
  auto [sender, receiver] = command_channel<pipeline::PipelineCommand>();
  auto [out_p, out_c] = make_ring<float>(12000);
  auto [mic_p, mic_c] = make_ring<float>(12000);
  pipeline::PipelineParts parts;
  parts.settings.denoise = false;
  parts.drift = pipeline::DriftState::setup(true, 48000);
  parts.commands = std::move(receiver);
  parts.output_resampler.emplace(*resample::Resampler::adjustable(48000, 48000));
  parts.source = pipeline::source::Device{std::move(mic_c), *resample::Resampler::fixed(48000, 48000)};
  parts.stats = stats;
  parts.running = std::make_shared<std::atomic<bool>>(true);
  parts.output = std::move(out_p);
  auto built = pipeline::build_pipeline(std::move(parts), &clock);
  if (!built) return {};
  pipeline::Pipeline& p = **built;
  const auto start = clock.t;
  std::vector<float> frame(FRAME_SAMPLES, 0.0f);
  std::vector<double> fills;
  int64_t ticked = 0;
  for (int64_t slot = 0; slot < FILL_SECONDS * 100; ++slot) {
    const auto at = start + std::chrono::milliseconds(10 * slot);
    // The device takes its frame and the microphone gives one at the slot's time.
    clock.t = at;
    out_c.pop(frame);
    stats->last_output_callback_ns.store(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(at - stats->base).count()));
    stats->last_output_callback_frames.store(FRAME_SAMPLES);
    std::fill(frame.begin(), frame.end(), 0.01f);
    mic_p.push(frame);
    // The pipeline's ticks: late ones wait, then it catches up.
    const int64_t phase = every ? (slot + every / 2) % every : 1;
    const auto held = static_cast<int64_t>(late_ms / 10.0);
    if (every && phase < held) continue;
    clock.t = at + std::chrono::microseconds(every && phase == held ? static_cast<int64_t>(1000 * (late_ms - 10.0 * static_cast<double>(held))) : 0);
    while (ticked <= slot && pipeline::run_pass(p) == pipeline::Pass::Tick) {
      ++ticked;
      fills.push_back(static_cast<double>(out_c.available()) / 48.0);
    }
  }
  return fills;
}

void BM_OutputFillSteadiness(benchmark::State& state) {
  for (auto _ : state) {
    std::printf("\noutput fill with drift control, %lld s after %lld s of settling\n",
                static_cast<long long>(FILL_SECONDS - FILL_SKIP_SECONDS),
                static_cast<long long>(FILL_SKIP_SECONDS));
    struct Case {
      const char* name;
      int64_t every;
      double late_ms;
    };
    for (Case c : {Case{"ticks on time (reference)", 0, 0.0}, Case{"a tick 25 ms late every 7 s", 700, 25.0},
                   Case{"a tick 40 ms late every 13 s", 1300, 40.0}}) {
      const auto fills = output_fills(c.every, c.late_ms);
      std::vector<double> kept(fills.begin() + std::min<std::size_t>(fills.size(), FILL_SKIP_SECONDS * 100), fills.end());
      double wander = 0.0;
      for (std::size_t a = 0; a + 3000 <= kept.size(); a += 100) {
        double lo = 1e9, hi = -1e9;
        for (std::size_t s = a; s < a + 3000; s += 100) {
          const double m = pct(std::vector<double>(kept.begin() + static_cast<long>(s), kept.begin() + static_cast<long>(s + 100)), 0.5);
          lo = std::min(lo, m);
          hi = std::max(hi, m);
        }
        wander = std::max(wander, hi - lo);
      }
      const double spread = pct(kept, 0.95) - pct(kept, 0.05);
      std::printf("  %-38s spread %5.1f ms (goal <= 5: %s)  wander %5.1f ms (goal <= 5: %s)  median %5.1f ms\n",
                  c.name, spread, spread <= 5.0 ? "met" : "MISSED", wander, wander <= 5.0 ? "met" : "MISSED",
                  pct(kept, 0.5));
    }
  }
}
BENCHMARK(BM_OutputFillSteadiness)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
