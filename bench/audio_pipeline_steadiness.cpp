// Steadiness of the playback delay through a friend's jitter buffer, in virtual time: a
// clean link (1 ms, no loss) between a sender and a receiver whose 10 ms ticks now and
// then run late, with and without a clock drift between them. Each played frame's delay
// is the slot it plays in less the moment it was made; printed are its p5-p95 spread, its
// wander (largest minus smallest one-second median within 30 s) and its median, beside
// the goals (spread and wander at most 5 ms). The reference is a link with neither late
// ticks nor drift, run the same way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "audio/jitter.hpp"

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

}  // namespace
