// One second of the voice engine's judges in a four-member call (three links): the loss
// estimates, loss protection, economy, voice-first guard, relay and route bookkeeping, held
// links, and the audio health, stall, echo and glitch watchers. "seconds_per_tick" is the
// share of one core they take each second. Reference, same run: copying the audio
// statistics record three times, which the tick does anyway to emit it.
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "voice/upkeep/economy.hpp"
#include "voice/upkeep/health.hpp"
#include "voice/upkeep/loss_tap.hpp"
#include "voice/upkeep/tick.hpp"

namespace {

using namespace zarnu::voice;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// Sizes the per-link arrays and also sets how many copies the reference benchmark makes, so
// changing it alters both sides of the comparison.
constexpr std::size_t LINKS = 3;

// State carried from one simulated second to the next; the judges work on running counts and
// times, so a fresh object for each iteration would measure only their first second.
struct Call {
  std::array<std::shared_ptr<upkeep::rtcp::ReportRing>, LINKS> rings;
  std::array<upkeep::PacketClock, LINKS> packets;
  std::array<std::optional<std::pair<std::uint8_t, std::uint8_t>>, LINKS> logged;
  upkeep::LossProtection protection;
  upkeep::uplink::EconomyGate economy;
  upkeep::uplink::UplinkGuard guard;
  upkeep::RelayBook relays;
  upkeep::TurnWatch turn;
  upkeep::TenSecondWindow summary;
  upkeep::GlitchWindow mic_glitches, speaker_glitches;
  upkeep::EchoReport echo;
  upkeep::health::HealthState health;
  upkeep::health::StallWatch stalls;
  commands::AudioStats stats;
  // Simulated time, moved only by second(); the real clock is not read, so each iteration counts
  // as a full second to the judges however quickly it runs.
  Instant now{};
  std::uint64_t seq = 0;

  // The array starts with null pointers, and second() dereferences every ring without a check.
  Call() {
    for (auto& r : rings) r = std::make_shared<upkeep::rtcp::ReportRing>();
  }

  // Feeds new figures in first, then runs the judges on them. DoNotOptimize keeps the compiler
  // from dropping results nobody reads.
  void second() {
    now += 1s;
    seq += 50;
    for (std::size_t i = 0; i < LINKS; ++i) {
      peerlink::proto::rtcp::ReceptionReport block;
      block.last_sequence_number = static_cast<std::uint32_t>(seq);
      // Integer division makes the running loss climb unevenly: seq 50, 100, 150, 200 gives 1, 2,
      // 3, 5, which averages 2.5% of the 50 packets per second.
      block.total_lost = static_cast<std::uint32_t>(seq / 40);
      rings[i]->record(block);
    }
    auto& f = stats.figures;
    f[commands::AudioStats::TICKS] += 100;
    f[commands::AudioStats::MIC_CALLBACKS] += 100;
    f[commands::AudioStats::SPEAKER_CALLBACKS] += 100;

    // The argument changes once every 20 iterations, as 1000 / 50 = 20; in between, the same value
    // is passed again.
    benchmark::DoNotOptimize(turn.update(seq / 1000));
    benchmark::DoNotOptimize(upkeep::capture_pause_ms(12'000));
    benchmark::DoNotOptimize(summary.update(stats, now));
    benchmark::DoNotOptimize(mic_glitches.update(f[commands::AudioStats::MIC_GLITCHES], now));
    benchmark::DoNotOptimize(
        speaker_glitches.update(f[commands::AudioStats::SPEAKER_GLITCHES], now));
    auto verdict =
        upkeep::health::monitor(health, stats, now, false, true, [] { return std::string("?"); });
    benchmark::DoNotOptimize(verdict);
    benchmark::DoNotOptimize(stalls.stalled_source(stats, now));
    benchmark::DoNotOptimize(echo.update(12.0f));

    std::array<upkeep::uplink::LossSample, LINKS> losses;
    std::array<upkeep::uplink::LinkSample, LINKS> links;
    // Stays empty when no ring has an estimate, so protection can tell "unknown" from a measured
    // loss of 0.0.
    std::optional<double> worst;
    for (std::size_t i = 0; i < LINKS; ++i) {
      benchmark::DoNotOptimize(upkeep::held_link_falls(packets[i], seq, false, now));
      const auto loss = rings[i]->loss();
      if (loss) worst = std::max(worst.value_or(0.0), *loss);
      losses[i] = {i, loss.has_value(), loss.value_or(0.0)};
      links[i] = {i, true, 20.0 + static_cast<double>(i), loss.has_value(), loss.value_or(0.0)};
    }
    // These need figures from all links, so they run after the loop that fills them.
    benchmark::DoNotOptimize(protection.update(worst));
    benchmark::DoNotOptimize(economy.update(losses, now));
    for (std::size_t i = 0; i < LINKS; ++i) {
      // The last field differs by link (0, 1, 2) but repeats every second, so after the first pass
      // this times unchanged routes.
      const commands::LinkRoute route{"192.0.2.1:5000", 20, 0, static_cast<std::uint8_t>(i)};
      benchmark::DoNotOptimize(
          relays.update(commands::UserId{static_cast<std::int64_t>(i)}, route));
      benchmark::DoNotOptimize(upkeep::route_kinds_changed(logged[i], route));
    }
    benchmark::DoNotOptimize(guard.update(links));
  }
};

void BM_TickJudges(benchmark::State& state) {
  Call call;
  for (auto _ : state) call.second();
  // The inverted rate is time divided by iterations. One iteration stands for one second of a
  // call, so 5 us per iteration reads as 0.000005 of a core.
  state.counters["seconds_per_tick"] = benchmark::Counter(
      1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TickJudges);

void BM_Reference_AudioStatsCopies(benchmark::State& state) {
  commands::AudioStats stats;
  for (auto _ : state) {
    for (std::size_t i = 0; i < LINKS; ++i) {
      // Changes the record before each copy, so the three copies differ; each is allocated and
      // freed within its own pass.
      stats.figures[i] += 1;
      auto copy = std::make_shared<const commands::AudioStats>(stats);
      benchmark::DoNotOptimize(copy);
    }
  }
}
BENCHMARK(BM_Reference_AudioStatsCopies);

}  // namespace
