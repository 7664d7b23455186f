// The whole pipeline tick (mix of N friends plus the microphone chain) run by the product
// code on a virtual clock. Counters:
//   of_core   wall time per tick as a fraction of the 10 ms budget (one core);
//   x_chain   the tick's time as a multiple of the microphone chain alone (the reference,
//             `chain_of_core`), stepped in lockstep in the same run;
//   allocs    heap allocations per tick after warm-up (goal 0).
// BM_MouthToEar finds the monitor's delay from microphone ring to output ring by
// correlation and reports it beside the floor of 10 ms frame + 2.5 ms look-ahead + two
// jitter frames (32.5 ms) as x_floor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "audio/opus.hpp"
#include "audio/pipeline.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace zarnu::audio;
using namespace zarnu::audio::pipeline;
using Steady = std::chrono::steady_clock;

class VirtualClock : public PipelineClock {
 public:
  Clock::time_point now() override { return t; }
  void park(std::chrono::nanoseconds d) override { t += d; }
  Clock::time_point t = Clock::time_point(std::chrono::seconds(100));
};

// Speech-like noise bursts.
std::vector<float> voice(std::size_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 0.1f);
  std::vector<float> v(samples);
  for (std::size_t i = 0; i < samples; ++i) v[i] = ((i / 4800) % 3 == 2 ? 0.05f : 1.0f) * n(rng);
  return v;
}

std::vector<packet::Packet> packets_of(const std::vector<float>& s) {
  auto enc = opus::Encoder::voice(64000);
  std::vector<packet::Packet> out;
  std::array<uint8_t, 512> buf{};
  for (std::size_t at = 0; at + 480 <= s.size(); at += 480) {
    auto n = enc->encode(std::span<const float>(s.data() + at, 480), buf);
    out.push_back(packet::Packet::create(static_cast<uint16_t>(out.size()),
                                         std::span<const uint8_t>(buf.data(), *n)));
  }
  return out;
}

struct Rig {
  explicit Rig(int friends, bool monitor = false) {
    stats = std::make_shared<PipelineStats>();
    stats->base = clock.t;
    auto [s, r] = command_channel<PipelineCommand>();
    sender = std::move(s);
    auto [op, oc] = make_ring<float>(12000);
    out = std::move(oc);
    auto [mp, mc] = make_ring<float>(12000);
    mic = std::move(mp);
    PipelineParts parts;
    parts.commands = std::move(r);
    parts.source = source::Device{std::move(mc), std::nullopt};
    parts.stats = stats;
    parts.running = std::make_shared<std::atomic<bool>>(true);
    parts.output = std::move(op);
    if (!monitor) {
      auto [pp, pc] = packet::PacketRing::create();
      parts.outgoing.emplace(std::move(pp));
      outgoing.emplace(std::move(pc));
    }
    p = std::move(*build_pipeline(std::move(parts), &clock));
    for (int i = 0; i < friends; ++i) {
      PipelineHandle h(sender, stats);
      producers.push_back(h.add_friend(static_cast<uint64_t>(i + 1),
                                       std::make_shared<FriendStats>(), std::nullopt));
    }
    while (run_pass(*p) == Pass::Command) {
    }
  }

  // One tick: a microphone frame in, each friend's next packet in, the output drained.
  void tick(std::span<const float> frame, uint16_t seq) {
    mic.push(frame);
    for (auto& pr : producers) {
      packet::Packet pk = friend_packets[seq % friend_packets.size()];
      pk.seq = seq;
      pr.push(pk);
    }
    run_pass(*p);
    out.pop(drain);
    if (outgoing)
      while (outgoing->pop()) {
      }
    clock.t += std::chrono::milliseconds(10);
  }

  VirtualClock clock;
  std::shared_ptr<PipelineStats> stats;
  CommandSender<PipelineCommand> sender;
  SampleProducer mic;
  SampleConsumer out;
  std::optional<packet::PacketConsumer> outgoing;
  std::unique_ptr<Pipeline> p;
  std::vector<packet::PacketProducer> producers;
  std::vector<packet::Packet> friend_packets = packets_of(voice(48000, 3));
  std::array<float, 4800> drain{};
};

const std::vector<float>& mic_voice() {
  static const std::vector<float> v = voice(48000 * 2, 7);
  return v;
}

// The microphone chain alone (no mix), fed the same frames with a far end, stepped in
// lockstep with the tick so that both see the same machine load.
struct ChainAlone {
  ChainAlone() {
    stats = std::make_shared<PipelineStats>();
    chain = std::move(*build_microphone_chain(PipelineSettings{}, stats));
    warm_up_chain(*chain);
  }
  void step(std::span<const float> mic, std::span<const float> far_source) {
    std::copy_n(far_source.begin(), 480, far.begin());
    set_reference(*chain, far);
    benchmark::DoNotOptimize(
        process_microphone(*chain, std::span<const float, 480>(mic.data(), 480)));
  }
  std::shared_ptr<PipelineStats> stats;
  std::unique_ptr<MicrophoneChain> chain;
  Frame far{};
};

void BM_Tick(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  ChainAlone alone;
  const auto& v = mic_voice();
  uint16_t seq = 0;
  auto frame = [&](uint32_t s) {
    const std::size_t at = (static_cast<std::size_t>(s) * 480) % (v.size() - 480);
    return std::span<const float>(v.data() + at, 480);
  };
  for (int i = 0; i < 300; ++i, ++seq) {  // jitter buffers and canceller settle
    rig.tick(frame(seq), seq);
    alone.step(frame(seq), frame(seq + 20u));
  }
  uint64_t ticks = 0;
  double tick_seconds = 0, chain_seconds = 0;
  allocations = 0;
  for (auto _ : state) {
    auto start = Steady::now();
    counting = true;
    rig.tick(frame(seq), seq);
    counting = false;
    tick_seconds += std::chrono::duration<double>(Steady::now() - start).count();
    start = Steady::now();
    alone.step(frame(seq), frame(seq + 20u));
    chain_seconds += std::chrono::duration<double>(Steady::now() - start).count();
    ++seq;
    ++ticks;
  }
  const double per_tick = tick_seconds / static_cast<double>(ticks);
  state.counters["of_core"] = per_tick / 0.01;
  state.counters["chain_of_core"] = chain_seconds / static_cast<double>(ticks) / 0.01;
  state.counters["x_chain"] = tick_seconds / chain_seconds;
  state.counters["allocs"] = static_cast<double>(allocations.load()) / static_cast<double>(ticks);
}
BENCHMARK(BM_Tick)->Arg(1)->Arg(4)->Arg(8);

// Delay from the microphone ring to the output ring through the monitor's loop.
void BM_MouthToEar(benchmark::State& state) {
  double delay_ms = 0;
  for (auto _ : state) {
    Rig rig(0, true);
    const auto burst = voice(48000 * 3, 11);
    std::vector<float> heard;
    std::vector<float> said;
    for (std::size_t at = 0; at + 480 <= burst.size(); at += 480) {
      std::span<const float> f(burst.data() + at, 480);
      rig.mic.push(f);
      run_pass(*rig.p);
      const std::size_t n = rig.out.pop(rig.drain);
      heard.insert(heard.end(), rig.drain.begin(),
                   rig.drain.begin() + static_cast<std::ptrdiff_t>(n));
      said.insert(said.end(), f.begin(), f.end());
    }
    // The lag with the largest correlation over the last two seconds.
    const std::size_t from = 48000;
    double best = -1;
    std::size_t best_lag = 0;
    for (std::size_t lag = 0; lag < 4800; lag += 4) {
      double c = 0;
      for (std::size_t i = from; i + lag < heard.size() && i < from + 48000; i += 2)
        c += said[i] * heard[i + lag];
      if (c > best) {
        best = c;
        best_lag = lag;
      }
    }
    delay_ms = static_cast<double>(best_lag) / 48.0;
  }
  state.counters["delay_ms"] = delay_ms;
  state.counters["floor_ms"] = 32.5;
  state.counters["x_floor"] = delay_ms / 32.5;
}
BENCHMARK(BM_MouthToEar)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
